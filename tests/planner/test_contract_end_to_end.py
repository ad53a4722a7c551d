"""The projection on internal plans that build_tolvane made from the sample metadata."""

from __future__ import annotations

import json
import shlex

import pytest
from contract_fixtures import CONTRACT_KEYS, EXECUTION_REF_FIXED, MODEL_VIEW_FIXED
from core_sample import compact_size, sample_adapter

from tarvok.query.services.planner import tolvane as tv


def plan_and_project(query, **kw):
    plan = tv.build_tolvane(sample_adapter(), query, **kw)
    return plan, tv.build_model_contract(plan, query)


def test_named_dataset_planned_with_template_and_default_filters():
    plan, contract = plan_and_project("查看本月销售日报的销售额和店铺")
    assert list(contract) == CONTRACT_KEYS
    assert contract["status"] == "planned"
    view, ref = contract["model_view"], contract["execution_ref"]
    assert list(view) == MODEL_VIEW_FIXED + ["time_scope_zh", "time_resolution_zh", "default_filters_zh"]
    assert (view["dataset_name_zh"], view["dimensions"], view["metrics"]) == ("销售日报", ["店铺"], ["销售额"])
    assert list(ref) == EXECUTION_REF_FIXED + [
        "date_fields",
        "filter_components",
        "filter_value_match_policy",
        "time_scope",
        "query_template",
        "query_template_fill_rules_zh",
        "default_filters",
    ]
    template = ref["query_template"]
    assert template["tableId"] == ref["table_id"] == plan["selected_dataset_guidance"]["dataset"]["table_id"]
    assert [row["value"] for row in template["filters"]] == [ref["time_scope"]["start"], ref["time_scope"]["end"]]
    assert [c["field_name"] for c in ref["filter_components"]] == ["platform_name", "dept_name"]
    assert contract["answer_contract"]["required_disclosures_zh"][-1].startswith("本次查询已自动应用数据集默认条件：")
    assert compact_size(contract) <= tv.MAX_OUTPUT_BYTES


def test_platform_enumeration_pending_carries_the_manual_command():
    plan, contract = plan_and_project("亚马逊平台近7天的销售额")
    assert plan["next_action"] == "query_platform_permission_enum"
    ref = contract["execution_ref"]
    table_id = plan["requested_platform_scope"]["component_lookup"]["component_table_id"]
    assert ref["platform_component_table_id"] == table_id
    words = shlex.split(ref["platform_enum_command"])
    assert words[:5] == ["tarvok", "query", "simple", "--table-id", str(table_id)]
    assert json.loads(words[6])["dimensions"] == [{"field": "platform_name", "alias": "platform_name"}]
    assert "query_template" not in ref
    assert contract["status"] == "planned"
    assert contract["model_view"]["platform_filter_state"] == "requires_permission_enum"
    assert contract["answer_contract"]["required_disclosures_zh"][0] == "正式查询前需要按当前账号权限枚举确认平台筛选值。"


def test_recommended_dataset_mark_lands_in_the_plans_own_selection():
    plan, contract = plan_and_project("亚马逊平台近7天的销售额")
    recommendation = plan["selection"]["default_dataset_recommendation"]
    assert (recommendation["confirmation_required"], recommendation["auto_selected"]) == (False, True)
    card = contract["model_view"]["default_dataset_recommendation_zh"]
    assert (card["confirmation_required"], card["auto_selected"]) == (False, True)


@pytest.mark.parametrize(
    "values, state, has_template",
    [
        (["Amazon SC", "Amazon VC"], "resolved", True),
        (["Walmart"], "blocked", False),
    ],
)
def test_platform_values_passed_back(values, state, has_template):
    _, contract = plan_and_project("亚马逊平台近7天的销售额", authorized_platform_values=values)
    assert contract["model_view"]["platform_filter_state"] == state
    assert ("query_template" in contract["execution_ref"]) is has_template
    assert "platform_enum_command" not in contract["execution_ref"]


def test_unsupported_platform_is_blocked():
    _, contract = plan_and_project("沃尔玛平台近7天销售额")
    assert contract["status"] == "blocked"
    assert contract["model_view"]["platform_filter_state"] == "blocked"
    assert "需要说明当前查询被阻断的原因。" in contract["answer_contract"]["required_disclosures_zh"]


def test_model_output_path_on_missing_metadata():
    contract = tv.build_model_tolvane(tv.MetadataAdapter({"datasets": [], "fields": []}), "查看本月销售额")
    assert contract["status"] == "blocked"
    assert list(contract["model_view"]) == MODEL_VIEW_FIXED + ["recovery_command", "recovery_hint_zh", "recovery_state"]
    assert contract["model_view"]["recovery_command"] == tv.METADATA_UPGRADE_COMMAND
    assert list(contract["execution_ref"]) == EXECUTION_REF_FIXED


@pytest.mark.parametrize("query", ["查看本月各店铺的销售额", "看看数据", "按日期看广告花费", "查看九部本月的销售额"])
def test_model_output_path_contracts_are_complete(query):
    contract = tv.build_model_tolvane(sample_adapter(), query)
    # A planned contract may carry what plan_integrity.attach adds after these.
    assert list(contract)[:9] == CONTRACT_KEYS
    assert list(contract["model_view"])[:8] == MODEL_VIEW_FIXED
    assert list(contract["execution_ref"])[:8] == EXECUTION_REF_FIXED
    assert contract["status"] in {"planned", "clarify_required", "blocked"}
    assert compact_size(contract) <= tv.MAX_OUTPUT_BYTES
