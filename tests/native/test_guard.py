"""The "still the module's own?" guard: an attribute counts only while the
owner holds that very object under its name; look-ups on the type and the
instance dict as the host makes them."""

from __future__ import annotations

import types

import pytest

from tarvok import _native_probe as probe

HELD = object()


class EvilKey(str):
    """A key stored in a namespace whose comparison fails."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("compare")


def plain_module(**attrs):
    m = types.ModuleType("owner")
    m.__dict__.update(attrs)
    return m


def deleted():
    m = plain_module(target=HELD)
    del m.target
    return m


def lazy_module():
    # A module-level __getattr__ would hand the object out, but the
    # namespace no longer holds it.
    return plain_module(__getattr__=lambda name: HELD)


def module_subclass(getattr_error=None, **attrs):
    class Owner(types.ModuleType):
        if getattr_error is not None:

            def __getattr__(self, name):
                raise getattr_error(name)

    m = Owner("owner")
    m.__dict__.update(attrs)
    return m


def stand_in(getattr_error=None, **attrs):
    class StandIn:
        if getattr_error is not None:

            def __getattr__(self, name):
                raise getattr_error(name)

    s = StandIn()
    s.__dict__.update(attrs)
    return s


def with_property(value_of):
    class Owner(types.ModuleType):
        target = property(lambda self: value_of())

    return Owner("owner")


def namespace_with_evil_key():
    m = plain_module()
    m.__dict__[EvilKey("target")] = HELD
    return m


CASES = [
    ("same object", lambda: plain_module(target=HELD), True),
    ("replaced", lambda: plain_module(target=object()), False),
    ("equal but another object", lambda: plain_module(target=[]), False),
    ("never set", plain_module, False),
    ("deleted", deleted, False),
    ("module __getattr__ only", lazy_module, False),
    ("module subclass holding it", lambda: module_subclass(target=HELD), True),
    ("module subclass, AttributeError", lambda: module_subclass(AttributeError), False),
    ("stand-in holding it", lambda: stand_in(target=HELD), True),
    ("stand-in, AttributeError", lambda: stand_in(AttributeError), False),
    ("property giving it", lambda: with_property(lambda: HELD), True),
    ("property giving a new one", lambda: with_property(object), False),
    ("stand-in, other error", lambda: stand_in(KeyError), KeyError),
    ("module subclass, other error", lambda: module_subclass(LookupError), LookupError),
    ("property raising", lambda: with_property(lambda: 1 / 0), ZeroDivisionError),
    ("namespace compare raising", namespace_with_evil_key, RuntimeError),
]

GUARDS = {
    "holds_own": lambda owner, held: probe.holds_own(owner, "target", held),
    "OwnAttr": lambda owner, held: probe.own_attr_in(owner, "target", held),
    "OwnAttr reset": lambda owner, held: probe.own_attr_in(owner, "target", held, by_reset=True),
}


@pytest.mark.parametrize("guard", GUARDS.values(), ids=GUARDS.keys())
@pytest.mark.parametrize("make_owner, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_an_attribute_is_own_only_while_the_owner_holds_it(guard, make_owner, expected):
    owner = make_owner()
    if isinstance(expected, bool):
        assert guard(owner, HELD) is expected
    else:
        with pytest.raises(expected):
            guard(owner, HELD)


def test_the_answer_follows_the_owner():
    m = plain_module(target=HELD)
    assert probe.holds_own(m, "target", HELD)
    m.target = object()
    assert not probe.holds_own(m, "target", HELD)
    m.target = HELD
    assert probe.holds_own(m, "target", HELD)


def test_an_empty_own_attr_is_never_held():
    assert probe.own_attr_in(plain_module(target=None), None, None) is False


class Base:
    method = "base"
    shadowed = "base"


class Derived(Base):
    shadowed = "derived"


class Slotted:
    __slots__ = ("x",)

    def __init__(self):
        self.x = 1


def mro_lookup(cls, name):
    return next((k.__dict__[name] for k in cls.__mro__ if name in k.__dict__), None)


@pytest.mark.parametrize(
    "cls, name",
    [
        (Derived, "method"),
        (Derived, "shadowed"),
        (Derived, "missing"),
        (Derived, "__init__"),
        (int, "__add__"),
    ],
)
def test_type_lookup_follows_the_mro(cls, name):
    assert probe.type_lookup(cls, name) is mro_lookup(cls, name)


def test_type_lookup_sees_a_changed_class():
    class A:
        m = "old"

    class B(A):
        pass

    assert probe.type_lookup(B, "m") == "old"
    A.m = "new"
    assert probe.type_lookup(B, "m") == "new"
    B.m = "own"
    assert probe.type_lookup(B, "m") == "own"
    del A.m, B.m
    assert probe.type_lookup(B, "m") is None


def test_type_lookup_treats_a_failed_comparison_as_not_found():
    # As the host's own look-up does: the error is dropped, the walk ends.
    cls = type("C", (Base,), {EvilKey("method"): "shadow"})
    assert probe.type_lookup(cls, "method") is None
    assert probe.type_lookup(cls, "shadowed") == "base"


def test_type_lookup_survives_a_comparison_that_replaces_the_mro():
    class Other:
        method = "other"

    class Rebase(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            cls.__bases__ = (Other,)  # frees the MRO the walk is reading
            return False

    deep = Derived
    for n in range(24):  # an MRO too long for the host to keep its tuple for re-use once freed
        deep = type(f"D{n}", (deep,), {})
    cls = type("C", (deep,), {Rebase("method"): 1})
    assert probe.type_lookup(cls, "method") == "base"  # the walk keeps the MRO it began with
    assert probe.type_lookup(cls, "method") == "other"


class Pair(tuple):
    pass


class Count(int):
    pass


@pytest.mark.parametrize("make", [Derived, lambda: Pair((1, 2)), lambda: Count(7)],
                         ids=["plain", "tuple-subclass", "int-subclass"])
def test_instance_dict_item_wherever_the_dict_lives(make):
    obj = make()
    assert probe.instance_dict_item(obj, "x") is None
    obj.x = HELD
    assert probe.instance_dict_item(obj, "x") is HELD


def test_instance_dict_item():
    obj = Derived()
    assert probe.instance_dict_item(obj, "x") is None  # no entries yet
    obj.x = HELD
    assert probe.instance_dict_item(obj, "x") is HELD
    assert probe.instance_dict_item(obj, "method") is None  # the class's, not the instance's
    del obj.x
    assert probe.instance_dict_item(obj, "x") is None
    assert probe.instance_dict_item(Slotted(), "x") is None  # no dict at all
    assert probe.instance_dict_item(7, "real") is None
