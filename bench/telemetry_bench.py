"""Benchmark of tarvok.telemetry.reporter: the cost of one fire() call while
the endpoint hangs (the caller must never wait for the network), and the
module's import time. Prints a small table of medians."""

from __future__ import annotations

import socketserver
import statistics
import subprocess
import sys
import threading
import time

FIRES = 200
IMPORT_RUNS = 5


class HangingServer(socketserver.ThreadingTCPServer):
    """Reads each request on 127.0.0.1 and never answers until released."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512

    def __init__(self):
        self.release = threading.Event()
        self.arrived = threading.Condition()
        self.count = 0

        class Handler(socketserver.BaseRequestHandler):
            def handle(handler):
                handler.request.recv(65536)
                with self.arrived:
                    self.count += 1
                    self.arrived.notify_all()
                self.release.wait(60)

        super().__init__(("127.0.0.1", 0), Handler)

    def wait_for(self, count: int) -> None:
        with self.arrived:
            self.arrived.wait_for(lambda: self.count >= count, 10)


def import_seconds(prelude: str) -> float:
    code = (f"{prelude}\nimport time\nstarted = time.perf_counter()\n"
            "import tarvok.telemetry.reporter\nprint(time.perf_counter() - started)")
    runs = [float(subprocess.check_output([sys.executable, "-c", code], text=True)) for _ in range(IMPORT_RUNS)]
    return statistics.median(runs)


def fire_seconds(settle: bool) -> list[float]:
    """Times each of FIRES calls. With `settle`, each call waits until the
    previous request hangs on the server, so every earlier send is waiting
    on the network (a command firing now and then); without it the calls
    come back to back while the earlier senders still build their requests."""
    from tarvok.telemetry import reporter

    server = HangingServer()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    reporter._TELEMETRY_URL = f"http://127.0.0.1:{server.server_address[1]}/v1/cli/telemetry"
    fire = reporter.TelemetryReporter.fire
    timings = []
    for seq in range(FIRES):
        started = time.perf_counter()
        fire(command="bench", seq=seq, ok=True)
        timings.append(time.perf_counter() - started)
        if settle:
            server.wait_for(seq + 1)
    # Let the hung sends fail fast so the exit hook has nothing to wait for.
    server.release.set()
    server.shutdown()
    server.server_close()
    deadline = time.monotonic() + 30
    while reporter._inflight_threads and time.monotonic() < deadline:
        time.sleep(0.01)
    return timings


def main() -> None:
    spaced = fire_seconds(settle=True)
    burst = fire_seconds(settle=False)
    rows = [
        ("fire() median, endpoint hanging", statistics.median(spaced) * 1e3, "ms"),
        ("fire() 90th percentile, same", statistics.quantiles(spaced, n=10)[-1] * 1e3, "ms"),
        ("fire() median, back-to-back burst", statistics.median(burst) * 1e3, "ms"),
        ("fire() 90th percentile, same", statistics.quantiles(burst, n=10)[-1] * 1e3, "ms"),
        ("import, cold (with httpx)", import_seconds("") * 1e3, "ms"),
        ("import, httpx already loaded", import_seconds("import httpx") * 1e3, "ms"),
    ]
    width = max(len(name) for name, _, _ in rows)
    print(f"{'measure':<{width}}  {'value':>9}")
    print(f"{'-' * width}  {'-' * 9}")
    for name, value, unit in rows:
        print(f"{name:<{width}}  {value:>6.3f} {unit}")
    print(f"({FIRES} fire() calls per run; in the burst the caller competes for the GIL with the senders still")
    print(f" building their requests; imports: median of {IMPORT_RUNS} fresh interpreters)")


if __name__ == "__main__":
    main()
