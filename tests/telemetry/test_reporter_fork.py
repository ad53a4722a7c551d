"""The fork hooks: a fork waits for a first send's set-up held by another
thread, never for a lock its own thread holds, and the parent releases only
what its own hook took. The hangs run in fresh interpreters with a time limit."""

from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from telemetry_support import TELEMETRY_PATH

RUNS = 3  # fresh interpreters per case: the first send's set-up happens once per process


@pytest.fixture
def collector(loopback, reply):
    loopback.route("POST", TELEMETRY_PATH, reply(200, {"ok": True}))
    loopback._httpd.socket.listen(64)
    return loopback


def sent(collector):
    return sorted((e["side"], e["run"]) for r in collector.requests for e in r.json()["events"])


def run_many(run_python, script, collector, timeout=60.0):
    env = {"TARVOK_TELEMETRY_URL": collector.url + TELEMETRY_PATH}
    with ThreadPoolExecutor(max_workers=RUNS) as pool:
        return list(pool.map(lambda n: run_python(script.replace("RUN", str(n)), env, timeout), range(RUNS)))


PRELUDE = """
import os, signal, subprocess, sys, threading, time, warnings
import httpx
from tarvok.telemetry import reporter

warnings.simplefilter("ignore", DeprecationWarning)  # 3.12+ warns of fork() beside threads
fire = reporter.TelemetryReporter.fire

def settle():
    deadline = time.monotonic() + 10
    for thread in list(reporter._inflight_threads):
        thread.join(max(0.0, deadline - time.monotonic()))

def fork_child(body=lambda: None):
    pid = os.fork()
    if pid == 0:
        body()
        os._exit(0)
    return os.waitpid(pid, 0)[1]

def child_sends():
    fire(side="child", run=RUN)
    settle()
    if reporter._inflight_threads:
        os._exit(1)

def state():
    return reporter._tls_lock.locked(), reporter._tls_owner, reporter._fork_holds
"""

# The first send's set-up holds _tls_lock; a set-up that forks (a replaced
# context factory running a helper) used to wait for that lock in its own
# fork hook, for ever, and every later fork of the process with it.
SET_UP_FORKS = PRELUDE + """
real = httpx.create_ssl_context

def forking_set_up(*args, **kwargs):
    {fork}
    return real(*args, **kwargs)

httpx.create_ssl_context = forking_set_up
fire(side="parent", run=RUN)
settle()
print(fork_child(child_sends), reporter._tls_context is not None, state(), flush=True)
"""
FORKS = {
    "os.fork": "fork_child()",
    "subprocess-preexec_fn": "subprocess.run([sys.executable, '-c', 'pass'], preexec_fn=lambda: None, check=True)",
}


@pytest.mark.parametrize("fork", FORKS.values(), ids=FORKS.keys())
def test_a_set_up_that_forks_goes_on(collector, run_python, fork):
    for result in run_many(run_python, SET_UP_FORKS.format(fork=fork), collector):
        assert (result.returncode, result.stderr, result.stdout) == (0, "", "0 True (False, None, {})\n")
    assert sent(collector) == sorted([("parent", n) for n in range(RUNS)] + [("child", n) for n in range(RUNS)])


# A signal handler that forks while its own thread is inside a fork. "hook"
# raises the signal from a before-fork hook that runs after the module's own
# (hooks registered earlier run later), so every fork nests; "timer" is a
# fast interval timer against a fork loop, as a program would meet it.
SIGNAL_FORKS = PRELUDE + """
nested = 0

def handler(*_):
    global nested
    nested += reporter._tls_owner == threading.get_ident()
    busy.append(1)
    fork_child()
    busy.pop()

signal.signal(signal.SIGALRM, handler)
fire(side="parent", run=RUN)
settle()
for n in range({forks}):
    {arm}
    fork_child()
signal.setitimer(signal.ITIMER_REAL, 0)
print(nested > 0, fork_child(child_sends), state(), flush=True)
"""
SIGNALS = {
    "hook": ("busy = []\n"
             "os.register_at_fork(before=lambda: busy or signal.raise_signal(signal.SIGALRM))\n"
             "from tarvok.telemetry import reporter", "pass", 20),
    "timer": ("busy = []\nfrom tarvok.telemetry import reporter", "signal.setitimer(signal.ITIMER_REAL, 0.0005)",
              200),
}


@pytest.mark.parametrize("register, arm, forks", SIGNALS.values(), ids=SIGNALS.keys())
def test_a_signal_handler_forking_inside_a_fork_goes_on(collector, run_python, register, arm, forks):
    script = SIGNAL_FORKS.format(arm=arm, forks=forks).replace("from tarvok.telemetry import reporter", register, 1)
    results = run_many(run_python, script, collector)
    for result in results:
        assert (result.returncode, result.stderr) == (0, "")
        assert result.stdout.split(" ", 1)[1] == "0 (False, None, {})\n"
    if arm == "pass":
        assert all(result.stdout.startswith("True ") for result in results)
    assert sent(collector) == sorted([("parent", n) for n in range(RUNS)] + [("child", n) for n in range(RUNS)])


# Ctrl-C while a fork waits for another thread's set-up: the interpreter
# reports the hook's KeyboardInterrupt and forks anyway. The lock must stay
# with the sender that holds it, and the child can still send.
INTERRUPTED_WAIT = PRELUDE + """
parent = os.getpid()
real = httpx.create_ssl_context
entered, finish = threading.Event(), threading.Event()

def slow_set_up(*args, **kwargs):
    if os.getpid() == parent:
        entered.set()
        finish.wait(10)
    return real(*args, **kwargs)

httpx.create_ssl_context = slow_set_up
fire(side="parent", run=RUN)
entered.wait(10)
(sender,) = reporter._inflight_threads
threading.Timer(0.2, os.kill, (parent, signal.SIGINT)).start()
pid = os.fork()
if pid == 0:
    child_sends()
    os._exit(0)
held = state() == (True, sender.ident, {})
finish.set()
settle()
print(held, os.waitpid(pid, 0)[1], state(), flush=True)
"""


def test_an_interrupted_wait_leaves_the_lock_with_its_holder(collector, run_python):
    for result in run_many(run_python, INTERRUPTED_WAIT, collector):
        assert result.returncode == 0
        assert "KeyboardInterrupt" in result.stderr  # the wait was interrupted
        assert result.stdout == "True 0 (False, None, {})\n"
    assert sent(collector) == sorted([("parent", n) for n in range(RUNS)] + [("child", n) for n in range(RUNS)])


# --- the hooks called directly ----------------------------------------------


@pytest.fixture
def fresh_fork_state(reporter, monkeypatch):
    monkeypatch.setattr(reporter, "_tls_lock", threading.Lock())
    monkeypatch.setattr(reporter, "_tls_owner", None)
    monkeypatch.setattr(reporter, "_fork_holds", {})
    return reporter


def test_nested_hooks_release_at_the_outer_end(fresh_fork_state):
    reporter = fresh_fork_state
    me = threading.get_ident()
    reporter._before_fork()
    reporter._before_fork()  # a fork inside the fork: no wait
    assert reporter._fork_holds == {me: [reporter._tls_lock, None]}
    reporter._after_fork_in_parent()
    assert (reporter._tls_lock.locked(), reporter._tls_owner) == (True, me)
    reporter._after_fork_in_parent()
    assert (reporter._tls_lock.locked(), reporter._tls_owner, reporter._fork_holds) == (False, None, {})


def test_an_after_hook_without_its_before_releases_nothing(fresh_fork_state):
    reporter = fresh_fork_state
    holder_ready, done = threading.Event(), threading.Event()

    def hold():
        reporter._tls_lock.acquire()
        reporter._tls_owner = threading.get_ident()
        holder_ready.set()
        done.wait(10)

    holder = threading.Thread(target=hold)
    holder.start()
    holder_ready.wait(10)
    reporter._after_fork_in_parent()
    assert reporter._tls_lock.locked() and reporter._tls_owner == holder.ident
    done.set()
    holder.join()
    reporter._tls_lock.release()
