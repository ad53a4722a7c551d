"""The host-call helpers against the Python expressions they stand for:
the same answer, the same exception, and a subclass's own methods honoured."""

from __future__ import annotations

import operator
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st
from toolkit_texts import BOUNDED, any_text

from tarvok import _native_probe as probe


class AlwaysEqual(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class NeverEqual(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class RaisingEq(str):
    def __eq__(self, other):
        raise LookupError("eq")

    __hash__ = str.__hash__


class Anything:
    def __eq__(self, other):
        return True


class PlainSub(str):
    pass


def outcome(fn):
    """The result of fn(), or the type of what it raised."""
    try:
        return "ok", fn()
    except Exception as exc:  # noqa: BLE001 - every kind is compared
        return "raised", type(exc)


@pytest.mark.parametrize(
    "a, b",
    [
        ("abc", "abc"),
        ("abc", "abd"),
        ("a\u0100", "a\u0101"),
        ("\U0001f600", "\U0001f601"),
        ("", ""),
        ("a", "a\x00"),
        (PlainSub("x"), "x"),
        (AlwaysEqual("x"), "y"),
        ("y", AlwaysEqual("x")),  # the subclass's reflected __eq__ runs first
        (NeverEqual("x"), "x"),
        (RaisingEq("x"), "x"),
        (Anything(), "x"),
        ("x", Anything()),
        (1, 1.0),
        (1, "1"),
        (None, None),
    ],
)
def test_equal_is_the_hosts_eq(a, b):
    assert outcome(lambda: probe.equal(a, b)) == outcome(lambda: a == b)


def test_equal_takes_an_object_to_be_equal_to_itself():
    # As `in` and list.index compare: a value whose __eq__ says otherwise
    # still equals itself.
    nan = float("nan")
    assert probe.equal(nan, nan) == (nan in [nan])
    assert probe.equal(float("nan"), float("nan")) is False


@BOUNDED
@given(any_text(), any_text())
def test_equal_on_plain_strs(a, b):
    assert probe.equal(a, b) == (a == b)
    assert probe.equal(a, "".join(list(a))) is True


@pytest.mark.parametrize(
    "value, expected",
    [
        ("get", True),
        ("got", False),
        (PlainSub("get"), True),
        (AlwaysEqual("nope"), True),  # its own __eq__ decides
        (NeverEqual("get"), False),
        (Anything(), False),  # not a str, whatever it says
        (b"get", False),
        (None, False),
    ],
)
def test_equal_text(value, expected):
    assert probe.equal_text(value, "get") is expected


def test_equal_text_passes_on_the_subclasss_error():
    with pytest.raises(LookupError):
        probe.equal_text(RaisingEq("get"), "get")


class OwnGet(dict):
    def get(self, key, default=None):
        return ("own", key, default)


class Missing(dict):
    def __missing__(self, key):  # get() never asks it
        return "missing"


class GetMapping:
    def __init__(self, data):
        self.data = data

    def get(self, key, default=None):
        return self.data.get(key, default)


class BadHash:
    def __hash__(self):
        raise ArithmeticError("hash")


MAPPINGS = [
    ({"k": 1}, "k"),
    ({"k": 1}, "x"),
    ({"k": None}, "k"),
    ({1: "int"}, 1.0),
    (OwnGet(k=1), "k"),
    (OwnGet(), "x"),
    (Missing(k=1), "x"),
    (GetMapping({"k": 1}), "k"),
    (GetMapping({}), "k"),
    ({"k": 1}, ["unhashable"]),
    ({"k": 1}, BadHash()),
    ({RaisingEq("k"): 1}, "k"),  # the stored key's __eq__ raises
    (object(), "k"),  # no get at all
]


@pytest.mark.parametrize("mapping, key", MAPPINGS)
def test_dict_get_is_the_mappings_get(mapping, key):
    assert outcome(lambda: probe.dict_get(mapping, key)) == outcome(lambda: mapping.get(key))
    fallback = object()
    assert outcome(lambda: probe.dict_get_or(mapping, key, fallback)) == outcome(
        lambda: mapping.get(key, fallback)
    )


class Falsy:
    def __bool__(self):
        return False


class Empty:
    def __len__(self):
        return 0


class BoolRaises:
    def __bool__(self):
        raise OSError("bool")


class BoolNotBool:
    def __bool__(self):
        return 1


@pytest.mark.parametrize(
    "value",
    [0, 1, -0.0, float("nan"), "", "0", [], [0], {}, (), None, Falsy(), Empty(), BoolRaises(), BoolNotBool()],
)
def test_truthy_is_bool(value):
    assert outcome(lambda: probe.truthy(value)) == outcome(lambda: bool(value))


class IndexRaises:
    def __index__(self):
        raise LookupError("index")


class IndexNotInt:
    def __index__(self):
        return "7"


class OwnIndex:
    def __index__(self):
        return 7


INT_BOUNDS = (-(2**31), 2**31 - 1)
SSIZE_BOUNDS = (-sys.maxsize - 1, sys.maxsize)


def host_index(value, bounds):
    # The host's operator.index, and the C type's range as its own
    # conversions would check it.
    number = operator.index(value)
    if not bounds[0] <= number <= bounds[1]:
        raise OverflowError(number)
    return number


@pytest.mark.parametrize(
    "value",
    [0, -1, 7, True, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, sys.maxsize, sys.maxsize + 1, -sys.maxsize - 2,
     2**200, 7.0, "7", None, OwnIndex(), IndexRaises(), IndexNotInt()],
)
@pytest.mark.parametrize("fn, bounds", [(probe.index_value, SSIZE_BOUNDS), (probe.int_value, INT_BOUNDS)],
                         ids=["index_value", "int_value"])
def test_index_value_is_the_hosts_index(fn, bounds, value):
    assert outcome(lambda: fn(value)) == outcome(lambda: host_index(value, bounds))


class OwnExtend(list):
    def extend(self, values):
        super().extend(reversed(list(values)))


def broken_generator():
    yield 1
    yield 2
    raise KeyError("stop")


EXTENSIONS = [
    (list, lambda: [3, 4]),
    (list, lambda: (3, 4)),
    (list, lambda: (x for x in (3, 4))),
    (list, lambda: {3}),
    (list, lambda: "ab"),
    (list, lambda: []),
    (list, broken_generator),  # what came before the error stays
    (list, lambda: 5),
    (OwnExtend, lambda: [3, 4]),  # a subclass's own extend runs
    (list, lambda: OwnExtend([3, 4])),
    (tuple, lambda: [3]),
]


@pytest.mark.parametrize("kind, values", EXTENSIONS)
def test_extend_is_the_lists_extend(kind, values):
    host, native = kind([1, 2]), kind([1, 2])
    assert outcome(lambda: probe.extend(native, values())) == outcome(lambda: host.extend(values()))
    assert native == host and type(native) is type(host)


@pytest.mark.parametrize("start", [[], [1], [1, "b", None]])
def test_a_list_extended_with_itself_doubles_once(start):
    native = list(start)
    probe.extend(native, native)
    assert native == start + start


@BOUNDED
@given(any_text(max_size=20))
def test_strip_and_rstrip_of_plain_strs(s):
    for native, host in ((probe.strip(s), s.strip()), (probe.rstrip(s), s.rstrip())):
        assert native == host and type(native) is str


class OwnStrip(str):
    def strip(self, chars=None):
        return "own strip"

    def rstrip(self, chars=None):
        return "own rstrip"


class StripRaises(str):
    def strip(self, chars=None):
        raise UnicodeError("strip")

    rstrip = strip


@pytest.mark.parametrize("value", [PlainSub("  a b \u3000"), OwnStrip(" x "), StripRaises(" x "), 42, None])
def test_strip_and_rstrip_of_other_objects(value):
    assert outcome(lambda: probe.strip(value)) == outcome(lambda: value.strip())
    assert outcome(lambda: probe.rstrip(value)) == outcome(lambda: value.rstrip())


class StripGivesNumber(str):
    def strip(self, chars=None):
        return 5

    rstrip = strip


@pytest.mark.parametrize("fn", [probe.strip, probe.rstrip])
def test_strip_that_gives_no_text_is_a_type_error(fn):
    with pytest.raises(TypeError, match="expected str, got 'int'"):
        fn(StripGivesNumber(" x "))
