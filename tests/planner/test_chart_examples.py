"""Chart route: reference extraction, action words and the planned contract, case by case."""

from __future__ import annotations

import pytest

from tarvok.query.services.planner import tolvane as tv

UUID = "123e4567-e89b-12d3-a456-426614174000"


@pytest.mark.parametrize(
    "query, expected",
    [
        (UUID, []),
        ("CHART " + UUID, [UUID]),
        ("ｃｈａｒｔ " + UUID, [UUID]),
        ("图表" + UUID, [UUID]),
        # The keyword is tried first; without it the whole word is the reference.
        ("chart uuidabcdef", ["abcdef"]),
        ("chart idabcd", ["idabcd"]),
        ("chart idabc", []),
        ("chart ＝ ＡＢＣＤＥＦ", ["ABCDEF"]),
        ("chart 编号为 abc123 的数据", ["abc123"]),
        ("chart report data", ["report"]),
        # A hex letter right before the UUID hides it from the UUID pattern.
        ("chart a" + UUID, ["a" + UUID]),
        ("chart x" + UUID, ["x" + UUID, UUID]),
        ("图表 " + UUID + " 和 " + UUID.upper(), [UUID, UUID.upper()]),
    ],
)
def test_extracted_references(query, expected):
    assert tv._extract_chart_uuids(query) == expected


@pytest.mark.parametrize(
    "query, action",
    [
        ("chart-doc 生成sql 执行", "document"),
        ("ＡＰＩ文档", "document"),
        ("DRY-RUN 数据", "dry_run"),
        ("dry run", "dry_run"),
        ("仅生成SQL", "dry_run"),
        ("只看结构 然后执行", "structure"),
        ("获取结构", "structure"),
        ("保存结果", "run"),
        ("落盘", "run"),
        ("看看这个", "structure"),
    ],
)
def test_action_words(query, action):
    assert tv._chart_action(query) == action


@pytest.mark.parametrize(
    "query, command, disclosure, run, dry_run",
    [
        ("导出数据", "tarvok query chart --uuid X --run --pretty", "本次执行图表保存的全部查询，并合并返回结果。", True, False),
        ("生成sql", "tarvok query chart --uuid X --dry-run --pretty", "本次只生成图表查询 SQL，不执行数据查询。", False, True),
        ("chart-doc", "tarvok query chart-doc --uuid X --pretty", "本次生成图表查询 API 调用文档，不执行数据查询。", False, False),
        ("", "tarvok query chart --uuid X --pretty", "本次只获取图表保存的查询结构，不执行数据查询。", False, False),
    ],
)
def test_planned_contract_per_action(query, command, disclosure, run, dry_run):
    contract = tv._build_chart_query_contract(query, ("X",))
    assert list(contract) == [
        "contract", "query_mode", "data_state", "metadata_source", "metadata_version",
        "status", "model_view", "answer_contract", "execution_ref",
    ]
    assert [contract[k] for k in ("contract", "query_mode", "data_state", "metadata_source", "metadata_version", "status")] == [
        "tolvane_model_contract_v2", "chart_uuid", "not_required", "", "", "planned",
    ]
    assert contract["model_view"] == {
        "dataset_name_zh": "图表保存查询",
        "dimensions": [],
        "metrics": [],
        "platform_semantic_members": [],
        "platform_filter_state": "not_requested",
        "clarification_reason_codes": [],
        "clarification_messages_zh": [],
        "next_action": "run_chart_query",
    }
    answer = contract["answer_contract"]
    assert list(answer) == ["required_disclosures_zh", "forbidden_outputs_zh", "technical_identifiers_user_visible", "user_visible_language"]
    assert answer["required_disclosures_zh"] == [
        disclosure,
        "图表包含多条查询时必须遍历全部查询，并按 _query_index 区分来源。",
        "查询范围受当前认证账号权限约束。",
    ]
    assert answer["forbidden_outputs_zh"] == [
        "不得把图表 UUID 查询改写为普通数据集查询。",
        "不得只读取第一条查询后把局部结果表述为完整图表结果。",
        "不得在本地累加明细行替代服务端返回的小计或总计。",
    ]
    ref = contract["execution_ref"]
    assert list(ref.items()) == [
        ("user_visible", False),
        ("chart_uuid", "X"),
        ("chart_action", tv._chart_action(query)),
        ("query_command", command),
        ("run", run),
        ("dry_run", dry_run),
    ]


@pytest.mark.parametrize("uuids", [[], ["A", "B"], ("A", "B", "C")])
def test_any_count_but_one_asks_which(uuids):
    contract = tv._build_chart_query_contract("导出数据", uuids)
    assert contract["status"] == "clarify_required"
    view = contract["model_view"]
    assert list(view)[-3:] == ["clarification_reason_codes", "clarification_messages_zh", "next_action"]
    assert view["clarification_reason_codes"] == ["chart_uuid_identity"]
    assert view["clarification_messages_zh"] == ["检测到多个图表 UUID，需要确认本次只查询其中一个。"]
    assert view["next_action"] == "clarify_chart_uuid"
    assert contract["answer_contract"]["required_disclosures_zh"] == ["需要说明检测到多个图表 UUID。"]
    assert contract["answer_contract"]["forbidden_outputs_zh"] == ["不得静默选择其中一个图表 UUID 执行。"]
    assert contract["execution_ref"] == {"user_visible": False, "chart_uuid_candidates": list(uuids)}
