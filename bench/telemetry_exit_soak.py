"""Soak of the reporter's exit: many fresh interpreters, each firing a burst
of events at a 127.0.0.1 server that accepts and never answers, then
exiting while the senders are still at work. Prints how each run ended, per
URL scheme and exit budget. The test suite runs a few of these; this runs
as many as asked.

Run with the project's environment:
    .venv/bin/python bench/telemetry_exit_soak.py [runs] [events]
"""

from __future__ import annotations

import collections
import os
import socket
import subprocess
import sys
import threading
import time

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 100
EVENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 100
BUDGETS = ["0.3", "2.0"]  # a shortened budget, and the module's own
SCHEMES = ["http", "https"]

CHILD = """
from tarvok.telemetry import reporter
reporter._EXIT_WAIT_TIMEOUT = {budget}
for seq in range({events}):
    reporter.TelemetryReporter.fire(seq=seq)
"""


class SilentServer:
    """Accepts connections on 127.0.0.1 and never answers."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.port = self.sock.getsockname()[1]
        self.held: list[socket.socket] = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def drop_connections(self):
        while self.held:
            self.held.pop().close()


def soak(server: SilentServer, scheme: str, budget: str) -> tuple[collections.Counter, float]:
    env = {k: v for k, v in os.environ.items() if k not in ("TARVOK_TELEMETRY_URL", "TARVOK_KELM_URL")}
    env["TARVOK_TELEMETRY_URL"] = f"{scheme}://127.0.0.1:{server.port}/v1/cli/telemetry"
    code = CHILD.format(budget=budget, events=EVENTS)
    ends: collections.Counter = collections.Counter()
    started = time.monotonic()
    for _ in range(RUNS):
        proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        ends["clean" if (proc.returncode, proc.stderr) == (0, "") else f"rc={proc.returncode}"] += 1
        server.drop_connections()
    return ends, (time.monotonic() - started) / RUNS


def main():
    server = SilentServer()
    print(f"{RUNS} runs of {EVENTS} events each")
    print(f"{'scheme':<8}{'budget':>8}  {'per run':>8}  ends")
    for scheme in SCHEMES:
        for budget in BUDGETS:
            ends, per_run = soak(server, scheme, budget)
            print(f"{scheme:<8}{budget:>8}  {per_run:>7.2f}s  {dict(sorted(ends.items()))}")


if __name__ == "__main__":
    main()
