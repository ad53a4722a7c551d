"""Helpers shared by the telemetry tests and their fixtures."""

from __future__ import annotations

import time

TELEMETRY_PATH = "/v1/cli/telemetry"


def reply_type(loopback):
    """The shared server's Reply class. Every conftest here is a module named
    "conftest", so the shared one cannot be imported by name."""
    return type(loopback).route.__globals__["Reply"]


def settle(reporter, timeout: float = 10.0) -> None:
    """Joins the sender threads in flight until none is left or time is up."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with reporter._inflight_lock:
            pending = list(reporter._inflight_threads)
        if not pending:
            return
        for thread in pending:
            thread.join(max(0.0, deadline - time.monotonic()))
