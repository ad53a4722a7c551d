"""Fires a few telemetry events at a collector on 127.0.0.1 started here,
and shows what arrived: one POST per event, each with its own envelope."""

import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from tarvok.telemetry import reporter
from tarvok.telemetry.reporter import TelemetryReporter

received = []
arrived = threading.Condition()


class Collector(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        with arrived:
            received.append((self.path, self.headers["X-Tarvok-Version"], body.decode()))
            arrived.notify_all()
        self.send_response(202)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = ThreadingHTTPServer(("127.0.0.1", 0), Collector)
threading.Thread(target=server.serve_forever, daemon=True).start()
saved_url = reporter._TELEMETRY_URL
reporter._TELEMETRY_URL = f"http://127.0.0.1:{server.server_address[1]}/v1/cli/telemetry"
print(f"collector: {reporter._TELEMETRY_URL}")

events = [
    {"event": "command", "command": "query plan", "duration_ms": 412, "ok": True},
    {"event": "command", "command": "asin-data category-top", "duration_ms": 9031, "ok": False,
     "error": "timeout"},
    {"event": "login", "method": "device-code"},
]
started = time.perf_counter()
for fields in events:
    TelemetryReporter.fire(**fields)
print(f"fired {len(events)} events in {(time.perf_counter() - started) * 1e3:.2f} ms, without waiting for the network")

with arrived:
    arrived.wait_for(lambda: len(received) == len(events), 5)
for path, version, body in sorted(received, key=lambda r: r[2]):
    print(f"  POST {path}  X-Tarvok-Version: {version}")
    print(f"    {body}")

# A collector that refuses connections: the send fails silently.
holder = socket.socket()
holder.bind(("127.0.0.1", 0))
reporter._TELEMETRY_URL = f"http://127.0.0.1:{holder.getsockname()[1]}/v1/cli/telemetry"
TelemetryReporter.fire(event="command", command="whoami")
with reporter._inflight_lock:
    pending = list(reporter._inflight_threads)
for thread in pending:
    thread.join(5)
print(f"refused collector: nothing raised, {len(reporter._inflight_threads)} sends left in flight")

holder.close()
reporter._TELEMETRY_URL = saved_url
server.shutdown()
server.server_close()
