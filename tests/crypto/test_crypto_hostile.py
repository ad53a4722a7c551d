"""Crypto as a hostile caller would use it: odd key paths, texts and blobs,
replaced module names that return odd values, re-import and introspection.

Each case runs in a fresh interpreter with a time limit and the debugging
memory allocator (freed memory is overwritten), so a crash, a hang or a read
of freed memory fails that case instead of the run. A case holds when its
outcome is a result or an ordinary Python exception; where the outcome is
part of the module's contract, the table names it.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import errno, functools, gc, importlib, inspect, os, stat, sys, tempfile
from pathlib import Path
import tarvok.auth.storage.crypto as crypto_mod
from tarvok.auth.storage.crypto import Crypto
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

tmp = tempfile.mkdtemp()
key = os.path.join(tmp, "credentials.key")

def outcome(fn):
    try:
        value = fn()
    except Exception as exc:
        print("outcome:", type(exc).__name__, flush=True)
        return exc
    print("outcome: result", flush=True)
    return value

def left_behind():
    return sorted(os.listdir(tmp))

class Raising(str):
    # Every operation Python code could run on a text raises.
    def _fail(self, *args, **kwargs):
        raise RuntimeError("hostile " + type(self).__name__)
    __str__ = __repr__ = __eq__ = __ne__ = __hash__ = __bool__ = __iter__ = __len__ = _fail
    encode = strip = __getitem__ = __format__ = _fail

class RaisingBytes(bytes):
    def _fail(self, *args, **kwargs):
        raise RuntimeError("hostile bytes")
    __bytes__ = __eq__ = __hash__ = __bool__ = __iter__ = __len__ = __getitem__ = _fail

def with_os(**overrides):
    # The module's os with some functions replaced.
    class PatchedOs:
        def __getattr__(self, name):
            return getattr(os, name)
    patched = PatchedOs()
    for name, fn in overrides.items():
        setattr(patched, name, fn)
    crypto_mod.os = patched

class FakeAESGCM:
    # Accepts anything; what it returns is set per case.
    generate_key = staticmethod(lambda bit_length: os.urandom(32))
    def __init__(self, key):
        pass
    def encrypt(self, nonce, data, aad):
        return b"sealed"
    def decrypt(self, nonce, data, aad):
        return b"plain"
"""


def run_case(code: str, timeout: float = 30.0) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONMALLOC="debug")
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", PRELUDE + textwrap.dedent(code)],
                          env=env, capture_output=True, text=True, timeout=timeout)


# The binding library's own diagnostic for an instance used before or
# initialised after its constructor ran (it then raises TypeError); from
# 3.13 on, the warning shows the line of the -c code that caused it.
BINDING_WARNING = re.compile(r"<string>:\d+: RuntimeWarning: nanobind: attempted to \S+ an (un|already-)initialized "
                             r"instance of type '[\w.]+'!\n\n(  .*\n)?")


def outcomes(proc: subprocess.CompletedProcess, binding_warnings: bool = False) -> list[str]:
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert (BINDING_WARNING.sub("", proc.stderr) if binding_warnings else proc.stderr) == ""
    return [line.split(":", 1)[1].strip() for line in proc.stdout.splitlines() if line.startswith("outcome:")]


# (case, code run after the prelude, outcome of the marked call)
KEY_PATHS = [
    ("fspath raises", """
        class P:
            def __fspath__(self):
                raise ValueError("no path")
        outcome(lambda: Crypto(P()))
        """, "ValueError"),
    ("fspath returns an int", """
        class P:
            def __fspath__(self):
                return 42
        outcome(lambda: Crypto(P()))
        """, "TypeError"),
    ("fspath returns a str subclass whose operations raise", """
        class P:
            def __fspath__(self):
                return Raising(key)
        outcome(lambda: Crypto(P()))
        assert left_behind() == []
        """, "RuntimeError"),
    ("str subclass whose operations raise", """
        outcome(lambda: Crypto(Raising(key)))
        """, "RuntimeError"),
    ("str subclass equal to everything", """
        class Odd(str):
            __eq__ = lambda self, other: True
            __hash__ = lambda self: 0
        c = outcome(lambda: Crypto(Odd(key)))
        assert c.decrypt(c.encrypt("x")) == "x" and left_behind() == ["credentials.key"]
        """, "result"),
    ("Path subclass with odd overrides", """
        class OddPath(type(Path())):
            parent = property(lambda self: 1 / 0)
            name = property(lambda self: None)
            def __truediv__(self, other):
                return None
        c = outcome(lambda: Crypto(OddPath(key)))
        assert c.decrypt(c.encrypt("x")) == "x" and left_behind() == ["credentials.key"]
        """, "result"),
    ("bytes path", "outcome(lambda: Crypto(os.fsencode(key)))", "TypeError"),
    ("None", "outcome(lambda: Crypto(None))", "TypeError"),
    ("key path that drops itself while it is opened", """
        # The instance's own reference is the only one left once os.open is
        # done with the object; the key is created with it afterwards.
        c = Crypto(key)
        class Vanishing:
            parent = Path(tmp)
            name = "second.key"
            def __fspath__(self):
                c._key_path = 0
                gc.collect()
                return os.path.join(tmp, "second.key")
        c._key_path = Vanishing()
        made = outcome(c._load_or_create_key)
        assert made == Path(tmp, "second.key").read_bytes() and len(made) == 32
        """, "result"),
    ("key path rebound to a str before a new key is made", """
        c = Crypto(key)
        c._key_path = os.path.join(tmp, "other.key")
        outcome(c._load_or_create_key)
        """, "AttributeError"),
]

TEXTS_AND_BLOBS = [
    ("text: str subclass whose operations raise", """
        c = Crypto(key)
        blob = outcome(lambda: c.encrypt(Raising("secret")))
        assert c.decrypt(blob) == "secret"
        """, "result"),
    ("text: object with __str__", """
        class T:
            __str__ = lambda self: "secret"
        outcome(lambda: Crypto(key).encrypt(T()))
        """, "TypeError"),
    ("text: lone surrogate", "outcome(lambda: Crypto(key).encrypt('\\ud800'))", "UnicodeEncodeError"),
    ("blob: bytes subclass whose operations raise", """
        c = Crypto(key)
        outcome(lambda: c.decrypt(RaisingBytes(c.encrypt("secret"))))
        assert c.decrypt(RaisingBytes(c.encrypt("secret"))) == "secret"
        """, "result"),
    ("blob: bytearray", "c = Crypto(key); outcome(lambda: c.decrypt(bytearray(c.encrypt('x'))))", "TypeError"),
    ("blob: memoryview", "c = Crypto(key); outcome(lambda: c.decrypt(memoryview(c.encrypt('x'))))", "TypeError"),
    ("blob: object with __bytes__", """
        c = Crypto(key)
        class B:
            __bytes__ = lambda self: c.encrypt("x")
        outcome(lambda: c.decrypt(B()))
        """, "TypeError"),
]

# The module's names are looked up when used, so they can be replaced; what
# the replacement returns is checked before its buffer is read.
COLLABORATORS = [
    ("generate_key returns a str", """
        class A(FakeAESGCM):
            generate_key = staticmethod(lambda bit_length: "k" * 32)
        crypto_mod.AESGCM = A
        outcome(lambda: Crypto(key))
        assert left_behind() == []
        """, "TypeError"),
    ("generate_key returns a bytearray", """
        class A(FakeAESGCM):
            generate_key = staticmethod(lambda bit_length: bytearray(32))
        crypto_mod.AESGCM = A
        outcome(lambda: Crypto(key))
        assert left_behind() == []
        """, "TypeError"),
    ("cipher encrypt returns a str", """
        c = Crypto(key)
        class A(FakeAESGCM):
            encrypt = lambda self, nonce, data, aad: "sealed"
        crypto_mod.AESGCM = A
        outcome(lambda: c.encrypt("x"))
        """, "TypeError"),
    ("cipher decrypt returns a str", """
        c = Crypto(key)
        class A(FakeAESGCM):
            decrypt = lambda self, nonce, data, aad: "plain"
        crypto_mod.AESGCM = A
        outcome(lambda: c.decrypt(b"x" * 40))
        """, "TypeError"),
    ("urandom returns a str", """
        c = Crypto(key)
        crypto_mod.AESGCM = FakeAESGCM
        with_os(urandom=lambda n: "n" * n)
        outcome(lambda: c.encrypt("x"))
        """, "TypeError"),
    ("cipher constructor rebinds the key", """
        c = Crypto(key)
        class A(FakeAESGCM):
            def __init__(self, k):
                c._key = b""
                gc.collect()
        crypto_mod.AESGCM = A
        outcome(lambda: c.encrypt("x"))
        outcome(lambda: c.decrypt(b"x" * 40))
        """, "result"),
    ("read returns a str", """
        Crypto(key)
        with_os(read=lambda fd, n: "k")
        outcome(lambda: Crypto(key))
        """, "TypeError"),
    ("read returns None", """
        Crypto(key)
        with_os(read=lambda fd, n: None)
        outcome(lambda: Crypto(key))
        """, "TypeError"),
    ("write reports nothing written", """
        with_os(write=lambda fd, data: 0)
        outcome(lambda: Crypto(key))
        assert left_behind() == []
        """, "OSError"),
    ("write reports a negative count", """
        with_os(write=lambda fd, data: -8)
        outcome(lambda: Crypto(key))
        assert left_behind() == []
        """, "OSError"),
    ("write reports more than it was given", """
        with_os(write=lambda fd, data: os.write(fd, data) + 10**6)
        outcome(lambda: Crypto(key))
        assert left_behind() == []
        """, "OSError"),
    ("write returns a str", """
        with_os(write=lambda fd, data: "32")
        outcome(lambda: Crypto(key))
        assert left_behind() == []
        """, "TypeError"),
    ("open returns a str", """
        with_os(open=lambda *args: "3")
        outcome(lambda: Crypto(key))
        """, "TypeError"),
    ("open returns an int too large for a descriptor", """
        with_os(open=lambda *args: 10**30)
        outcome(lambda: Crypto(key))
        """, "OverflowError"),
    ("fstat result whose st_mode raises", """
        Crypto(key)
        class St:
            st_mode = property(lambda self: 1 / 0)
        with_os(fstat=lambda fd: St())
        outcome(lambda: Crypto(key))
        """, "ZeroDivisionError"),
    ("S_ISREG returns an object whose truth value raises", """
        Crypto(key)
        class Murky:
            def __bool__(self):
                raise RuntimeError("no truth")
        crypto_mod.stat = type("S", (), {"S_ISREG": staticmethod(lambda m: Murky()),
                                         "S_ISDIR": staticmethod(lambda m: Murky())})
        assert str(outcome(lambda: Crypto(key))) == "no truth"
        """, "RuntimeError"),
    ("set_blocking raises", """
        Crypto(key)
        def refuse(fd, blocking):
            raise OSError(errno.EBADF, "refused")
        with_os(set_blocking=refuse)
        outcome(lambda: Crypto(key))
        """, "OSError"),
    ("Path returns an object whose parent raises", """
        class P:
            def __init__(self, p):
                self.p = os.fspath(p)
            def __fspath__(self):
                return self.p
            parent = property(lambda self: 1 / 0)
        crypto_mod.Path = P
        outcome(lambda: Crypto(key))
        assert left_behind() == []
        """, "ZeroDivisionError"),
    ("fspath raises while a directory is reported", """
        os.mkdir(key)
        def no_fspath(p):
            raise RuntimeError("no fspath")
        with_os(fspath=no_fspath)
        outcome(lambda: Crypto(key))
        """, "RuntimeError"),
]

CASES = KEY_PATHS + TEXTS_AND_BLOBS + COLLABORATORS


@pytest.mark.parametrize("code, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_argument_or_collaborator(code, expected):
    assert outcomes(run_case(code))[0] == expected


REIMPORT = """
import tarvok.auth.storage as parent
first = crypto_mod
del sys.modules["tarvok.auth.storage.crypto"], parent.crypto
try:
    second = importlib.import_module("tarvok.auth.storage.crypto")
except ImportError as exc:
    print("second import:", exc)
    second = None
else:
    c2 = second.Crypto(os.path.join(tmp, "second.key"))
    assert c2.decrypt(c2.encrypt("two")) == "two"
    print("second import: works")
del second
sys.modules.pop("tarvok.auth.storage.crypto", None)
gc.collect()

# The first module is whole and still reads its own names.
c1 = first.Crypto(key)
assert c1.decrypt(c1.encrypt("one")) == "one"
made = []
class Counting:
    def __new__(cls, key):
        return AESGCM(key)
    @staticmethod
    def generate_key(bit_length):
        made.append(bit_length)
        return AESGCM.generate_key(bit_length)
first.AESGCM = Counting
first.Crypto(os.path.join(tmp, "third.key"))
assert made == [256]

# Once the first module and its class are gone, a new import is whole.
del first, c1, Crypto, Counting
crypto_mod = None
gc.collect()
again = importlib.import_module("tarvok.auth.storage.crypto")
c3 = again.Crypto(key)
assert c3.decrypt(c3.encrypt("three")) == "three"
print("done")
"""


def test_second_import_is_refused_clearly_and_the_first_module_stays_whole():
    proc = run_case(REIMPORT)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr[-3000:]
    first, last = proc.stdout.splitlines()
    assert last == "done"
    # The binding library keeps one class per C++ type, so the second module
    # cannot have a Crypto of its own while the first one's lives.
    assert first.startswith("second import: ") and "already loaded" in first


INTROSPECT = """
c = Crypto(key)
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
print("outcome: result")
"""

CALLABLES = ["Crypto", "Crypto.__init__", "Crypto._load_or_create_key", "Crypto.encrypt", "Crypto.decrypt",
             "c.__init__", "c._load_or_create_key", "c.encrypt", "c.decrypt", "Crypto._key_path", "Crypto._key",
             "Crypto.__dict__['_key']", "crypto_mod"]


@pytest.mark.parametrize("target", CALLABLES)
def test_introspection(target):
    assert outcomes(run_case(INTROSPECT.format(targets=f"[{target}]"))) == ["result"]


@pytest.mark.parametrize("call, expected", [
    ("c.__init__(key)", "TypeError"),
    ("Crypto.encrypt(object(), 'x')", "TypeError"),
    ("Crypto.__new__(Crypto).encrypt('x')", "TypeError"),
    ("type('Sub', (Crypto,), {'__init__': lambda self, p: None})(key).encrypt('x')", "TypeError"),
    ("type('Sub', (Crypto,), {'encrypt': lambda self, t: 1})(key).decrypt(c.encrypt('x'))", "result"),
], ids=["init twice", "unbound on another object", "never initialised", "subclass skips init",
        "subclass overrides a method"])
def test_instances_in_odd_states(call, expected):
    proc = run_case(f"c = Crypto(key)\noutcome(lambda: {call})")
    assert outcomes(proc, binding_warnings=True) == [expected]
