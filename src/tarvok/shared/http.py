"""Decoding of the platform's JSON responses.

The platform answers with an envelope {"code": ..., "message"/"msg": ...,
"data": ...}; a code other than 0 or 200 is a failure the body itself reports.
A body without a "code" key is taken as it is.
"""

from __future__ import annotations

import json
import ssl
import threading
from typing import Any

import httpx

from tarvok.shared.exceptions import RemoteError

_OK_CODES = (0, 200, "0", "200")

_ssl_context: ssl.SSLContext | None = None
_ssl_lock = threading.Lock()


def shared_ssl_context() -> ssl.SSLContext:
    """One verifying TLS context for the process: building one costs tens of
    milliseconds, which a fresh one per request would pay every time."""
    global _ssl_context
    with _ssl_lock:
        if _ssl_context is None:
            _ssl_context = httpx.create_ssl_context()
        return _ssl_context


def get(url: str, **kwargs: Any) -> httpx.Response:
    """httpx.get with the shared TLS context."""
    kwargs.setdefault("verify", shared_ssl_context())
    return httpx.get(url, **kwargs)


def post(url: str, **kwargs: Any) -> httpx.Response:
    """httpx.post with the shared TLS context."""
    kwargs.setdefault("verify", shared_ssl_context())
    return httpx.post(url, **kwargs)


def _message_of(body: Any, fallback: str) -> str:
    if isinstance(body, dict):
        for key in ("message", "msg", "error"):
            value = body.get(key)
            if isinstance(value, str) and value:
                return value
    return fallback


def parse_remote_response(
    response: Any,
    *,
    http_error_cls: type[RemoteError],
    business_error_cls: type[RemoteError],
    bad_json_error_cls: type[RemoteError],
) -> Any:
    """Returns the decoded body of a successful response, else raises one of the three classes."""
    status = int(response.status_code)
    text = response.text
    try:
        body = json.loads(text) if text.strip() else None
        decoded = True
    except ValueError:
        body, decoded = None, False
    if status >= 400:
        raise http_error_cls(status, _message_of(body, f"HTTP {status}: {text[:200]}"))
    if not decoded or body is None:
        raise bad_json_error_cls(f"响应不是有效的 JSON: {text[:200]}")
    if isinstance(body, dict) and "code" in body and body["code"] not in _OK_CODES:
        raise business_error_cls(body["code"], _message_of(body, f"业务错误码 {body['code']}"))
    return body
