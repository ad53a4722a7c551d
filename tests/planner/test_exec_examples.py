"""Execution-reference builders: the enumeration command as a shell reads it,
template rows and default filters, case by case."""

from __future__ import annotations

import json
import shlex

import pytest

from tarvok.query.services.planner import tolvane as tv

PAYLOAD_TAIL = '"dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}'


@pytest.mark.parametrize(
    "table_id, id_word",
    [
        (42, "42"),
        (0, "0"),
        ("a.b-c_d", "a.b-c_d"),
        ("a b", "'a b'"),
        ("x'y", "'x'\\''y'"),
        ("表1", "'表1'"),
        ("$(id)", "'$(id)'"),
        ("`id`", "'`id`'"),
        ("$HOME", "'$HOME'"),
        ("ab\n", "'ab\n'"),
    ],
)
def test_enumeration_command_words(table_id, id_word):
    command = tv._platform_enum_command(table_id)
    payload = json.dumps({"tableId": table_id}, ensure_ascii=False, separators=(",", ":"))[:-1] + "," + PAYLOAD_TAIL
    assert command.startswith("tarvok query simple --table-id " + id_word + " --json '")
    assert command.endswith("' --run --pretty")
    words = shlex.split(command)
    assert words[:4] == ["tarvok", "query", "simple", "--table-id"]
    assert words[4] == str(table_id)
    assert words[5] == "--json"
    assert words[6] == payload
    assert json.loads(words[6])["tableId"] == table_id
    assert words[7:] == ["--run", "--pretty"]


@pytest.mark.parametrize("table_id", [None, ""])
def test_no_command_without_a_table(table_id):
    assert tv._platform_enum_command(table_id) is None


def test_template_rows_and_aggregation():
    template = tv._build_query_template(
        5,
        [{"field_name": "d"}],
        [
            {"field_name": "m1", "is_formula": True},
            {"field_name": "m2", "is_snapshot": 1},
            {"field_name": "m3", "is_formula": False, "is_snapshot": 0},
            {"field_name": "m4"},
        ],
        [{"field_name": "dt"}, {"field_name": "other"}],
        {"start": "s", "end": "e", "comparison": {"start": "cs", "end": "ce"}},
    )
    assert list(template) == ["tableId", "dimensions", "metrics", "filters", "orderBy", "limit", "dataComparison"]
    assert template["metrics"] == [
        {"field": "m1", "alias": "m1"},
        {"field": "m2", "alias": "m2"},
        {"field": "m3", "alias": "m3", "aggregation": "SUM"},
        {"field": "m4", "alias": "m4", "aggregation": "SUM"},
    ]
    assert template["filters"] == [
        {"field": "dt", "operator": ">=", "value": "s"},
        {"field": "dt", "operator": "<=", "value": "e"},
    ]
    assert template["dataComparison"] == {"field": "dt", "startDate": "cs", "endDate": "ce"}


@pytest.mark.parametrize(
    "date_fields, scope",
    [
        ([{"field_name": ""}], {"start": "s", "end": "e", "comparison": {"start": "cs", "end": "ce"}}),
        ([{"field_name": "dt"}], {"start": None, "end": "e", "comparison": {"start": "cs", "end": "ce"}}),
        ([{"field_name": "dt"}], {}),
        ([], {"start": "s"}),
    ],
)
def test_no_date_rows_and_no_comparison(date_fields, scope):
    template = tv._build_query_template("t", [], [], date_fields, scope)
    assert template == {"tableId": "t", "dimensions": [], "metrics": [], "filters": [], "orderBy": None, "limit": None}


def test_window_start_without_end_is_a_key_error():
    with pytest.raises(KeyError):
        tv._build_query_template(1, [], [], [{"field_name": "dt"}], {"start": "s"})


def default_ref(config, **extra):
    record = {"field_name": "f", **extra}
    if config is not None:
        record["filter_config"] = config
    return tv._default_filters_ref({"default_filters": [record]})[0]


@pytest.mark.parametrize(
    "config, values",
    [
        ({"value": 0}, [0]),
        ({"value": False}, [False]),
        ({"enum_value": [], "value": ("a",)}, [("a",)]),
        ({"enum_value": "AB", "value": "Z"}, "AB"),
        ({"enum_value": None, "value": ["A"]}, ["A"]),
    ],
)
def test_default_filter_values(config, values):
    assert default_ref(config)["values"] == values


def test_present_none_keeps_none():
    ref = default_ref({"operator": None, "type": None, "filter_type": None, "filter_agg": None}, verbose_name=None)
    assert list(ref.items()) == [
        ("field_name", "f"),
        ("label_zh", None),
        ("operator", None),
        ("values", []),
        ("type", None),
        ("filter_type", None),
        ("filter_agg", None),
    ]


@pytest.mark.parametrize(
    "ref, line",
    [
        ({"field_name": "f", "label_zh": None, "operator": "isEmpty", "values": [1, None, ""], "type": "required"}, "f 为空 1、None、（强制）"),
        ({"field_name": "f", "label_zh": "", "operator": "lte", "values": [""], "type": "required"}, "f 小于等于 -（强制）"),
        ({"field_name": "f", "label_zh": "部门", "operator": None, "values": [], "type": None}, "部门 None -（可选）"),
        ({"field_name": "f", "label_zh": "部门", "operator": "notEquals", "values": ["A"], "type": "Required"}, "部门 不等于 A（可选）"),
    ],
)
def test_default_filter_lines(ref, line):
    assert tv._default_filters_zh([ref]) == [line]


def test_filter_component_values_pass_through():
    guidance = {
        "permission_scope": {
            "filter_fields": [
                {"component_status": "component_available", "component_dataset_alias": "a",
                 "field_name": None, "verbose_name": None, "component_table_id": None},
            ]
        }
    }
    assert tv._filter_components(guidance) == [
        {"field_name": None, "label_zh": None, "component_dataset_alias": "a", "component_table_id": None}
    ]
