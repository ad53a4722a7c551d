"""Headers of the MCP request being served, for services to forward upstream.

The MCP server sets them around each tool call; outside a call there are none.
A context variable keeps concurrent calls apart.
"""

from __future__ import annotations

import contextlib
from contextvars import ContextVar
from typing import Iterator, Mapping

_headers: ContextVar[dict[str, str]] = ContextVar("tarvok_mcp_request_headers", default={})


def get_mcp_request_headers() -> dict[str, str]:
    """A new dictionary of the current MCP request's headers (empty outside a call)."""
    return dict(_headers.get())


@contextlib.contextmanager
def mcp_request_headers(headers: Mapping[str, str]) -> Iterator[None]:
    token = _headers.set(dict(headers))
    try:
        yield
    finally:
        _headers.reset(token)
