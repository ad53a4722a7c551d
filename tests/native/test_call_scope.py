"""The per-call state scope: the innermost scope's state is current on its
own thread only, and leaving a scope (by return or by error) restores the
one around it."""

from __future__ import annotations

import threading

import pytest

from tarvok import _native_probe as probe


def current():
    return probe.scope_current(1)


def test_nested_scopes_restore_the_one_around_them():
    seen = probe.run_in_scope(
        1, "outer", lambda: (current(), probe.run_in_scope(1, "inner", current), current())
    )
    assert seen == ("outer", "inner", "outer")
    assert current() is None


def fail():
    raise ZeroDivisionError


def test_a_scope_left_by_an_error_restores_the_one_around_it():
    def outer():
        with pytest.raises(ZeroDivisionError):
            probe.run_in_scope(1, "inner", fail)
        return current()

    assert probe.run_in_scope(1, "outer", outer) == "outer"
    with pytest.raises(ZeroDivisionError):
        probe.run_in_scope(1, "alone", fail)
    assert current() is None


def test_each_state_type_has_its_own_slot():
    assert probe.run_in_scope(1, "first", lambda: probe.scope_current(2)) is None

    def second_then_first():
        return probe.scope_current(1), probe.run_in_scope(1, "first", lambda: probe.scope_current(2))

    assert probe.run_in_scope(2, "second", second_then_first) == (None, "second")


def test_each_thread_sees_its_own_scope():
    inside = threading.Barrier(3, timeout=30)
    seen = {}

    def work(tag):
        def body():
            inside.wait()  # every scope is open
            seen[tag] = current()
            inside.wait()  # and each was read before any closes
            return current()

        seen[tag, "returned"] = probe.run_in_scope(1, tag, body)
        seen[tag, "after"] = current()

    threads = [threading.Thread(target=work, args=(tag,)) for tag in ("a", "b")]
    for t in threads:
        t.start()
    inside.wait()
    main_seen = current()
    inside.wait()
    for t in threads:
        t.join(timeout=30)
    assert main_seen is None
    assert seen == {
        "a": "a",
        "b": "b",
        ("a", "returned"): "a",
        ("b", "returned"): "b",
        ("a", "after"): None,
        ("b", "after"): None,
    }


def test_a_thread_started_inside_a_scope_starts_outside_any():
    seen = []

    def start_one():
        t = threading.Thread(target=lambda: seen.append(current()))
        t.start()
        t.join(timeout=30)
        return current()

    assert probe.run_in_scope(1, "outer", start_one) == "outer"
    assert seen == [None]
