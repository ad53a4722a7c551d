"""The exit hook: one shared deadline for every send in flight, checked both
directly and at the real exit of a fresh interpreter."""

from __future__ import annotations

import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from telemetry_support import TELEMETRY_PATH

# Room for a loaded machine between the child's last statement and the
# parent seeing it gone (interpreter finalisation, process teardown).
EXIT_TOLERANCE = 1.0


class FakeThread:
    """Stands in for a sender thread: records each join's time-out and takes
    `busy` seconds of it (None: the whole time-out, as a thread that hangs)."""

    def __init__(self, joins: list, busy: float | None = None, on_join=None):
        self.joins, self.busy, self.on_join = joins, busy, on_join

    def join(self, timeout=None):
        self.joins.append((self, timeout))
        if self.on_join:
            self.on_join()
        time.sleep(timeout if self.busy is None else min(self.busy, timeout))


@pytest.fixture
def fake_inflight(reporter, monkeypatch):
    threads: set = set()
    monkeypatch.setattr(reporter, "_inflight_threads", threads)
    return threads


def test_hanging_threads_share_one_deadline(reporter, fake_inflight, monkeypatch):
    monkeypatch.setattr(reporter, "_EXIT_WAIT_TIMEOUT", 0.3)
    joins: list = []
    fake_inflight.update(FakeThread(joins) for _ in range(3))
    started = time.monotonic()
    reporter._wait_inflight_on_exit()
    elapsed = time.monotonic() - started
    # The first hanging thread spends the whole budget; the rest are abandoned.
    assert len(joins) == 1
    assert 0.25 < joins[0][1] <= 0.3
    assert 0.3 <= elapsed < 0.6


def test_threads_that_finish_early_leave_the_budget_to_the_next(reporter, fake_inflight, monkeypatch):
    monkeypatch.setattr(reporter, "_EXIT_WAIT_TIMEOUT", 1.0)
    joins: list = []
    fake_inflight.update(FakeThread(joins, busy=0.05) for _ in range(4))
    reporter._wait_inflight_on_exit()
    timeouts = [timeout for _, timeout in joins]
    assert len(timeouts) == 4
    assert timeouts == sorted(timeouts, reverse=True)
    assert timeouts[0] <= 1.0 and timeouts[-1] < 0.9


def test_threads_registered_after_the_snapshot_are_not_waited_for(reporter, fake_inflight):
    joins: list = []
    late = FakeThread(joins, busy=0)
    fake_inflight.add(FakeThread(joins, busy=0, on_join=lambda: fake_inflight.add(late)))
    reporter._wait_inflight_on_exit()
    assert len(joins) == 1 and joins[0][0] is not late


@pytest.mark.parametrize("budget", [0, 0.0, -1.0])
def test_spent_budget_joins_nothing(reporter, fake_inflight, monkeypatch, budget):
    monkeypatch.setattr(reporter, "_EXIT_WAIT_TIMEOUT", budget)
    joins: list = []
    fake_inflight.add(FakeThread(joins))
    reporter._wait_inflight_on_exit()
    assert joins == []


def test_nothing_in_flight_returns_at_once(reporter, fake_inflight):
    started = time.monotonic()
    reporter._wait_inflight_on_exit()
    assert time.monotonic() - started < 0.05


def test_real_sender_threads_are_joined(reporter, hanging, monkeypatch):
    monkeypatch.setattr(reporter, "_TELEMETRY_URL", hanging.url + TELEMETRY_PATH)
    monkeypatch.setattr(reporter, "_EXIT_WAIT_TIMEOUT", 0.4)
    for seq in range(3):
        reporter.TelemetryReporter.fire(seq=seq)
    hanging.wait_for(3)
    started = time.monotonic()
    reporter._wait_inflight_on_exit()
    elapsed = time.monotonic() - started
    assert 0.4 <= elapsed < 0.4 + 0.3
    assert len(reporter._inflight_threads) == 3


# --- at the real exit of a fresh interpreter --------------------------------

FIRE_AND_EXIT = """
import atexit, time
from tarvok.telemetry import reporter
for seq in range({count}):
    reporter.TelemetryReporter.fire(seq=seq, note="exit test")
print(time.monotonic(), flush=True)
"""


def exit_delay(result) -> float:
    """Seconds from the child's last statement to the parent seeing it gone."""
    gone = time.monotonic()
    return gone - float(result.stdout.split()[0])


def test_exit_waits_at_most_the_budget_for_a_server_that_never_answers(hanging, run_python):
    url = hanging.url + TELEMETRY_PATH
    result = run_python(FIRE_AND_EXIT.format(count=3), {"TARVOK_TELEMETRY_URL": url})
    delay = exit_delay(result)
    assert (result.returncode, result.stderr) == (0, "")
    assert len(hanging.wait_for(3, timeout=0)) == 3
    # About 2.0 s in all: not per thread (6 s), not the post time-out (5 s).
    assert 2.0 - 0.05 <= delay < 2.0 + EXIT_TOLERANCE


AFTER_THE_HOOK = """
import atexit

def report():
    from tarvok.telemetry import reporter
    print("left in flight:", len(reporter._inflight_threads), flush=True)

atexit.register(report)
"""


def test_exit_with_a_prompt_server_delivers_every_event(endpoint, run_python):
    # A hook registered before the reporter's runs after it (atexit is LIFO):
    # by then every finished send has left the in-flight set.
    code = AFTER_THE_HOOK + FIRE_AND_EXIT.format(count=10)
    result = run_python(code, {"TARVOK_TELEMETRY_URL": endpoint.url + TELEMETRY_PATH})
    assert (result.returncode, result.stderr) == (0, "")
    assert "left in flight: 0" in result.stdout
    assert sorted(r.json()["events"][0]["seq"] for r in endpoint.requests) == list(range(10))


def test_exit_without_events_adds_no_delay(run_python):
    result = run_python(FIRE_AND_EXIT.format(count=0), {"TARVOK_TELEMETRY_URL": "http://127.0.0.1:9/unused"})
    delay = exit_delay(result)
    assert (result.returncode, result.stderr) == (0, "")
    assert delay < EXIT_TOLERANCE


# A sender still running Python when the interpreter finalises is stopped by
# the host as it next takes the GIL; that must end the thread quietly, never
# crash the process (run several times: the stopping point varies).
SENDERS_STOPPED_AT_SHUTDOWN = """
import time
from tarvok.telemetry import reporter

def spin(*args, **kwargs):
    while True:
        sum(range(1000))

def doze(*args, **kwargs):
    while True:
        time.sleep(0.001)

reporter.httpx.post = {post}
reporter._EXIT_WAIT_TIMEOUT = 0.2
for seq in range(8):
    reporter.TelemetryReporter.fire(seq=seq)
time.sleep(0.05)
print(time.monotonic(), flush=True)
"""


@pytest.mark.parametrize("run", range(3))
@pytest.mark.parametrize("post", ["spin", "doze"])
def test_senders_stopped_at_shutdown_end_quietly(run_python, post, run):
    result = run_python(SENDERS_STOPPED_AT_SHUTDOWN.format(post=post))
    delay = exit_delay(result)
    assert (result.returncode, result.stderr) == (0, "")
    assert delay < 0.2 + EXIT_TOLERANCE


# --- senders not running, and senders still setting up TLS, at exit ----------

# fire() registers a sender just before starting it, so the hook's snapshot
# can hold one not started yet. A list keeps the order in which the hook
# meets them: each thread not started comes before a started one.
UNSTARTED_AT_EXIT = """
import threading, time
from tarvok.telemetry import reporter

def work(n):
    time.sleep(0.15 * (n + 1))
    print("joined", n, flush=True)

started = [threading.Thread(target=work, args=(n,), daemon=True) for n in range(3)]
unstarted = [threading.Thread(target=work, args=(9,), daemon=True) for _ in range(2)]
for thread in started:
    thread.start()
reporter._inflight_threads = [started[0], unstarted[0], started[1], unstarted[1], started[2]]
"""


def test_exit_skips_threads_not_started_and_joins_the_rest(run_python):
    result = run_python(UNSTARTED_AT_EXIT)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["joined 0", "joined 1", "joined 2"]


class SilentServer:
    """Accepts connections on 127.0.0.1 and never answers."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0), backlog=1024)
        self.port = self.sock.getsockname()[1]
        self.held: list[socket.socket] = []
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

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

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self._thread.join(5)
        self.drop_connections()


@pytest.fixture
def silent_server():
    server = SilentServer()
    yield server
    server.close()


# Each sender used to build a TLS context of its own (httpx does that for
# every post, http URLs too), loading every CA certificate; the process's
# exit tore the TLS library down under the senders still loading, and most
# runs of this shape ended in SIGSEGV.
TLS_SET_UP_AT_EXIT = """
from tarvok.telemetry import reporter
reporter._EXIT_WAIT_TIMEOUT = 0.3
for seq in range(100):
    reporter.TelemetryReporter.fire(seq=seq)
"""
EXIT_RUNS = 6


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_exit_while_senders_set_up_tls_is_clean(silent_server, run_python, scheme):
    url = f"{scheme}://127.0.0.1:{silent_server.port}{TELEMETRY_PATH}"
    ends = []
    for _ in range(EXIT_RUNS):
        result = run_python(TLS_SET_UP_AT_EXIT, {"TARVOK_TELEMETRY_URL": url})
        ends.append((result.returncode, result.stderr))
        silent_server.drop_connections()
    assert ends == [(0, "")] * EXIT_RUNS


# --- events fired after the exit drain ----------------------------------------

# A hook registered before the reporter's runs after it (atexit is LIFO), so
# what it fires meets a drain already done. A sender still loading CA
# certificates as the process went down crashed it; the pause lets the
# senders get that far before the exit goes on.
FIRE_AFTER_THE_DRAIN = """
import atexit, time

def late():
    from tarvok.telemetry.reporter import TelemetryReporter
    for seq in range(20):
        TelemetryReporter.fire(seq=seq)
    time.sleep(0.02)

atexit.register(late)
import tarvok.telemetry.reporter
"""
LATE_RUNS = 20


@pytest.mark.parametrize("collector", ["empty URL", "hanging"])
def test_fire_after_the_exit_drain_exits_cleanly(request, run_python, collector):
    if collector == "hanging":
        url = request.getfixturevalue("hanging").url + TELEMETRY_PATH
    else:
        url = ""
    # A few at a time: each run is mostly the interpreter starting.
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: run_python(FIRE_AFTER_THE_DRAIN, {"TARVOK_TELEMETRY_URL": url}),
                                range(LATE_RUNS)))
    assert [(r.returncode, r.stderr) for r in results] == [(0, "")] * LATE_RUNS


# A sender registered before the drain's snapshot and started only after the
# drain looked at it was not waited for; it must not post as the process goes
# down. A slow Thread.start() holds it in that gap; the hook registered first
# runs after the reporter's and tells what the post saw.
STARTED_AFTER_THE_DRAIN = """
import atexit, os, threading, time, types

log = []
def after_everything():
    time.sleep(0.5)
    os.write(1, (" | ".join(log) + "\\n").encode())
atexit.register(after_everything)

from tarvok.telemetry import reporter

class SlowStart(threading.Thread):
    def start(self):
        time.sleep(0.2)
        super().start()

drained = False
reporter.threading = types.SimpleNamespace(Thread=SlowStart, current_thread=threading.current_thread)
reporter.httpx = types.SimpleNamespace(post=lambda *a, **k: log.append("posted after the drain" if drained else "posted"))
real_wait = reporter._wait_inflight_on_exit
def wait_and_mark():
    global drained
    real_wait()
    drained = True
    log.append("drain done")
reporter._wait_inflight_on_exit = wait_and_mark

threading.Thread(target=lambda: reporter.TelemetryReporter.fire(seq=1), daemon=True).start()
time.sleep(0.05)
"""


def test_a_sender_started_after_the_drain_drops_its_event(run_python):
    result = run_python(STARTED_AFTER_THE_DRAIN)
    assert (result.returncode, result.stderr, result.stdout) == (0, "", "drain done\n")


# --- forks while the first send is under way --------------------------------

# The first send loads the modules httpx loads lazily and builds the shared
# TLS context; a fork in that time handed the child locks held by a sender
# the child does not have (_tls_lock, a module's import lock, a lock inside
# the TLS library), and every send of the child waited for ever. Each run
# forks children at moments spread over its first send. The parent's sends
# never get an answer: a child's exit hooks must not wait for them.
FORKS_DURING_THE_FIRST_SEND = """
import atexit, os, time, warnings
from tarvok.telemetry import reporter

warnings.simplefilter("ignore", DeprecationWarning)  # 3.12+ warns of fork() beside threads
fire = reporter.TelemetryReporter.fire

def child(fork):
    for seq in range(5):
        fire(side="child", run={run}, fork=fork, seq=seq)
    deadline = time.monotonic() + 3
    for thread in list(reporter._inflight_threads):
        thread.join(max(0.0, deadline - time.monotonic()))
    if any(thread.is_alive() for thread in reporter._inflight_threads):
        os._exit(1)
    started = time.monotonic()
    atexit._run_exitfuncs()
    # One write of one short line: the children share the parent's pipe,
    # and a write of at most PIPE_BUF bytes is never interleaved with another.
    os.write(1, ("exit hooks took %r\\n" % (time.monotonic() - started)).encode())
    os._exit(0)

start = time.monotonic()
fire(side="parent", run={run})
children = []
for fork, delay in enumerate({delays}):
    time.sleep(max(0.0, start + delay - time.monotonic()))
    pid = os.fork()
    if pid == 0:
        child(fork)
    children.append(pid)
print("statuses", *[os.waitpid(pid, 0)[1] for pid in children], flush=True)
os._exit(0)
"""
# Forks from 1 ms to 250 ms after the first fire(), in each of a few fresh
# interpreters (the lazy imports happen once per process).
FORK_DELAYS = [round(0.001 * 250 ** (n / 9), 4) for n in range(10)]
FORK_RUNS = 3


@pytest.fixture
def parent_hangs(loopback, reply):
    """The loopback server answering the children's events and never the
    parent's (until the test ends)."""
    release = threading.Event()

    def answer(request):
        if request.json()["events"][0]["side"] == "parent":
            release.wait(30)
        return reply(200)

    loopback.route("POST", TELEMETRY_PATH, answer)
    loopback._httpd.socket.listen(512)  # room for every child's burst at once
    yield loopback
    release.set()


def test_children_forked_during_the_first_send_send_and_exit(parent_hangs, run_python):
    env = {"TARVOK_TELEMETRY_URL": parent_hangs.url + TELEMETRY_PATH}
    forks = len(FORK_DELAYS)

    def run(n):
        return run_python(FORKS_DURING_THE_FIRST_SEND.format(run=n, delays=FORK_DELAYS), env)

    with ThreadPoolExecutor(max_workers=FORK_RUNS) as pool:
        results = list(pool.map(run, range(FORK_RUNS)))
    for result in results:
        assert (result.returncode, result.stderr) == (0, "")
        *exits, statuses = result.stdout.splitlines()
        # A child whose senders are stuck ends with status 1 (256 from waitpid).
        assert statuses.split()[1:] == ["0"] * forks
        assert len(exits) == forks
        assert max(float(line.split()[-1]) for line in exits) < EXIT_TOLERANCE
    sent = {(e["run"], e["fork"], e["seq"]) for r in parent_hangs.requests for e in r.json()["events"]
            if e["side"] == "child"}
    assert sent == {(run, fork, seq) for run in range(FORK_RUNS) for fork in range(forks) for seq in range(5)}
