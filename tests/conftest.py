"""Shared fixtures: a real HTTP server on the loopback interface."""

from __future__ import annotations

import json
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable
from urllib.parse import parse_qsl, urlsplit

import pytest


@dataclass
class Request:
    method: str
    path: str
    query: list[tuple[str, str]]
    headers: dict[str, str]
    body: bytes
    received_at: float = 0.0  # time.monotonic() when the request arrived

    def json(self):
        return json.loads(self.body)


@dataclass
class Reply:
    status: int = 200
    body: bytes | str | dict | list = b""
    headers: dict[str, str] = field(default_factory=dict)


Handler = Callable[[Request], Reply]


class LoopbackServer:
    """Serves registered routes on 127.0.0.1 and records every request.

    A route maps "METHOD /path" to a Reply or to a function of the Request
    returning one; an unknown route answers 404.
    """

    Reply = Reply  # so tests need not import this module

    def __init__(self) -> None:
        self.requests: list[Request] = []
        self.routes: dict[str, Reply | Handler] = {}
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        server = self

        class _Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output clean
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                parts = urlsplit(self.path)
                request = Request(self.command, parts.path, parse_qsl(parts.query, keep_blank_values=True),
                                  {k.lower(): v for k, v in self.headers.items()}, body, time.monotonic())
                with server._arrived:
                    server.requests.append(request)
                    server._arrived.notify_all()
                route = server.routes.get(f"{self.command} {parts.path}")
                reply = route(request) if callable(route) else route
                if reply is None:
                    reply = Reply(404, {"error": "not found"})
                payload = reply.body
                headers = dict(reply.headers)
                if isinstance(payload, (dict, list)):
                    payload = json.dumps(payload, ensure_ascii=False).encode()
                    headers.setdefault("Content-Type", "application/json")
                elif isinstance(payload, str):
                    payload = payload.encode()
                self.send_response(reply.status)
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = _serve

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self.port = self._httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        # A short poll keeps stop() (and so every test using the fixture) fast.
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    def route(self, method: str, path: str, reply: Reply | Handler) -> None:
        self.routes[f"{method} {path}"] = reply

    def wait_for(self, count: int, timeout: float = 5.0) -> list[Request]:
        """Blocks until at least `count` requests arrived; returns them all."""
        with self._arrived:
            self._arrived.wait_for(lambda: len(self.requests) >= count, timeout)
            return list(self.requests)

    def start(self) -> "LoopbackServer":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()


@pytest.fixture
def loopback():
    server = LoopbackServer().start()
    yield server
    server.stop()
