"""Model contract details case by case: texts built from non-string values,
clarification aids, recommendation marks and disclosures."""

from __future__ import annotations

import pytest
from contract_fixtures import (
    amazon_scope,
    field,
    guidance,
    internal_plan,
    selection,
    time_scope,  # noqa: F401  (fixture)
)

from tarvok.query.services.planner import tolvane as tv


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


@pytest.mark.parametrize("missing_key", ["year_source", "timezone", "label_zh"])
def test_window_without_a_required_key_fails(time_scope, missing_key):
    window = odd_window(None)
    del window[missing_key]
    time_scope.result = window
    with pytest.raises(KeyError):
        tv.build_model_contract(internal_plan(selection(), guidance()), "x")


def test_default_window_confirmation_is_appended_even_when_present(time_scope):
    window = odd_window(None)
    window["is_default"] = True
    time_scope.result = window
    plan = internal_plan(selection(missing=["time_scope_confirmation"]), guidance([field("d", "店铺")]))
    view = tv.build_model_contract(plan, "店铺")["model_view"]
    assert view["clarification_reason_codes"] == ["time_scope_confirmation", "time_scope_confirmation"]
    assert list(view)[8:] == ["pending_confirmations_zh", "time_scope_recovery_zh", "time_scope_zh", "time_resolution_zh"]


def test_recommended_mark_needs_the_same_field_name_value(time_scope):
    # Execution references hold the text of the field name; a recommended field
    # whose name is a number is therefore not marked.
    plan = internal_plan(selection(), guidance([{"field_name": 5, "verbose_name": "维"}, field("d2", "维2")]))
    ref = tv.build_model_contract(plan, "")["execution_ref"]
    assert ref["dimensions"] == [
        {"field_name": "5", "label_zh": "维", "is_formula": False, "is_snapshot": False},
        {"field_name": "d2", "label_zh": "维2", "is_formula": False, "is_snapshot": False, "selection_source": "recommended"},
    ]


def test_ambiguous_label_removes_every_width_and_case_form(time_scope):
    plan = internal_plan(selection(), guidance([field("a", "ＳＫＵ"), field("b", "sku"), field("c", "店铺")], [field("m", "销量")]))
    contract = tv.build_model_contract(plan, "sku 店铺 销量")
    view = contract["model_view"]
    assert view["dimensions"] == ["店铺"]
    assert view["ambiguous_field_labels_zh"] == ["ＳＫＵ"]
    assert [f["field_name"] for f in contract["execution_ref"]["dimensions"]] == ["c"]


def test_partial_platform_scope_disclosures_follow_the_answer_contract(time_scope):
    scope = amazon_scope(status="resolved", resolved=["amazon_sc"], missing=["amazon_vc"], values=["Amazon SC"])
    contract = tv.build_model_contract(internal_plan(selection(), guidance([field("d", "店铺")]), scope), "店铺")
    expected = [
        "用户未指定亚马逊SC或亚马逊VC，本次默认按亚马逊SC + 亚马逊VC处理。",
        "当前账号实际可用范围为亚马逊SC，未枚举到亚马逊VC；本次直接查询可用部分，不把结果表述为完整亚马逊范围。",
    ]
    assert contract["model_view"]["platform_effective_members"] == ["亚马逊SC"]
    assert contract["model_view"]["platform_scope_disclosures_zh"] == expected
    assert contract["answer_contract"]["required_disclosures_zh"] == expected


@pytest.mark.parametrize(
    "slots",
    [[["amazon"]], ["amazon", {}]],
)
def test_unhashable_requested_slot_is_a_type_error(slots):
    with pytest.raises(TypeError):
        tv._platform_scope_disclosures({"requested_slots": slots})


@pytest.mark.parametrize(
    "requested, labels, expected",
    [
        ("ab", ["abd", "ab", "Zab", "aab"], ["Zab", "aab", "ab"]),
        ("销售额", ["销售额", "额度", "广告销售额"], ["广告销售额", "销售额"]),
        ("ＡＢ", ["ab"], ["ab"]),
        ("q", ["q", "qq"], ["q"]),
    ],
)
def test_field_suggestion_ranking(requested, labels, expected):
    labels_map = {"dimensions": [{"verbose_name": label} for label in labels]}
    assert tv._field_suggestions([requested], labels_map) == [{"requested": requested, "candidates_zh": expected}]


def test_field_suggestion_texts_of_numbers():
    labels_map = {"metrics": [{"verbose_name": 5}, {"verbose_name": "5"}]}
    assert tv._field_suggestions([5], labels_map) == [{"requested": "5", "candidates_zh": ["5"]}]


def test_candidate_card_alias_is_read_as_text():
    cards = tv._candidate_cards_zh(
        {"dataset_candidates": [{"dataset_alias": 5}, {"dataset_alias": None}, {}]},
        {"5": "五", "None": "空", "": "无"},
        {"5": "s"},
    )
    assert cards == [
        {"name_zh": "五", "reason_zh": "语义相关", "summary_zh": "s"},
        {"name_zh": "空", "reason_zh": "语义相关"},
        {"name_zh": "无", "reason_zh": "语义相关"},
    ]


@pytest.mark.parametrize(
    "reasons, phrase",
    [
        (["zz", 5, "explicit_aliasX"], "技术标识精确命中"),
        (iter(["filter:x", "default_instant_comprehensive"]), "筛选条件相关"),
        ("domain:", "语义相关"),
        (["explicit_chinese_description_x"], "中文名称命中"),
    ],
)
def test_reason_phrase(reasons, phrase):
    assert tv._reason_zh(reasons) == phrase
