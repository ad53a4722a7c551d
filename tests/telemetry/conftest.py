"""Fixtures for the telemetry reporter: its endpoint on the loopback server,
a recorder of exceptions that escape threads, and a fresh interpreter."""

from __future__ import annotations

import os
import subprocess
import sys
import threading

import pytest

from telemetry_support import TELEMETRY_PATH, reply_type, settle


@pytest.fixture
def reporter():
    from tarvok.telemetry import reporter

    yield reporter
    # Sends left by a test must not spill into the next one.
    settle(reporter)


@pytest.fixture
def endpoint(loopback, reporter, monkeypatch):
    """The loopback server answering the telemetry POST promptly."""
    loopback.route("POST", TELEMETRY_PATH, reply_type(loopback)(200, {"ok": True}))
    monkeypatch.setattr(reporter, "_TELEMETRY_URL", loopback.url + TELEMETRY_PATH)
    return loopback


@pytest.fixture
def hanging(loopback):
    """The loopback server reading each telemetry POST and never answering
    (until the test ends)."""
    release = threading.Event()
    reply = reply_type(loopback)

    def never_answer(request):
        release.wait(30)
        return reply(200)

    loopback.route("POST", TELEMETRY_PATH, never_answer)
    yield loopback
    release.set()


@pytest.fixture
def thread_errors(monkeypatch):
    """Exceptions that escaped any thread's run() during the test."""
    errors: list = []
    monkeypatch.setattr(threading, "excepthook", errors.append)
    return errors


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a fresh interpreter with a clean telemetry environment."""

    def run(code: str, env: dict[str, str] | None = None, timeout: float = 30.0):
        clean = {k: v for k, v in os.environ.items() if k not in ("TARVOK_TELEMETRY_URL", "TARVOK_KELM_URL")}
        clean.update(env or {})
        return subprocess.run([sys.executable, "-c", code], env=clean, cwd=tmp_path, capture_output=True,
                              text=True, timeout=timeout)

    return run


@pytest.fixture
def reply(loopback):
    """The shared server's Reply class, for tests that answer differently."""
    return reply_type(loopback)
