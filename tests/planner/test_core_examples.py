"""Planner core case by case: department values, next actions, readiness,
platform resolution and the enumeration gate."""

from __future__ import annotations

import pytest

from core_sample import sample_adapter
from tarvok.query.services.planner import tolvane as tv


@pytest.mark.parametrize(
    "value, expected",
    [
        ("九九部", "九九部"),
        ("〇部", "0部"),
        ("百部", "百部"),
        ("十部", "10部"),
        ("项目十二部", "项目12部"),
        ("项目 九 部", "项目9部"),
        ("Ｂ９部", "b9部"),
        ("九部门", "九部门"),
    ],
)
def test_department_value_normalisation(value, expected):
    assert tv._normalize_department_value(value) == expected


@pytest.mark.parametrize(
    "query, expected",
    [
        ("３部的销售", "３部"),
        ("分析季度的数据", ""),
        ("分析年的数据", ""),
        ("查询近30日的情况", ""),
        ("查看泽兰科体系外的情况", "泽兰科体系外"),
        ("部门=ab-1 的销售", "ab-1"),
        ("部门a", ""),
    ],
)
def test_department_extraction(query, expected):
    assert tv._extract_requested_department_value(query) == expected


def test_component_enumeration_items_as_text():
    calls = []

    def enum_fn(table_id, field_name, *, limit):
        calls.append((table_id, field_name, limit))
        return [" a ", "a", "", 7, None]

    assert tv._auto_enum_component_values(enum_fn, 5, "dept_name") == ["a", "7", "None"]
    assert calls == [(5, "dept_name", 500)]


SELECTION = {"planner_status": "candidate_ready"}
NEEDS_ENUM = {"requires_permission_enum_validation": True}


@pytest.mark.parametrize(
    "status, action",
    [
        ("required", "query_platform_permission_enum"),
        ("resolved", "construct_query"),
        ("no_authorized_overlap", "block_platform_scope_not_authorized"),
        ("ambiguous", "block_platform_enum_ambiguous"),
        (None, "block_platform_enum_ambiguous"),
        ("Resolved", "block_platform_enum_ambiguous"),
        ("resolved ", "block_platform_enum_ambiguous"),
    ],
)
def test_next_action_by_enum_status(status, action):
    scope = dict(NEEDS_ENUM, enum_resolution={"status": status}, component_lookup={"guidance_status": "ready"})
    assert tv._next_action(SELECTION, {"guidance_status": "ready"}, scope) == action


@pytest.mark.parametrize(
    "scope",
    [
        dict(NEEDS_ENUM, enum_resolution={"status": "required"}),
        dict(NEEDS_ENUM, enum_resolution={"status": "resolved"}, component_lookup={"guidance_status": "Ready"}),
    ],
)
def test_next_action_without_a_usable_component(scope):
    assert tv._next_action(SELECTION, {}, scope) == "block_platform_filter_missing_component"


def test_next_action_needs_the_validation_flag():
    with pytest.raises(KeyError):
        tv._next_action(SELECTION, {}, {})


class Rows:
    def __init__(self, datasets, fields):
        self.datasets, self.fields = datasets, fields

    def datasets_rows(self):
        return self.datasets

    def fields_rows(self):
        return self.fields


@pytest.mark.parametrize(
    "datasets, fields, ready",
    [([{"a": 1}], [{"b": 2}], True), ([], [{"b": 2}], False), ([{"a": 1}], [], False), ([{"a": 1}], None, False)],
)
def test_readiness_answers_are_booleans(datasets, fields, ready):
    adapter = Rows(datasets, fields)
    result = tv._ensure_ready_adapter(adapter, None)
    assert type(result) is tuple
    assert result[0] is adapter
    assert result[1] is ready and result[2] is False


PLATFORM_RULES = {
    "platform_scope": {
        "members": {"amazon": ["amazon_sc", "amazon_vc"]},
        "filter_values": {"amazon_sc": ["Amazon SC", "shared"], "amazon_vc": ["Amazon VC", "shared"]},
    }
}


def test_ambiguous_value_keeps_missing_members_of_the_others():
    resolution = tv._resolve_platform_enum(["amazon_sc", "amazon_vc"], ["Amazon VC", "SHARED"], PLATFORM_RULES)
    assert list(resolution.items()) == [
        ("status", "ambiguous"),
        ("resolved_filter_values", []),
        ("resolved_values_are_authorized", False),
        ("resolved_semantic_members", []),
        ("missing_semantic_members", ["amazon_sc"]),
        ("ambiguous_values", ["SHARED"]),
    ]


def test_values_resolve_across_width_and_report_as_written():
    values = [" ａｍａｚｏｎ\u3000sc ", "Amazon SC", "zzz", "amazon sc"]
    resolution = tv._resolve_platform_enum(["amazon_sc", "amazon_vc"], (v for v in values), PLATFORM_RULES)
    assert resolution["status"] == "resolved"
    assert resolution["resolved_filter_values"] == ["ａｍａｚｏｎ\u3000sc", "Amazon SC", "amazon sc"]
    assert resolution["resolved_semantic_members"] == ["amazon_sc"]
    assert resolution["missing_semantic_members"] == ["amazon_vc"]


class FalsyTrap:
    """Platform values whose truth must not be asked unless the gate gets that far."""

    def __bool__(self):
        raise ZeroDivisionError("truth asked")

    def __iter__(self):
        return iter(())


def test_enumeration_gate_asks_auto_enum_first():
    # No platform in the request, so the values are never resolved; with
    # auto_enum off the gate stops before their truth is asked.
    contract = tv.build_model_tolvane(sample_adapter(), "查询销售日报本月的销售额", (), FalsyTrap(), auto_enum=False)
    assert contract["query_mode"] == "dataset_query"
    with pytest.raises(ZeroDivisionError):
        tv.build_model_tolvane(sample_adapter(), "查询销售日报本月的销售额", (), FalsyTrap())
