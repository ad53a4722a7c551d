"""build_model_contract: the projection of an internal plan into the contract."""

from __future__ import annotations

import copy

import pytest
from contract_fixtures import (
    CONTRACT_KEYS,
    EXECUTION_REF_FIXED,
    MODEL_VIEW_FIXED,
    amazon_scope,
    field,
    guidance,
    internal_plan,
    refresh_plan,
    selection,
    time_scope,  # noqa: F401  (fixture)
    window,
)

from tarvok.query.services.planner import tolvane as tv

DEFAULT_NOTE = "。注意：未识别到明确时间表述，这是默认口径，必须向用户披露并确认"
FILL_RULES_START = "模板已预填授权字段与时间窗"
DATASET_PENDING = "确认是否使用推荐的即时综合数据集"
WINDOW_PENDING = "确认是否采用默认近30天时间范围"
FIELDS_PENDING = "确认是否采用系统推荐的维度和指标"


def store_and_sales(**kw):
    return guidance([field("d_store", "店铺", "scored")], [field("m_sales", "销售额", "scored")], **kw)


class TestRefreshPlan:
    def test_projection(self, time_scope):
        plan = refresh_plan()
        contract = tv.build_model_contract(plan)
        assert list(contract) == CONTRACT_KEYS
        assert contract["contract"] == "tolvane_model_contract_v2"
        assert contract["query_mode"] == "dataset_query"
        assert (contract["data_state"], contract["metadata_source"], contract["metadata_version"]) == ("missing", "", "")
        assert contract["status"] == "blocked"
        view = contract["model_view"]
        assert list(view) == MODEL_VIEW_FIXED + ["recovery_command", "recovery_hint_zh", "recovery_state"]
        assert view == {
            "dataset_name_zh": "",
            "dimensions": [],
            "metrics": [],
            "platform_semantic_members": [],
            "platform_filter_state": "unknown",
            "clarification_reason_codes": [],
            "clarification_messages_zh": [],
            "next_action": "refresh_authorized_metadata",
            "recovery_command": plan["recovery_command"],
            "recovery_hint_zh": plan["recovery_hint_zh"],
            "recovery_state": "refresh_failed",
        }
        ref = contract["execution_ref"]
        assert list(ref) == EXECUTION_REF_FIXED
        assert ref == {
            "user_visible": False,
            "dataset_alias": None,
            "table_id": None,
            "platform_component_alias": None,
            "platform_component_table_id": None,
            "resolved_platform_values": [],
            "dimensions": [],
            "metrics": [],
        }
        assert contract["answer_contract"]["required_disclosures_zh"] == ["需要说明当前查询被阻断的原因。"]
        assert time_scope.calls == []

    def test_recovery_keys_need_a_command(self, time_scope):
        plan = refresh_plan()
        plan["recovery_command"] = ""
        view = tv.build_model_contract(plan)["model_view"]
        assert list(view) == MODEL_VIEW_FIXED

    def test_recovery_state_needs_to_be_truthy(self, time_scope):
        plan = refresh_plan()
        plan["recovery_state"] = ""
        del plan["recovery_hint_zh"]
        view = tv.build_model_contract(plan)["model_view"]
        assert (view["recovery_hint_zh"], "recovery_state" in view) == ("", False)


class TestPlannedContract:
    def test_complete_contract(self, time_scope):
        time_scope.result = window()
        guide = store_and_sales(date_fields=[{"field_name": "stat_date", "verbose_name": "统计日期"}, {"field_name": "pay_date"}])
        plan = internal_plan(guide=guide)
        contract = tv.build_model_contract(plan, "按店铺看本月销售额")
        assert time_scope.calls == ["按店铺看本月销售额"]
        assert contract["status"] == "planned"
        assert (contract["data_state"], contract["metadata_source"]) == ("ready", "backend_query_metadata")
        view = contract["model_view"]
        assert list(view) == MODEL_VIEW_FIXED + ["time_scope_zh", "time_resolution_zh"]
        assert view["dataset_name_zh"] == "销售日报"
        assert (view["dimensions"], view["metrics"]) == (["店铺"], ["销售额"])
        assert view["platform_filter_state"] == "not_requested"
        assert view["next_action"] == "construct_query"
        assert view["time_scope_zh"] == "本月：2026-12-01 ~ 2026-12-16（Asia/Shanghai）"
        assert view["time_resolution_zh"] == (
            "时间由 Python 按 Asia/Shanghai 当前日期 2026-12-16 计算；用户未明确年份时以 2026 "
            "年为相对时间基准，跨年窗口按真实日历处理，禁止自行推算或改写。"
        )
        ref = contract["execution_ref"]
        assert list(ref) == EXECUTION_REF_FIXED + ["date_fields", "time_scope", "query_template", "query_template_fill_rules_zh"]
        assert (ref["dataset_alias"], ref["table_id"]) == ("sales_daily", 101)
        assert ref["date_fields"] == [
            {"field_name": "stat_date", "label_zh": "统计日期"},
            {"field_name": "pay_date", "label_zh": ""},
        ]
        assert ref["time_scope"] == {
            "start": "2026-12-01",
            "end": "2026-12-16",
            "is_default": False,
            "reference_date": "2026-12-16",
            "reference_year": 2026,
            "resolution_source": "explicit_phrase",
            "year_source": "reference_date",
            "comparison_type": None,
            "comparison_start": None,
            "comparison_end": None,
        }
        assert [list(d) for d in ref["date_fields"]] == [["field_name", "label_zh"]] * 2
        assert list(ref["time_scope"]) == [
            "start",
            "end",
            "is_default",
            "reference_date",
            "reference_year",
            "resolution_source",
            "year_source",
            "comparison_type",
            "comparison_start",
            "comparison_end",
        ]
        assert ref["query_template"] == {
            "tableId": 101,
            "dimensions": [{"field": "d_store", "alias": "d_store"}],
            "metrics": [{"field": "m_sales", "alias": "m_sales", "aggregation": "SUM"}],
            "filters": [
                {"field": "stat_date", "operator": ">=", "value": "2026-12-01"},
                {"field": "stat_date", "operator": "<=", "value": "2026-12-16"},
            ],
            "orderBy": None,
            "limit": None,
        }
        assert ref["query_template_fill_rules_zh"].startswith(FILL_RULES_START)
        assert '"desc":true/false' in ref["query_template_fill_rules_zh"]
        assert contract["answer_contract"]["required_disclosures_zh"] == []

    def test_comparison_without_type(self, time_scope):
        time_scope.result = window(comparison={"label_zh": "上月同期", "start": "2026-11-01", "end": "2026-11-16"})
        contract = tv.build_model_contract(internal_plan(guide=store_and_sales()), "店铺销售额")
        assert contract["model_view"]["time_scope_zh"] == (
            "本月：2026-12-01 ~ 2026-12-16（Asia/Shanghai）；对比期 上月同期：2026-11-01 ~ 2026-11-16"
        )
        scope = contract["execution_ref"]["time_scope"]
        assert (scope["comparison_type"], scope["comparison_start"], scope["comparison_end"]) == (
            None,
            "2026-11-01",
            "2026-11-16",
        )

    def test_result_shares_nothing_mutable_with_module_tables(self, time_scope):
        guide = store_and_sales(filter_fields=[{"field_name": "dept_name", "component_status": "component_available", "component_dataset_alias": "dept_enum", "component_table_id": 9}])
        contract = tv.build_model_contract(internal_plan(guide=guide), "店铺销售额")
        before = copy.deepcopy(tv.FILTER_VALUE_MATCH_POLICY)
        ref = contract["execution_ref"]
        assert list(ref) == EXECUTION_REF_FIXED + [
            "filter_components",
            "filter_value_match_policy",
            "query_template",
            "query_template_fill_rules_zh",
        ]
        policy = ref["filter_value_match_policy"]
        assert policy == before and list(policy) == list(before)
        policy["normalizations"].append("x")
        policy["strategy"] = "y"
        contract["answer_contract"]["forbidden_outputs_zh"].clear()
        assert tv.FILTER_VALUE_MATCH_POLICY == before
        assert len(tv.FORBIDDEN_OUTPUT_MESSAGES) == 5

    def test_no_components_no_policy(self, time_scope):
        ref = tv.build_model_contract(internal_plan(guide=store_and_sales()), "店铺销售额")["execution_ref"]
        assert "filter_components" not in ref and "filter_value_match_policy" not in ref


def ambiguous_stores():
    return [field("d_store_a", "店铺", "scored"), field("d_store_b", "店铺", "scored")]


def recommendation(**kw):
    return {"dataset_alias": "sales_daily", **kw}


def override_case(
    *, dims=(), mets=(), next_action="construct_query", missing=None, rec=None, win=None, gstatus="ready",
    query="按日期看店铺销售额",
):
    plan = internal_plan(
        selection(missing=missing, recommendation=rec),
        guidance(dims, mets, status=gstatus),
        next_action=next_action,
    )
    return plan, win, query


NAMED = dict(dims=[field("d_store", "店铺", "scored")])
TWO_FIELDS = dict(dims=[field("d_day", "日期")], mets=[field("m_sales", "销售额")])

OVERRIDES = [
    # id, case, want status, want reasons, want next action, template exists, pending
    (
        "plain",
        override_case(**NAMED, win=window()),
        "planned",
        [],
        "construct_query",
        True,
        None,
    ),
    (
        "ambiguous_on_blocked_plan",
        override_case(dims=ambiguous_stores(), next_action="block_platform_filter_missing_component", missing=["field_identity"]),
        "clarify_required",
        ["field_identity"],
        "ask_user_for_field_clarification",
        False,
        None,
    ),
    (
        "ambiguous_and_dataset_confirmation",
        override_case(dims=ambiguous_stores(), rec=recommendation(confirmation_required=True), missing=["grain"]),
        "clarify_required",
        ["grain", "field_identity", "default_dataset_confirmation"],
        "ask_user_for_default_dataset_confirmation",
        False,
        [DATASET_PENDING],
    ),
    (
        "recommended_dataset_accepted",
        override_case(**NAMED, rec=recommendation(confirmation_required=True), win=window()),
        "planned",
        [],
        "construct_query",
        True,
        None,
    ),
    (
        "recommended_dataset_not_ready",
        override_case(**NAMED, rec=recommendation(confirmation_required=True), gstatus="permission_enum_only"),
        "clarify_required",
        ["default_dataset_confirmation"],
        "ask_user_for_default_dataset_confirmation",
        False,
        [DATASET_PENDING],
    ),
    (
        "recommendation_without_confirmation_flag",
        override_case(rec=recommendation(), win=window(), gstatus="permission_enum_only"),
        "planned",
        [],
        "construct_query",
        True,
        None,
    ),
    (
        "default_window",
        override_case(**TWO_FIELDS, win=window(is_default=True)),
        "clarify_required",
        ["time_scope_confirmation"],
        "ask_user_for_query_scope_confirmation",
        False,
        [WINDOW_PENDING],
    ),
    (
        "default_window_twice_reported",
        override_case(**TWO_FIELDS, missing=["time_scope_confirmation"], win=window(is_default=True)),
        "clarify_required",
        ["time_scope_confirmation", "time_scope_confirmation"],
        "ask_user_for_query_scope_confirmation",
        False,
        [WINDOW_PENDING],
    ),
    (
        "default_window_and_recommended_fields",
        override_case(dims=[field("d0", "日期")], mets=[field("m0", "销售额")], win=window(is_default=True), query="看看"),
        "clarify_required",
        ["time_scope_confirmation"],
        "ask_user_for_query_scope_confirmation",
        False,
        [WINDOW_PENDING],
    ),
    (
        "recommended_fields",
        override_case(dims=[field("d0", "日期")], mets=[field("m0", "销售额")], win=window(), query="看看"),
        "clarify_required",
        ["recommended_fields_confirmation"],
        "ask_user_for_query_scope_confirmation",
        False,
        [FIELDS_PENDING],
    ),
    (
        "default_window_while_enumeration_pending",
        override_case(**TWO_FIELDS, next_action="query_platform_permission_enum", win=window(is_default=True)),
        "planned",
        [],
        "query_platform_permission_enum",
        False,
        None,
    ),
    (
        "guidance_needs_fields",
        override_case(**NAMED, gstatus="clarify_required", next_action="ask_user_for_field_clarification", missing=["dataset_constraints"]),
        "clarify_required",
        ["dataset_constraints"],
        "ask_user_for_field_clarification",
        False,
        None,
    ),
]


@pytest.mark.parametrize(
    "case, status, reasons, next_action, has_template, pending",
    [row[1:] for row in OVERRIDES],
    ids=[row[0] for row in OVERRIDES],
)
def test_status_overrides(time_scope, case, status, reasons, next_action, has_template, pending):
    plan, win, query = case
    time_scope.result = win
    contract = tv.build_model_contract(copy.deepcopy(plan), query)
    view = contract["model_view"]
    assert contract["status"] == status
    assert view["clarification_reason_codes"] == reasons
    assert view["next_action"] == next_action
    assert ("query_template" in contract["execution_ref"]) is has_template
    assert view.get("pending_confirmations_zh") == pending
    assert len(view["clarification_messages_zh"]) == len(reasons)


def test_ambiguous_named_fields_leave_view_and_execution_lists(time_scope):
    plan = internal_plan(
        selection(), guidance(ambiguous_stores() + [field("d_day", "日期")], [field("m_sales", "销售额")]),
        next_action="block_platform_filter_missing_component",
    )
    contract = tv.build_model_contract(plan, "按日期看店铺销售额")
    view, ref = contract["model_view"], contract["execution_ref"]
    assert view["ambiguous_field_labels_zh"] == ["店铺"]
    assert view["dimensions"] == ["日期"]
    assert [f["field_name"] for f in ref["dimensions"]] == ["d_day"]
    assert view["clarification_messages_zh"] == ["点名字段对应多个同名物理字段，当前中文标签无法唯一绑定。"]
    assert contract["answer_contract"]["required_disclosures_zh"] == []


def test_ambiguous_label_removes_every_width_and_case_form(time_scope):
    plan = internal_plan(selection(), guidance([field("a", "ＳＫＵ"), field("b", "sku"), field("c", "店铺")], [field("m", "销量")]))
    contract = tv.build_model_contract(plan, "sku 店铺 销量")
    view = contract["model_view"]
    assert view["dimensions"] == ["店铺"]
    assert view["ambiguous_field_labels_zh"] == ["ＳＫＵ"]
    assert [f["field_name"] for f in contract["execution_ref"]["dimensions"]] == ["c"]


def test_recommended_dataset_acceptance_marks_the_plan(time_scope):
    time_scope.result = window()
    rec = recommendation(confirmation_required=True)
    plan = internal_plan(selection(recommendation=rec), guidance([field("d_store", "店铺")]))
    contract = tv.build_model_contract(plan, "店铺")
    assert plan["selection"]["default_dataset_recommendation"] is rec
    assert list(rec) == ["dataset_alias", "confirmation_required", "auto_selected"]
    assert (rec["confirmation_required"], rec["auto_selected"]) == (False, True)
    card = contract["model_view"]["default_dataset_recommendation_zh"]
    assert list(card) == ["name_zh", "reason_zh", "confirmation_required", "auto_selected"]
    assert card == {
        "name_zh": "销售日报",
        "reason_zh": "未明确指定数据集，且该数据集在当前授权范围内并覆盖已明确的业务与字段。",
        "confirmation_required": False,
        "auto_selected": True,
    }


def test_recommendation_not_accepted_when_its_named_field_was_ambiguous(time_scope):
    rec = recommendation(confirmation_required=True)
    plan = internal_plan(selection(recommendation=rec), guidance(ambiguous_stores()))
    contract = tv.build_model_contract(plan, "店铺")
    assert rec == {"dataset_alias": "sales_daily", "confirmation_required": True}
    view = contract["model_view"]
    assert view["default_dataset_recommendation_zh"]["auto_selected"] is False
    assert view["default_dataset_recommendation_zh"]["confirmation_required"] is True
    keys = list(view)
    assert keys.index("default_dataset_recommendation_zh") < keys.index("ambiguous_field_labels_zh")
    assert keys.index("ambiguous_field_labels_zh") < keys.index("pending_confirmations_zh")
    assert "需要先确认满足本次业务范围和字段要求的数据集。" in contract["answer_contract"]["required_disclosures_zh"]


def test_recommendation_without_flag_shows_false_false(time_scope):
    plan = internal_plan(selection(recommendation={"x": 1}), guidance(status="permission_enum_only"))
    card = tv.build_model_contract(plan, "")["model_view"]["default_dataset_recommendation_zh"]
    assert (card["confirmation_required"], card["auto_selected"]) == (False, False)


def test_default_window_view_and_refs(time_scope):
    time_scope.result = window(is_default=True)
    plan = internal_plan(guide=guidance([field("d_day", "日期")], [field("m_sales", "销售额")]))
    contract = tv.build_model_contract(plan, "按日期看销售额")
    view = contract["model_view"]
    assert view["time_scope_zh"].endswith(DEFAULT_NOTE)
    assert view["time_scope_recovery_zh"].startswith("默认近30天窗口仅在用户原文完全未含时间表述时成立。")
    assert list(view)[8:] == ["pending_confirmations_zh", "time_scope_recovery_zh", "time_scope_zh", "time_resolution_zh"]
    assert contract["execution_ref"]["time_scope"]["is_default"] is True


def test_default_window_with_recommended_fields(time_scope):
    time_scope.result = window(is_default=True)
    dims = [field(f"d{i}", f"维度{i}") for i in range(4)]
    plan = internal_plan(guide=guidance(dims, [field("m0", "指标甲", is_formula=True, aggregation_policy="ratio")]))
    contract = tv.build_model_contract(plan, "随便看看")
    view, ref = contract["model_view"], contract["execution_ref"]
    assert view["recommended_dimensions"] == ["维度0", "维度1", "维度2"]
    assert view["recommended_metrics"] == ["指标甲"]
    assert (view["dimensions"], view["metrics"]) == ([], [])
    assert [f["field_name"] for f in ref["dimensions"]] == ["d0", "d1", "d2"]
    assert all(f["selection_source"] == "recommended" for f in ref["dimensions"] + ref["metrics"])
    assert list(ref["metrics"][0]) == ["field_name", "label_zh", "is_formula", "is_snapshot", "aggregation_policy", "selection_source"]


def test_named_field_sharing_a_recommended_name_is_marked_too(time_scope, monkeypatch):
    named = field("m_sales", "销售额")
    recommended = dict(named, selection_source="recommended")
    monkeypatch.setattr(tv, "_selected_fields", lambda g, q, l: ([], [named], [], [recommended]))
    ref = tv.build_model_contract(internal_plan(guide=guidance()), "销售额")["execution_ref"]
    assert ref["metrics"] == [
        {"field_name": "m_sales", "label_zh": "销售额", "is_formula": False, "is_snapshot": False, "selection_source": "recommended"}
    ]


def test_recommended_mark_needs_the_same_field_name_value(time_scope):
    # Execution references hold the text of the field name; a recommended field
    # whose name is a number is therefore not marked.
    plan = internal_plan(selection(), guidance([{"field_name": 5, "verbose_name": "维"}, field("d2", "维2")]))
    ref = tv.build_model_contract(plan, "")["execution_ref"]
    assert ref["dimensions"] == [
        {"field_name": "5", "label_zh": "维", "is_formula": False, "is_snapshot": False},
        {"field_name": "d2", "label_zh": "维2", "is_formula": False, "is_snapshot": False, "selection_source": "recommended"},
    ]


def odd_window(comparison):
    return {
        "label_zh": None, "start": 1, "end": 2, "timezone": None, "is_default": 0,
        "reference_date": None, "reference_year": None, "resolution_source": "x", "year_source": "y",
        "comparison": comparison,
    }


def test_window_texts_use_the_text_of_each_value(time_scope):
    time_scope.result = odd_window({"label_zh": 3, "start": 4, "end": 5, "type": "yoy"})
    contract = tv.build_model_contract(internal_plan(selection(), guidance([field("d", "店铺")])), "店铺")
    view = contract["model_view"]
    assert view["time_scope_zh"] == "None：1 ~ 2（None）；对比期 3：4 ~ 5"
    assert view["time_resolution_zh"] == (
        "时间由 Python 按 None 当前日期 None 计算；用户未明确年份时以 None 年为相对时间基准，"
        "跨年窗口按真实日历处理，禁止自行推算或改写。"
    )
    assert "time_scope_recovery_zh" not in view
    assert list(contract["execution_ref"]["time_scope"].items()) == [
        ("start", 1), ("end", 2), ("is_default", 0), ("reference_date", None), ("reference_year", None),
        ("resolution_source", "x"), ("year_source", "y"),
        ("comparison_type", "yoy"), ("comparison_start", 4), ("comparison_end", 5),
    ]


@pytest.mark.parametrize(
    "missing, codes, messages",
    [
        (["", None, 0, 5, "unknown_code", "grain", "grain"], ["5", "unknown_code", "grain", "grain"],
         ["需要补充查询条件。", "需要补充查询条件。", "需要先确认查询粒度。", "需要先确认查询粒度。"]),
        ([], [], []),
    ],
)
def test_reason_codes_and_messages(time_scope, missing, codes, messages):
    plan = internal_plan(selection(missing=missing), store_and_sales(), next_action="ask_user_for_clarification")
    view = tv.build_model_contract(plan, "店铺销售额")["model_view"]
    assert (view["clarification_reason_codes"], view["clarification_messages_zh"]) == (codes, messages)


class TestPlatform:
    def test_enumeration_required(self, time_scope):
        plan = internal_plan(guide=store_and_sales(), scope=amazon_scope("required"), next_action="query_platform_permission_enum")
        contract = tv.build_model_contract(plan, "亚马逊店铺销售额")
        view, ref = contract["model_view"], contract["execution_ref"]
        assert contract["status"] == "planned"
        assert view["platform_semantic_members"] == ["亚马逊SC", "亚马逊VC"]
        assert view["platform_filter_state"] == "requires_permission_enum"
        assert view["platform_scope_disclosures_zh"] == ["用户未指定亚马逊SC或亚马逊VC，本次默认按亚马逊SC + 亚马逊VC处理。"]
        assert ref["platform_semantic_keys"] == ["amazon_sc", "amazon_vc"]
        assert (ref["platform_component_alias"], ref["platform_component_table_id"]) == ("platform_enum", 77)
        assert ref["platform_enum_command"] == tv._platform_enum_command(77)
        assert ref["platform_enum_return_hint_zh"].startswith("执行上述命令后，把返回的每个 platform_name 值")
        assert list(ref)[8:] == ["platform_semantic_keys", "platform_enum_command", "platform_enum_return_hint_zh"]
        assert "query_template" not in ref
        assert contract["answer_contract"]["required_disclosures_zh"] == [
            "正式查询前需要按当前账号权限枚举确认平台筛选值。",
            "用户未指定亚马逊SC或亚马逊VC，本次默认按亚马逊SC + 亚马逊VC处理。",
        ]

    def test_enumeration_required_without_table_id(self, time_scope):
        scope = amazon_scope("required")
        del scope["component_lookup"]["component_table_id"]
        ref = tv.build_model_contract(internal_plan(guide=store_and_sales(), scope=scope), "亚马逊")["execution_ref"]
        assert ref["platform_component_table_id"] is None
        assert "platform_enum_command" not in ref and "platform_enum_return_hint_zh" not in ref

    def test_partially_resolved(self, time_scope):
        scope = amazon_scope("resolved", resolved=["amazon_sc"], missing=["amazon_vc"], values=["Amazon SC"])
        contract = tv.build_model_contract(internal_plan(guide=store_and_sales(), scope=scope), "亚马逊店铺销售额")
        view, ref = contract["model_view"], contract["execution_ref"]
        assert view["platform_filter_state"] == "resolved"
        assert view["platform_effective_members"] == ["亚马逊SC"]
        assert view["platform_scope_disclosures_zh"] == [
            "用户未指定亚马逊SC或亚马逊VC，本次默认按亚马逊SC + 亚马逊VC处理。",
            "当前账号实际可用范围为亚马逊SC，未枚举到亚马逊VC；本次直接查询可用部分，不把结果表述为完整亚马逊范围。",
        ]
        assert ref["resolved_platform_values"] == ["Amazon SC"]
        assert ref["resolved_platform_values"] is scope["enum_resolution"]["resolved_filter_values"]
        assert contract["answer_contract"]["required_disclosures_zh"] == view["platform_scope_disclosures_zh"]
        assert "query_template" in ref

    def test_disclosures_already_required_are_not_repeated(self, time_scope, monkeypatch):
        blocked = "需要说明当前查询被阻断的原因。"
        monkeypatch.setattr(tv, "_platform_scope_disclosures", lambda p: [blocked, "新披露", "新披露"])
        plan = internal_plan(guide=store_and_sales(), next_action="block_platform_scope_unsupported")
        contract = tv.build_model_contract(plan, "")
        assert contract["answer_contract"]["required_disclosures_zh"] == [blocked, "新披露"]
        assert contract["model_view"]["platform_scope_disclosures_zh"] == [blocked, "新披露", "新披露"]


class TestClarificationAids:
    NAMES = {"sales_daily": "销售日报", "ads": "广告报表"}
    SUMMARIES = {"sales_daily": "2 个维度、3 个指标；代表字段：店铺、销售额"}
    LABELS = {"dimensions": [field("d_store", "店铺")], "metrics": [field("m_sales", "销售额"), field("m_ad", "广告销售额")]}

    def plan(self, next_action):
        sel = selection(
            status="clarify_required" if next_action.startswith("ask") else "candidate_ready",
            missing=["dataset_selection"] if next_action.startswith("ask") else [],
            candidates=[{"dataset_alias": "sales_daily", "reasons": ["domain:sales"]}, {"dataset_alias": "ads"}],
        )
        return internal_plan(sel, store_and_sales(unknown=["销售额度", "", 7]), next_action=next_action)

    def test_clarification_carries_cards_and_suggestions(self, time_scope):
        contract = tv.build_model_contract(
            self.plan("ask_user_for_clarification"), "店铺销售额度", self.LABELS, self.NAMES, self.SUMMARIES
        )
        view = contract["model_view"]
        assert view["dataset_candidates_zh"] == [
            {"name_zh": "销售日报", "reason_zh": "业务域相关", "summary_zh": self.SUMMARIES["sales_daily"]},
            {"name_zh": "广告报表", "reason_zh": "语义相关"},
        ]
        assert view["unknown_requested_fields"] == ["销售额度", "", "7"]
        assert view["field_suggestions_zh"] == [
            {"requested": "销售额度", "candidates_zh": ["广告销售额", "销售额"]},
            {"requested": "7", "candidates_zh": []},
        ]
        assert list(view)[-3:] == ["dataset_candidates_zh", "unknown_requested_fields", "field_suggestions_zh"]

    def test_planned_contract_builds_no_aids(self, time_scope, monkeypatch):
        def fail(*args):
            raise AssertionError("not to be called")

        monkeypatch.setattr(tv, "_field_suggestions", fail)
        monkeypatch.setattr(tv, "_candidate_cards_zh", fail)
        view = tv.build_model_contract(self.plan("construct_query"), "店铺销售额", self.LABELS, self.NAMES)["model_view"]
        assert "unknown_requested_fields" not in view and "dataset_candidates_zh" not in view

    def test_maps_default_to_empty(self, time_scope):
        view = tv.build_model_contract(self.plan("ask_user_for_clarification"), "店铺")["model_view"]
        assert "dataset_candidates_zh" not in view
        assert view["field_suggestions_zh"][0] == {"requested": "销售额度", "candidates_zh": []}


def test_default_filters_close_both_halves(time_scope):
    guide = store_and_sales(
        default_filters=[
            {"field_name": "dept", "verbose_name": "部门", "filter_config": {"enum_value": ["A", "B"]}},
            {"field_name": "site", "filter_config": {"value": "US", "operator": "notEquals", "type": "optional"}},
        ]
    )
    contract = tv.build_model_contract(internal_plan(guide=guide), "店铺销售额")
    view, ref = contract["model_view"], contract["execution_ref"]
    assert list(view)[-1] == "default_filters_zh" and list(ref)[-1] == "default_filters"
    assert view["default_filters_zh"] == ["部门 等于 A、B（强制）", "site 不等于 US（可选）"]
    assert [r["values"] for r in ref["default_filters"]] == [["A", "B"], ["US"]]
    assert ref["query_template"]["filters"] == []
    assert contract["answer_contract"]["required_disclosures_zh"][-1] == (
        "本次查询已自动应用数据集默认条件：部门 等于 A、B（强制）；site 不等于 US（可选）"
    )


class TestArguments:
    @pytest.mark.parametrize(
        "args, kwargs",
        [
            ((None,), {}),
            ((type("Plan", (dict,), {})(),), {}),
            (({},), {"query": b"x"}),
            (({},), {"authorized_field_labels": []}),
            (({},), {"dataset_names_zh": [("a", "b")]}),
            (({},), {"dataset_summaries_zh": "x"}),
            (({}, "q", None, None, None, None), {}),
        ],
    )
    def test_type_errors(self, time_scope, args, kwargs):
        with pytest.raises(TypeError):
            tv.build_model_contract(*args, **kwargs)

    def test_positional_and_keyword_forms_agree(self, time_scope):
        plan = internal_plan(guide=store_and_sales())
        labels = {"dimensions": [], "metrics": []}
        a = tv.build_model_contract(copy.deepcopy(plan), "店铺", labels, {}, {})
        b = tv.build_model_contract(
            internal=copy.deepcopy(plan), query="店铺", authorized_field_labels=labels, dataset_names_zh={}, dataset_summaries_zh={}
        )
        assert a == b

    def test_empty_plan(self, time_scope):
        contract = tv.build_model_contract({})
        assert contract["status"] == "blocked" and contract["data_state"] == "missing"
        assert contract["model_view"]["next_action"] == ""


class TestMalformedPlans:
    def test_date_field_without_name(self, time_scope):
        guide = store_and_sales(date_fields=[{"verbose_name": "日期"}])
        with pytest.raises(KeyError):
            tv.build_model_contract(internal_plan(guide=guide), "店铺")

    def test_acceptance_mark_survives_a_later_failure(self, time_scope):
        broken = window()
        del broken["label_zh"]
        time_scope.result = broken
        rec = recommendation(confirmation_required=True)
        plan = internal_plan(selection(recommendation=rec), guidance([field("d_store", "店铺")]))
        with pytest.raises(KeyError):
            tv.build_model_contract(plan, "店铺")
        assert rec["auto_selected"] is True

    @pytest.mark.parametrize("missing_key", ["year_source", "timezone", "label_zh"])
    def test_window_without_a_required_key_fails(self, time_scope, missing_key):
        window = odd_window(None)
        del window[missing_key]
        time_scope.result = window
        with pytest.raises(KeyError):
            tv.build_model_contract(internal_plan(selection(), guidance()), "x")

    @pytest.mark.parametrize(
        "mutate",
        [
            lambda p: p["selection"].__setitem__("missing_information", None),
            lambda p: p["requested_platform_scope"].__setitem__("semantic_members", None),
        ],
    )
    def test_present_none_lists(self, time_scope, mutate):
        plan = internal_plan(guide=store_and_sales())
        mutate(plan)
        with pytest.raises(TypeError):
            tv.build_model_contract(plan, "店铺")


def test_the_plan_is_only_read_when_nothing_is_accepted(time_scope):
    time_scope.result = window(is_default=True, comparison={"label_zh": "上月", "start": "a", "end": "b"})
    guide = guidance(
        [field("d0", "日期"), field("d1", "店铺")],
        [field("m0", "销售额", is_formula=True, aggregation_policy={"k": []})],
        date_fields=[{"field_name": "stat_date"}],
        unknown=["销量"],
        filter_fields=[{"field_name": "dept_name", "component_status": "component_available", "component_dataset_alias": "x"}],
        default_filters=[{"field_name": "dept", "filter_config": {"enum_value": ["A"]}}],
    )
    plan = internal_plan(
        selection(recommendation=recommendation(confirmation_required=True), missing=["grain"]),
        guide,
        scope=amazon_scope("resolved", resolved=["amazon_sc"], missing=["amazon_vc"], values=["SC"]),
    )
    before = copy.deepcopy(plan)
    contract = tv.build_model_contract(plan, "随便看看", {"dimensions": [field("d9", "店铺")], "metrics": []})
    assert contract["status"] == "clarify_required"
    assert plan == before
    # Recommended fields are marked on the contract's own copies.
    assert all("selection_source" not in f for f in guide["field_guidance"]["dimensions"])
    assert contract["execution_ref"]["dimensions"][0]["selection_source"] == "recommended"
