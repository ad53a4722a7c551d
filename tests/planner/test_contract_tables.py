"""The projection's module tables: their order, and that calls read them live."""

from __future__ import annotations

import pytest
from contract_fixtures import guidance, internal_plan, selection, time_scope  # noqa: F401

from tarvok.query.services.planner import tolvane as tv


def test_table_orders():
    assert list(tv.CLARIFICATION_MESSAGES) == [
        "dataset_constraints",
        "query",
        "business_scope",
        "dataset_selection",
        "business_dataset",
        "dataset_not_available_in_current_scope",
        "incompatible_scope",
        "dataset_identity",
        "platform_scope",
        "ad_type",
        "grain",
        "field_identity",
        "time_scope_confirmation",
        "recommended_fields_confirmation",
        "default_dataset_confirmation",
    ]
    assert list(tv.DISCLOSURE_MESSAGES) == [
        "permission_enum_required",
        "dataset_confirmation_required",
        "field_confirmation_required",
        "blocked_reason_required",
    ]
    assert tv.PLATFORM_MEMBER_LABELS == {"amazon_sc": "亚马逊SC", "amazon_vc": "亚马逊VC"}
    assert [prefix for prefix, _ in tv.CANDIDATE_REASON_LABELS] == [
        "default_instant_comprehensive",
        "explicit_alias",
        "explicit_name",
        "explicit_chinese_description",
        "domain:",
        "filter:",
    ]
    assert list(tv._FILTER_OPERATOR_ZH) == ["equals", "notEquals", "gt", "gte", "lt", "lte", "isEmpty", "isNotEmpty"]
    assert (tv.MAX_RECOMMENDED_FIELDS, tv.MAX_CANDIDATE_CARDS, tv.MAX_FILTER_COMPONENTS) == (3, 3, 6)
    assert list(tv.FILTER_VALUE_MATCH_POLICY) == [
        "strategy",
        "normalizations",
        "exact_match_is_exclusive",
        "exact_match_confirmation_required",
        "substring_match_allowed",
        "no_exact_match_action",
        "rule_zh",
    ]
    assert tv.FILTER_VALUE_MATCH_POLICY["normalizations"] == [
        "NFKC",
        "trim",
        "casefold",
        "department_arabic_chinese_numeral_equivalence",
    ]


def test_messages_are_looked_up_when_called(time_scope, monkeypatch):
    monkeypatch.setitem(tv.CLARIFICATION_MESSAGES, "grain", "粒度？")
    monkeypatch.setitem(tv.PLATFORM_MEMBER_LABELS, "amazon_sc", "SC")
    plan = internal_plan(selection(missing=["grain"]), guidance(), next_action="ask_user_for_clarification")
    plan["requested_platform_scope"]["semantic_members"] = ["amazon_sc"]
    view = tv.build_model_contract(plan, "")["model_view"]
    assert view["clarification_messages_zh"] == ["粒度？"]
    assert view["platform_semantic_members"] == ["SC"]


@pytest.mark.parametrize("name", ["_normalize", "_deduplicate"])
def test_core_helpers_are_called_through_the_module(monkeypatch, name):
    calls = []
    real = getattr(tv, name)

    def spy(value):
        calls.append(value)
        return real(value)

    monkeypatch.setattr(tv, name, spy)
    tv._field_names([{"verbose_name": "店铺"}])
    tv._bigrams("店铺")
    assert calls
