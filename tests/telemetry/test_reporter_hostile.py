"""The reporter as a hostile caller would use it: odd event fields, replaced
module names and state, odd objects among the threads in flight, re-import
and introspection.

Each case runs in a fresh interpreter with a time limit and the debugging
memory allocator, and ends with the interpreter's real exit (so the exit
hook runs too). Errors that escape a sender thread or the exit hook are
reported to the case through the host's hooks; whatever else reaches stderr
fails the case. A case holds when every outcome is a result or an ordinary
Python exception; the table names the outcomes that are part of the contract.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import functools, gc, importlib, inspect, json, sys, threading, time
from tarvok.telemetry import reporter

def report(*parts):
    print("outcome:", *parts, flush=True)

def outcome(fn):
    try:
        value = fn()
    except Exception as exc:
        report(type(exc).__name__)
        return exc
    report("result")
    return value

threading.excepthook = lambda args: report("thread", args.exc_type.__name__)
sys.unraisablehook = lambda args: report("unraisable", args.exc_type.__name__)

posted = []

def recorder(url, **kwargs):
    posted.append((url, json.dumps(kwargs["json"])))

def use_recorder():
    reporter.httpx.post = recorder

def settle():
    for t in threading.enumerate():
        if t is not threading.current_thread():
            t.join(10)

class Raising:
    # Every operation Python code could run on a value raises.
    def _fail(self, *args, **kwargs):
        raise RuntimeError("hostile " + type(self).__name__)
    __str__ = __repr__ = __eq__ = __ne__ = __hash__ = __bool__ = __iter__ = __len__ = _fail
    __getitem__ = __index__ = __int__ = __float__ = __format__ = _fail

class BreakingLock:
    # A working lock whose release raises once it has released.
    def __init__(self):
        self.real = threading.Lock()
    def acquire(self):
        return self.real.acquire()
    def release(self):
        self.real.release()
        raise RuntimeError("release")

class RaisingStr(str):
    _fail = Raising._fail
    __str__ = __repr__ = __eq__ = __ne__ = __hash__ = __bool__ = __iter__ = __len__ = _fail
    encode = strip = __getitem__ = __format__ = _fail
"""


def run_case(code: str, timeout: float = 30.0) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k not in ("TARVOK_TELEMETRY_URL", "TARVOK_KELM_URL")}
    env.update(PYTHONMALLOC="debug", TARVOK_TELEMETRY_URL="")
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", PRELUDE + textwrap.dedent(code)],
                          env=env, capture_output=True, text=True, timeout=timeout)


def outcomes(proc: subprocess.CompletedProcess) -> list[str]:
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr[-3000:]
    return [line.split(":", 1)[1].strip() for line in proc.stdout.splitlines() if line.startswith("outcome:")]


# (case, code run after the prelude, every outcome in order)
FIELDS = [
    ("values whose operations raise", """
        use_recorder()
        outcome(lambda: reporter.TelemetryReporter.fire(a=Raising(), b=RaisingStr("b")))
        settle()
        assert posted == []
        """, ["result"]),
    ("str subclass value whose operations raise", """
        use_recorder()
        outcome(lambda: reporter.TelemetryReporter.fire(a=RaisingStr("text")))
        settle()
        assert [body for url, body in posted] == ['{"events": [{"a": "text"}]}']
        """, ["result"]),
    ("dict subclass value whose items raise", """
        use_recorder()
        class D(dict):
            items = keys = values = __iter__ = Raising._fail
        outcome(lambda: reporter.TelemetryReporter.fire(a=D(x=1)))
        settle()
        """, ["result"]),
    ("cyclic value", """
        use_recorder()
        loop = []
        loop.append(loop)
        outcome(lambda: reporter.TelemetryReporter.fire(a=loop))
        settle()
        assert posted == []
        """, ["result"]),
    ("deeply nested value", """
        use_recorder()
        deep = []
        for _ in range(100000):
            deep = [deep]
        outcome(lambda: reporter.TelemetryReporter.fire(a=deep))
        settle()
        assert posted == []
        """, ["result"]),
    ("value changed by another thread while it is sent", """
        use_recorder()
        shared = {}
        stop = threading.Event()
        def churn():
            i = 0
            while not stop.is_set():
                shared[i % 50] = [i] * (i % 7)
                shared.pop((i + 25) % 50, None)
                i += 1
        churner = threading.Thread(target=churn)
        churner.start()
        for _ in range(20):
            reporter.TelemetryReporter.fire(a=shared)
        time.sleep(0.2)
        stop.set()
        churner.join()
        settle()
        outcome(lambda: None)
        """, ["result"]),
    ("keyword name whose hash raises", """
        class Name(str):
            __hash__ = Raising._fail
        outcome(lambda: reporter.TelemetryReporter.fire(**{Name("a"): 1}))
        assert reporter._inflight_threads == set()
        """, ["RuntimeError"]),
    ("keyword names equal to each other", """
        use_recorder()
        class Name(str):
            __eq__ = lambda self, other: True
            __hash__ = lambda self: 0
        outcome(lambda: reporter.TelemetryReporter.fire(**{Name("a"): 1, Name("b"): 2}))
        settle()
        assert len(posted) == 1
        """, ["result"]),
    ("positional argument whose operations raise",
     "outcome(lambda: reporter.TelemetryReporter.fire(Raising()))", ["TypeError"]),
]

STATE = [
    ("in-flight set is None", """
        reporter._inflight_threads = None
        outcome(lambda: reporter.TelemetryReporter.fire(a=1))
        """, ["AttributeError", "unraisable TypeError"]),
    ("in-flight set whose add raises", """
        class Refusing(set):
            add = Raising._fail
        reporter._inflight_threads = Refusing()
        outcome(lambda: reporter.TelemetryReporter.fire(a=1))
        assert threading.active_count() == 1
        """, ["RuntimeError"]),
    ("in-flight set whose discard raises", """
        use_recorder()
        class Sticky(set):
            discard = Raising._fail
        reporter._inflight_threads = Sticky()
        fired = reporter.TelemetryReporter.fire(a=1)
        settle()
        outcome(lambda: fired)
        reporter._inflight_threads = set()
        """, ["thread RuntimeError", "result"]),
    ("in-flight set whose iteration raises", """
        class Opaque(set):
            __iter__ = Raising._fail
        reporter._inflight_threads = Opaque()
        outcome(lambda: None)
        """, ["result", "unraisable RuntimeError"]),
    ("lock whose acquire raises", """
        reporter._inflight_lock = type("L", (), {"acquire": Raising._fail, "release": lambda self: True})()
        outcome(lambda: reporter.TelemetryReporter.fire(a=1))
        reporter._inflight_lock = threading.Lock()
        """, ["RuntimeError"]),
    ("lock whose release raises after the registration", """
        # The sender is registered but never started: the exit hook skips it.
        reporter._inflight_lock = BreakingLock()
        outcome(lambda: reporter.TelemetryReporter.fire(a=1))
        reporter._inflight_lock = reporter._inflight_lock.real
        assert len(reporter._inflight_threads) == 1
        """, ["RuntimeError"]),
    ("Thread returns an object that cannot start", """
        reporter.threading = type("T", (), {"Thread": lambda **kw: 5, "current_thread": threading.current_thread})
        outcome(lambda: reporter.TelemetryReporter.fire(a=1))
        assert reporter._inflight_threads == set()
        """, ["AttributeError"]),
    ("clock returns a str", """
        use_recorder()
        reporter.TelemetryReporter.fire(a=1)
        settle()
        reporter.time = type("T", (), {"monotonic": staticmethod(lambda: "now")})
        outcome(lambda: None)
        """, ["result", "unraisable TypeError"]),
    ("clock returns NaN", """
        reporter.time = type("T", (), {"monotonic": staticmethod(lambda: float("nan"))})
        gate = threading.Event()
        reporter.httpx.post = lambda *a, **kw: gate.wait(10)
        reporter.TelemetryReporter.fire(a=1)
        outcome(reporter._wait_inflight_on_exit)
        gate.set()
        settle()
        """, ["ValueError"]),
    ("endless exit budget and a hanging sender", """
        reporter._EXIT_WAIT_TIMEOUT = float("inf")
        reporter.httpx.post = lambda *a, **kw: time.sleep(60)
        reporter.TelemetryReporter.fire(a=1)
        outcome(reporter._wait_inflight_on_exit)
        reporter._inflight_threads = set()
        """, ["OverflowError"]),
    ("exit budget is a str", """
        reporter._EXIT_WAIT_TIMEOUT = "2"
        outcome(reporter._wait_inflight_on_exit)
        reporter._EXIT_WAIT_TIMEOUT = 2.0
        """, ["TypeError"]),
    ("odd objects in flight", """
        # Not started, ended, is_alive raising, is_alive with a raising
        # truth value, no is_alive at all, join raising.
        ended = threading.Thread(target=lambda: None)
        ended.start()
        ended.join()
        class Murky:
            __bool__ = Raising._fail
        odd = [
            threading.Thread(target=lambda: None),
            ended,
            type("A", (), {"is_alive": Raising._fail})(),
            type("B", (), {"is_alive": lambda self: Murky()})(),
            5,
            type("C", (), {"is_alive": lambda self: True, "join": Raising._fail})(),
        ]
        for thread in odd:
            reporter._inflight_threads = [thread]
            outcome(reporter._wait_inflight_on_exit)
        reporter._inflight_threads = set()
        """, ["result", "result", "RuntimeError", "RuntimeError", "AttributeError", "RuntimeError"]),
    ("the current thread in flight", """
        reporter._inflight_threads = {threading.current_thread()}
        outcome(reporter._wait_inflight_on_exit)
        reporter._inflight_threads = set()
        """, ["RuntimeError"]),
    ("send helpers replaced or removed", """
        # Every failure of a post stays on the sender thread.
        reporter.httpx.post = reporter._httpx_post
        reporter._TELEMETRY_URL = "http://127.0.0.1:9/t"
        def fire_with(name, value):
            setattr(reporter, name, value)
            outcome(lambda: reporter.TelemetryReporter.fire(a=1))
            settle()
        fire_with("_tls_context", 42)
        fire_with("_tls_context", None)
        fire_with("_tls_lock", None)
        fire_with("_tls_lock", threading.Lock())
        del reporter._httpx_post
        fire_with("_TELEMETRY_URL", Raising())
        fire_with("__version__", RaisingStr("1.0"))
        fire_with("httpx", None)
        fire_with("httpx", type("H", (), {"post": 5}))
        """, ["result"] * 8),
    ("the TLS context cannot be built", """
        reporter.httpx.post = reporter._httpx_post
        reporter._TELEMETRY_URL = "http://127.0.0.1:9/t"
        def broken():
            raise RuntimeError("no certificates")
        reporter.httpx.create_ssl_context = broken
        outcome(lambda: reporter.TelemetryReporter.fire(a=1))
        settle()
        assert reporter._tls_context is None
        """, ["result"]),
    ("fork record that is not a dict", """
        # The lock the before hook took cannot be recorded, so it gives it
        # back at once; the child still gets new locks.
        reporter._fork_holds = 5
        outcome(reporter._before_fork)
        assert not reporter._tls_lock.locked() and reporter._tls_owner is None
        outcome(reporter._after_fork_in_parent)
        outcome(reporter._after_fork_in_child)
        assert not reporter._tls_lock.locked() and reporter._inflight_threads == set()
        """, ["TypeError", "TypeError", "TypeError"]),
    ("fork record that is not a dict and a lock that cannot be given back", """
        reporter._tls_lock = BreakingLock()
        reporter._fork_holds = 5
        outcome(reporter._before_fork)
        assert not reporter._tls_lock.real.locked() and reporter._tls_owner is None
        """, ["RuntimeError"]),
    ("owner mark whose comparison raises, in the fork hooks", """
        reporter._tls_owner = Raising()
        outcome(reporter._before_fork)
        assert reporter._fork_holds == {threading.get_ident(): [None]}
        outcome(reporter._after_fork_in_parent)
        assert reporter._fork_holds == {}
        outcome(reporter._after_fork_in_child)
        assert reporter._tls_owner is None and not reporter._tls_lock.locked()
        """, ["RuntimeError", "result", "RuntimeError"]),
    ("owner mark and fork record both broken: the first error is reported", """
        reporter._tls_owner = Raising()
        reporter._fork_holds = 5
        outcome(reporter._before_fork)
        reporter._tls_owner = None
        """, ["RuntimeError"]),
    ("fork-hook lock whose acquire raises", """
        real = reporter._tls_lock
        reporter._tls_lock = type("L", (), {"acquire": Raising._fail, "release": lambda self: None})()
        outcome(reporter._before_fork)
        outcome(reporter._after_fork_in_parent)
        reporter._tls_lock = real
        assert reporter._fork_holds == {} and reporter._tls_owner is None
        """, ["RuntimeError", "result"]),
    ("_do_send called with odd arguments", """
        outcome(lambda: reporter._do_send())
        outcome(lambda: reporter._do_send(1, 2))
        outcome(lambda: reporter._do_send(payload=Raising()))
        outcome(lambda: reporter._do_send(Raising(), payload=1))
        """, ["TypeError", "TypeError", "result", "TypeError"]),
]

CASES = FIELDS + STATE


@pytest.mark.parametrize("code, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_field_or_state(code, expected):
    assert outcomes(run_case(code)) == expected


REIMPORT = """
import tarvok.telemetry as parent
use_recorder()
first = reporter
first._TELEMETRY_URL = "http://first.invalid/t"
del sys.modules["tarvok.telemetry.reporter"], parent.reporter
second = importlib.import_module("tarvok.telemetry.reporter")
second._TELEMETRY_URL = "http://second.invalid/t"
assert second is not first and second._inflight_threads is not first._inflight_threads
first.TelemetryReporter.fire(n=1)
second.TelemetryReporter.fire(n=2)
settle()
# Each module's functions read that module's own names.
assert sorted(posted) == [("http://first.invalid/t", '{"events": [{"n": 1}]}'),
                          ("http://second.invalid/t", '{"events": [{"n": 2}]}')]
del second
sys.modules.pop("tarvok.telemetry.reporter")
gc.collect()
first.TelemetryReporter.fire(n=3)
settle()
assert posted[-1] == ("http://first.invalid/t", '{"events": [{"n": 3}]}')
outcome(lambda: None)
"""


def test_second_import_is_whole_and_leaves_the_first_whole():
    assert outcomes(run_case(REIMPORT)) == ["result"]


INTROSPECT = """
for f in {targets}:
    shown = [getattr(f, name, None) for name in ("__qualname__", "__name__", "__doc__", "__module__",
                                                  "__text_signature__")]
    shown.append(repr(f))
    try:
        shown.append(str(inspect.signature(f)))
    except (ValueError, TypeError):
        pass
    wrapped = functools.wraps(f)(lambda: 0)
    assert wrapped.__qualname__ == getattr(f, "__qualname__", wrapped.__qualname__)
    assert wrapped.__doc__ == getattr(f, "__doc__", None)
    assert all(s is None or isinstance(s, str) for s in shown), shown
outcome(lambda: None)
"""

CALLABLES = ["reporter.TelemetryReporter", "reporter.TelemetryReporter.fire", "reporter.TelemetryReporter().fire",
             "reporter.TelemetryReporter.__dict__['fire']", "reporter._do_send", "reporter._wait_inflight_on_exit",
             "reporter"]


@pytest.mark.parametrize("target", CALLABLES)
def test_introspection(target):
    assert outcomes(run_case(INTROSPECT.format(targets=f"[{target}]"))) == ["result"]


# The first send's set-up fails. As with a `with` block, its error is what
# the sender ends with (only a non-ordinary one gets past the sender's
# catch), unless giving the lock back fails; the lock is given back either
# way.
SET_UP_FAILURES = [
    ("an ordinary error is dropped", "RuntimeError('no certificates')", "", ["result"]),
    ("a non-ordinary error reaches the thread hook", "Abort('set-up failed')", "", ["result", "thread Abort"]),
    ("giving the lock back fails too, and its error wins", "Abort('set-up failed')",
     "reporter._tls_owner = Raising()", ["result"]),
]


@pytest.mark.parametrize("raised, also, expected", [c[1:] for c in SET_UP_FAILURES],
                         ids=[c[0] for c in SET_UP_FAILURES])
def test_failed_set_up_keeps_its_error_and_frees_the_lock(raised, also, expected):
    proc = run_case(f"""
        class Abort(BaseException):
            pass
        reporter.httpx.post = reporter._httpx_post
        reporter._TELEMETRY_URL = "http://127.0.0.1:9/t"
        def broken(*args, **kwargs):
            {also or "pass"}
            raise {raised}
        reporter.httpx.create_ssl_context = broken
        outcome(lambda: reporter.TelemetryReporter.fire(a=1))
        settle()
        assert reporter._tls_context is None
        assert not reporter._tls_lock.locked()
        assert {"isinstance(reporter._tls_owner, Raising)" if also else "reporter._tls_owner is None"}
        assert not reporter._inflight_threads
        """)
    assert outcomes(proc) == expected

