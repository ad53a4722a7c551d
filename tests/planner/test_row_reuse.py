"""Field rows read again on every call: the dataset summaries and the
authorized labels of a call equal those made from a fresh copy of its rows,
whatever changed in the rows between two calls on one adapter or during a
call, a change made by code that reading a row runs included."""

from __future__ import annotations

import copy
import sys
import threading

import pytest
from core_sample import CountingAdapter

from tarvok.query.services.planner import tolvane as tv

DATASETS = [{"dataset_alias": "d1", "description": "数据一"}, {"dataset_alias": "d2", "dataset_name": "two"}]


def rows():
    return [
        {"dataset_alias": "d1", "field_name": "a", "verbose_name": "甲", "field_type": "dimension"},
        {"dataset_alias": "d1", "field_name": "b", "verbose_name": "乙", "field_type": "metric"},
        {"dataset_alias": "d2", "field_name": "c", "verbose_name": "丙", "field_type": "dimension"},
        {"dataset_alias": "d1", "field_name": "d", "verbose_name": "丁", "field_type": "dimension"},
        {"dataset_alias": "d2", "field_name": "e", "verbose_name": "戊"},
    ]


def plan_with(alias):
    guidance = {"guidance_status": "ready", "dataset": {"dataset_alias": alias}}
    return {"contract": "tolvane_contract_v1", "data_state": "ready", "selected_dataset_guidance": guidance,
            "next_action": "construct_query", "upgrade_performed_this_call": False}


@pytest.fixture
def maps_of(monkeypatch):
    """maps_of(field_rows) -> (summaries, authorized labels) of one call."""
    seen = {}

    def project(internal, **kwargs):
        seen.update(kwargs)
        return {"status": "clarify_required", "query_mode": "dataset_query"}

    monkeypatch.setattr(tv, "build_model_contract", project)
    monkeypatch.setattr(tv, "build_tolvane", lambda *a, **k: plan_with("d1"))

    def run(source):
        """`source`: an adapter, or field rows planned through a new one."""
        adapter = source if isinstance(source, CountingAdapter) else CountingAdapter(DATASETS, source)
        tv.build_model_tolvane(adapter, "q")
        return seen["dataset_summaries_zh"], seen["authorized_field_labels"]

    return run


class Label(str):
    pass


def set_label(rs):
    rs[1]["verbose_name"] = "新乙"


def replace_row(rs):
    rs[2] = dict(rs[2], verbose_name="新丙")


def same_content_new_row(rs):
    rs[0] = dict(rs[0])


def move_row(rs):
    rs.append(rs.pop(0))


def drop_row(rs):
    del rs[3]


def add_row(rs):
    rs.append({"dataset_alias": "d3", "verbose_name": "己", "field_type": "metric"})


def delete_key(rs):
    del rs[2]["field_type"]


def change_alias(rs):
    rs[3]["dataset_alias"] = "d2"


def subclass_label(rs):
    rs[4]["verbose_name"] = Label("庚")


def delete_and_restore(rs):
    value = rs[1].pop("verbose_name")
    rs[1]["verbose_name"] = value


@pytest.mark.parametrize("change", [
    set_label, replace_row, same_content_new_row, move_row, drop_row, add_row, delete_key, change_alias,
    subclass_label, delete_and_restore, lambda rs: None,
], ids=lambda f: f.__name__)
def test_rows_changed_between_calls(maps_of, change):
    adapter = CountingAdapter(DATASETS, rows())
    maps_of(adapter)
    change(adapter._fields)
    again = maps_of(adapter)
    assert again == maps_of(copy.deepcopy(adapter._fields))
    assert list(again[0]) == list(maps_of(copy.deepcopy(adapter._fields))[0])


def moved_by_its_own_key(field_rows, index, alias):
    """Gives row `index` a verbose_name key whose __eq__, the first time a
    look-up compares it, moves the row to dataset `alias`."""
    row = field_rows[index]
    moved = []

    class Key(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if not moved:
                moved.append(True)
                row["dataset_alias"] = alias
            return str.__eq__(self, other)

    row[Key("verbose_name")] = row.pop("verbose_name")


def as_plain(field_rows):
    return [{str.__str__(key): value for key, value in row.items()} for row in field_rows]


@pytest.mark.parametrize("index, alias", [(2, "d1"), (2, "d3"), (4, "d3"), (0, "d2")])
def test_row_changed_by_its_own_key_while_read(maps_of, index, alias):
    # The row's alias is read before its label, whose look-up moves the row:
    # the next call on the same adapter sees where the row is now.
    adapter = CountingAdapter(DATASETS, rows())
    moved_by_its_own_key(adapter._fields, index, alias)
    maps_of(adapter)
    assert adapter._fields[index]["dataset_alias"] == alias
    assert maps_of(adapter) == maps_of(as_plain(adapter._fields))


def test_rows_changed_while_the_labels_are_made(maps_of, monkeypatch):
    field_rows = rows()
    maps_of(field_rows)
    real = tv.dataset_guidance._compact_field

    def compact(row, *args):
        field_rows[2]["verbose_name"] = "运行中改"
        field_rows[4]["dataset_alias"] = "d3"
        return real(row, *args)

    monkeypatch.setattr(tv.dataset_guidance, "_compact_field", compact)
    summaries, labels = maps_of(field_rows)
    monkeypatch.setattr(tv.dataset_guidance, "_compact_field", real)
    assert summaries == maps_of(copy.deepcopy(field_rows))[0]
    assert "运行中改" in summaries["d2"]


def test_returned_summaries_are_the_callers_own(maps_of):
    field_rows = rows()
    first, _ = maps_of(field_rows)
    first["d1"] = "changed by the caller"
    second, _ = maps_of(field_rows)
    assert second["d1"] != "changed by the caller" and second is not first


def into_selected(rs):
    rs[2]["dataset_alias"] = "d1"


def out_of_selected(rs):
    rs[3]["dataset_alias"] = "d2"


def refilled_as_selected(rs):
    rs[4].clear()
    rs[4].update(dataset_alias="d1", field_name="e", verbose_name="戊", field_type="metric")


def selected_alias_subclass(rs):
    rs[2]["dataset_alias"] = Label("d1")


@pytest.mark.parametrize("change", [into_selected, out_of_selected, refilled_as_selected, selected_alias_subclass],
                         ids=lambda f: f.__name__)
def test_later_rows_changed_by_the_first_label(maps_of, monkeypatch, change):
    # Rows after the first selected one are read as they are when reached,
    # not as the previous call saw them.
    field_rows = rows()
    maps_of(field_rows)
    real = tv.dataset_guidance._compact_field

    def compact(row, *args):
        change(field_rows)
        return real(row, *args)

    monkeypatch.setattr(tv.dataset_guidance, "_compact_field", compact)
    _, labels = maps_of(field_rows)
    monkeypatch.setattr(tv.dataset_guidance, "_compact_field", real)
    assert labels == maps_of(copy.deepcopy(field_rows))[1]


def test_a_text_folded_beside_a_planning_call_is_not_held_after_its_call():
    # A planning call blocked on its adapter on one thread; another thread's
    # _normalize of a text of its own must let that text go when it returns.
    inside, release = threading.Event(), threading.Event()

    class BlockingAdapter:
        def datasets_rows(self):
            inside.set()
            release.wait(10)
            return []

        def fields_rows(self):
            return []

    planning = threading.Thread(target=lambda: tv.build_tolvane(BlockingAdapter(), "q"))
    planning.start()
    try:
        assert inside.wait(10)
        text = "".join(["Sales ", "x" * 100])
        before = sys.getrefcount(text)
        assert tv._normalize(text) == "sales " + "x" * 100
        assert sys.getrefcount(text) == before
    finally:
        release.set()
        planning.join(10)
