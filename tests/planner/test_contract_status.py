"""Plan status, platform filter state, answer contract and platform disclosures."""

from __future__ import annotations

import pytest
from contract_fixtures import amazon_scope, guidance, internal_plan, no_platform_scope, refresh_plan, selection

from tarvok.query.services.planner import tolvane as tv

DEFAULT_SCOPE = "用户未指定亚马逊SC或亚马逊VC，本次默认按亚马逊SC + 亚马逊VC处理。"
FORBIDDEN = [
    "不得向用户展示英文数据集标识或内部技术标识。",
    "不得把内部技术标识作为业务判断理由。",
    "未完成当前账号权限枚举校验时，不得声称正式平台筛选范围已确定。",
    "筛选组件存在唯一精确或规范化等值命中时，不得把仅因名称包含该文本的其他枚举成员一并查询。",
    "不得自行心算、猜测或替换相对时间及年份；只能使用规划器由 Python 生成的绝对日期窗口。",
]


def ready(next_action="construct_query", planner_status="candidate_ready", guidance_status="ready"):
    return internal_plan(
        selection(status=planner_status), guidance(status=guidance_status), next_action=next_action
    )


def without_next_action():
    plan = ready()
    del plan["next_action"]
    return plan


@pytest.mark.parametrize(
    "plan, want",
    [
        (refresh_plan(), "blocked"),
        ({"next_action": "construct_query"}, "blocked"),
        (ready(planner_status="clarify_required"), "clarify_required"),
        # Clarification tests come before the block tests.
        (ready("block_platform_scope_unsupported", guidance_status="clarify_required"), "clarify_required"),
        (ready("ask_user_for_clarification"), "clarify_required"),
        (ready("block_platform_filter_missing_component"), "blocked"),
        (ready("refresh_authorized_metadata"), "blocked"),
        (ready("construct_query"), "planned"),
        (ready("query_platform_permission_enum"), "planned"),
        (ready("permission_enum_lookup_only"), "planned"),
        (without_next_action(), "planned"),
        ({"data_state": "ready", "selection": None, "selected_dataset_guidance": {}}, "planned"),
    ],
)
def test_status(plan, want):
    assert tv._status(plan) == want


def test_status_rejects_a_record_that_is_not_a_plain_dict():
    with pytest.raises(TypeError):
        tv._status(type("Plan", (dict,), {})(ready()))


@pytest.mark.parametrize(
    "scope, data_ready, want",
    [
        (amazon_scope("required"), False, "unknown"),
        (no_platform_scope(), True, "not_requested"),
        ({}, True, "not_requested"),
        (amazon_scope("required"), True, "requires_permission_enum"),
        (amazon_scope("resolved"), True, "resolved"),
        (amazon_scope("not_applicable"), True, "blocked"),
        (amazon_scope("ambiguous"), True, "blocked"),
        (amazon_scope("no_authorized_overlap"), True, "blocked"),
        ({"requires_permission_enum_validation": True}, True, "blocked"),
        (amazon_scope("required"), 0, "unknown"),
    ],
)
def test_platform_filter_state(scope, data_ready, want):
    assert tv._platform_filter_state(scope, data_ready=data_ready) == want


def test_platform_filter_state_data_ready_is_keyword_only_and_defaults_true():
    assert tv._platform_filter_state(amazon_scope("required")) == "requires_permission_enum"
    with pytest.raises(TypeError):
        tv._platform_filter_state(amazon_scope("required"), False)


class TestAnswerContract:
    @pytest.mark.parametrize(
        "status, reasons, state, guide, want",
        [
            (
                "blocked",
                [],
                "requires_permission_enum",
                {},
                ["正式查询前需要按当前账号权限枚举确认平台筛选值。", "需要说明当前查询被阻断的原因。"],
            ),
            (
                "clarify_required",
                ["dataset_constraints", "default_dataset_confirmation"],
                "not_requested",
                {},
                ["需要先确认满足本次业务范围和字段要求的数据集。"],
            ),
            (
                "clarify_required",
                [],
                "resolved",
                {"guidance_status": "clarify_required"},
                ["需要先确认所需维度和指标。"],
            ),
            ("planned", ["grain"], "not_requested", {"guidance_status": "ready"}, []),
        ],
    )
    def test_disclosures(self, status, reasons, state, guide, want):
        answer = tv._answer_contract(status, reasons, state, guide)
        assert list(answer) == [
            "required_disclosures_zh",
            "forbidden_outputs_zh",
            "technical_identifiers_user_visible",
            "user_visible_language",
        ]
        assert answer["required_disclosures_zh"] == want
        assert answer["forbidden_outputs_zh"] == FORBIDDEN
        assert answer["technical_identifiers_user_visible"] is False
        assert answer["user_visible_language"] == "zh-CN"

    def test_lists_are_the_callers_own(self):
        answer = tv._answer_contract("blocked", [], "unknown", {})
        answer["forbidden_outputs_zh"].append("x")
        answer["required_disclosures_zh"].append("y")
        assert tv.FORBIDDEN_OUTPUT_MESSAGES == FORBIDDEN
        assert tv._answer_contract("blocked", [], "unknown", {})["required_disclosures_zh"] == [
            "需要说明当前查询被阻断的原因。"
        ]

    @pytest.mark.parametrize(
        "args",
        [
            (None, [], "unknown", {}),
            ("planned", ("a",), "unknown", {}),
            ("planned", [], None, {}),
            ("planned", [], "unknown", None),
        ],
    )
    def test_exact_types(self, args):
        with pytest.raises(TypeError):
            tv._answer_contract(*args)


PARTIAL = "当前账号实际可用范围为亚马逊SC，未枚举到亚马逊VC；本次直接查询可用部分，不把结果表述为完整亚马逊范围。"


@pytest.mark.parametrize(
    "scope, want",
    [
        (amazon_scope("required"), [DEFAULT_SCOPE]),
        (amazon_scope("resolved", resolved=["amazon_sc"], missing=[]), [DEFAULT_SCOPE]),
        (amazon_scope("resolved", resolved=["amazon_sc"], missing=["amazon_vc"]), [DEFAULT_SCOPE, PARTIAL]),
        (
            amazon_scope("resolved", resolved=["amazon_sc", "amazon_eu"], missing=["amazon_vc", 9]),
            [
                DEFAULT_SCOPE,
                "当前账号实际可用范围为亚马逊SC + amazon_eu，未枚举到亚马逊VC + 9；本次直接查询可用部分，"
                "不把结果表述为完整亚马逊范围。",
            ],
        ),
        ({**amazon_scope("resolved", resolved=["amazon_sc"]), "requested_slots": ["amazon_sc"]}, []),
        (no_platform_scope(), []),
        ({}, []),
    ],
)
def test_platform_scope_disclosures(scope, want):
    assert tv._platform_scope_disclosures(scope) == want


@pytest.mark.parametrize("slots", [[["amazon"]], ["amazon", {}]])
def test_platform_scope_disclosures_unhashable_slot(slots):
    with pytest.raises(TypeError):
        tv._platform_scope_disclosures({"requested_slots": slots})
