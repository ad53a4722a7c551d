"""The chart-UUID route."""

from __future__ import annotations

import pytest

from core_sample import CountingAdapter, compact_size
from tarvok.query.services.planner import tolvane as tv

U1 = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"
U2 = "6F9619FF-8B86-D011-B42D-00C04FC964FF"

CONTRACT_KEYS = ["contract", "query_mode", "data_state", "metadata_source", "metadata_version", "status",
                 "model_view", "answer_contract", "execution_ref"]
VIEW_KEYS = ["dataset_name_zh", "dimensions", "metrics", "platform_semantic_members", "platform_filter_state",
             "clarification_reason_codes", "clarification_messages_zh", "next_action"]
ANSWER_KEYS = ["required_disclosures_zh", "forbidden_outputs_zh", "technical_identifiers_user_visible",
               "user_visible_language"]


def test_pattern_flags():
    assert tv.CHART_REFERENCE_PATTERN.flags & tv.re.IGNORECASE
    assert not tv.STANDARD_UUID_PATTERN.flags & tv.re.IGNORECASE
    assert tv.STANDARD_UUID_PATTERN.pattern.startswith("(?<![0-9A-Fa-f])")


class TestExtract:
    @pytest.mark.parametrize("query, expected", [
        (f"查询 {U1} 的销售额", []),                               # a UUID alone is no chart request
        (f"图表 {U1}", [U1]),                                      # both patterns find it, kept once
        (f"看看图表{U1}的数据", [U1]),
        (f"CHART {U1}", [U1]),
        (f"\uff23\uff28\uff21\uff32\uff34 {U1}", [U1]),            # full-width chart
        (f"图表UUID：{U1}", [U1]),
        (f"Chart ID = abc123XYZ", ["abc123XYZ"]),
        ("图表编号为 a1b2c3", ["a1b2c3"]),
        ("图表 abc12", []),                                        # fewer than six characters
        ("chart dashboard 的数据", ["dashboard"]),                 # an English word is taken too
        ("chart idabcdefg", ["abcdefg"]),                          # id prefix taken as the keyword
        ("chart idabcd", ["idabcd"]),                              # the rest would be too short
        ("chart uuidabcdef", ["abcdef"]),                          # uuid prefix taken as the keyword
        ("chart idabc", []),                                       # too short with or without the keyword
        ("chart \uff1d \uff21\uff22\uff23\uff24\uff25\uff26", ["ABCDEF"]),  # full-width "=" and letters
        ("chart 编号为 abc123 的数据", ["abc123"]),
        ("图表 " + "a" * 140, ["a" * 128]),
        (f"图表 {U1} 和图表 {U2}", [U1, U2]),
        (f"图表 {U1} 与 {U1.upper()}", [U1, U1.upper()]),
        (f"图表 x{U1}", ["x" + U1, U1]),                           # "x" is no hex digit
        (f"chart a{U1}", ["a" + U1]),                              # a hex letter hides it from the UUID pattern
        ("图表的数据", []),
    ])
    def test_cases(self, query, expected):
        assert tv._extract_chart_uuids(query) == expected

    def test_uuid_inside_longer_hex_is_not_standard(self):
        # Only the reference pattern can take it: after 图表 the run starts at "g".
        assert tv._extract_chart_uuids(f"图表 的 a{U1}0 ") == []

    @pytest.mark.parametrize("query", [None, b"chart", type("S", (str,), {})("chart 123456")])
    def test_query_must_be_a_string(self, query):
        with pytest.raises(TypeError):
            tv._extract_chart_uuids(query)


class TestAction:
    @pytest.mark.parametrize("query, action", [
        ("chart-doc 导出数据 执行", "document"),
        ("chart-doc 生成sql 执行", "document"),                   # before the SQL words too
        ("生成图表的API文档", "document"),
        ("\uff21\uff30\uff29文档", "document"),                      # full-width API
        ("调用文档", "document"),
        ("dry-run 一下", "dry_run"),
        ("Dry Run", "dry_run"),
        ("DRY-RUN 数据", "dry_run"),
        ("只生成SQL", "dry_run"),
        ("查询结构 并执行", "structure"),
        ("不执行", "structure"),
        ("只看结构 然后执行", "structure"),
        ("获取结构", "structure"),
        ("导出数据", "run"),
        ("把结果保存", "run"),
        ("落盘", "run"),
        ("看看这个图表", "structure"),
    ])
    def test_first_rule_wins(self, query, action):
        assert tv._chart_action(query) == action


class TestContract:
    @pytest.mark.parametrize("query, action, command, run, dry_run", [
        (f"图表 {U1} 导出数据", "run", f"tarvok query chart --uuid {U1} --run --pretty", True, False),
        (f"图表 {U1} 生成SQL", "dry_run", f"tarvok query chart --uuid {U1} --dry-run --pretty", False, True),
        (f"图表 {U1} 调用文档", "document", f"tarvok query chart-doc --uuid {U1} --pretty", False, False),
        (f"图表 {U1}", "structure", f"tarvok query chart --uuid {U1} --pretty", False, False),
        ("", "structure", f"tarvok query chart --uuid {U1} --pretty", False, False),
    ])
    def test_one_uuid_is_planned(self, query, action, command, run, dry_run):
        contract = tv._build_chart_query_contract(query, [U1])
        assert list(contract) == CONTRACT_KEYS
        assert contract["contract"] == "tolvane_model_contract_v2"
        assert (contract["query_mode"], contract["data_state"], contract["metadata_source"],
                contract["metadata_version"], contract["status"]) == ("chart_uuid", "not_required", "", "", "planned")
        view = contract["model_view"]
        assert list(view) == VIEW_KEYS
        assert view == {"dataset_name_zh": "图表保存查询", "dimensions": [], "metrics": [],
                        "platform_semantic_members": [], "platform_filter_state": "not_requested",
                        "clarification_reason_codes": [], "clarification_messages_zh": [],
                        "next_action": "run_chart_query"}
        ref = contract["execution_ref"]
        assert list(ref) == ["user_visible", "chart_uuid", "chart_action", "query_command", "run", "dry_run"]
        assert ref == {"user_visible": False, "chart_uuid": U1, "chart_action": action, "query_command": command,
                       "run": run, "dry_run": dry_run}
        answer = contract["answer_contract"]
        assert list(answer) == ANSWER_KEYS
        disclosure = {"run": "本次执行图表保存的全部查询，并合并返回结果。",
                      "dry_run": "本次只生成图表查询 SQL，不执行数据查询。",
                      "document": "本次生成图表查询 API 调用文档，不执行数据查询。",
                      "structure": "本次只获取图表保存的查询结构，不执行数据查询。"}[action]
        assert answer["required_disclosures_zh"] == [
            disclosure, "图表包含多条查询时必须遍历全部查询，并按 _query_index 区分来源。", "查询范围受当前认证账号权限约束。"]
        assert answer["forbidden_outputs_zh"] == [
            "不得把图表 UUID 查询改写为普通数据集查询。", "不得只读取第一条查询后把局部结果表述为完整图表结果。",
            "不得在本地累加明细行替代服务端返回的小计或总计。"]
        assert answer["technical_identifiers_user_visible"] is False
        assert answer["user_visible_language"] == "zh-CN"

    @pytest.mark.parametrize("uuids", [[U1, U2], [], (U1, U2, "abcdef")])
    def test_other_counts_ask_which_chart(self, monkeypatch, uuids):
        monkeypatch.setattr(tv, "_chart_action", lambda q: pytest.fail("no action for several charts"))
        contract = tv._build_chart_query_contract("图表 导出数据", uuids)
        assert list(contract) == CONTRACT_KEYS and contract["status"] == "clarify_required"
        view = contract["model_view"]
        assert list(view) == VIEW_KEYS
        assert view["clarification_reason_codes"] == ["chart_uuid_identity"]
        assert view["clarification_messages_zh"] == ["检测到多个图表 UUID，需要确认本次只查询其中一个。"]
        assert view["next_action"] == "clarify_chart_uuid"
        assert contract["execution_ref"] == {"user_visible": False, "chart_uuid_candidates": list(uuids)}
        assert contract["execution_ref"]["chart_uuid_candidates"] is not uuids
        assert contract["answer_contract"]["required_disclosures_zh"] == ["需要说明检测到多个图表 UUID。"]
        assert contract["answer_contract"]["forbidden_outputs_zh"] == ["不得静默选择其中一个图表 UUID 执行。"]

    def test_uuid_kept_as_extracted(self):
        contract = tv._build_chart_query_contract(f"图表 {U2}", [U2])
        assert U2 in contract["execution_ref"]["query_command"]
        assert tv._build_chart_query_contract(f"图表 {U2}", (U2,)) == contract

    def test_fresh_records_each_call(self):
        first = tv._build_chart_query_contract("图表", [U1])
        second = tv._build_chart_query_contract("图表", [U1])
        first["model_view"]["dimensions"].append("x")
        assert second["model_view"]["dimensions"] == []


class TestModelRoute:
    def test_chart_request_skips_metadata_and_callbacks(self):
        adapter = CountingAdapter()
        calls = []
        contract = tv.build_model_tolvane(adapter, f"导出图表 {U1} 的数据", refresh_fn=lambda: calls.append("r"),
                                          enum_fn=lambda *a, **k: calls.append("e"))
        assert contract["status"] == "planned" and contract["execution_ref"]["run"] is True
        assert not adapter.touched() and not calls
        assert "plan_integrity" not in contract

    def test_several_uuids(self):
        contract = tv.build_model_tolvane(CountingAdapter(), f"图表 {U1} {U2}")
        assert contract["model_view"]["next_action"] == "clarify_chart_uuid"
        assert "query_command" not in contract["execution_ref"]

    def test_size_guard_applies(self, monkeypatch):
        query = f"图表 {U1} 导出数据"
        size = compact_size(tv._build_chart_query_contract(query, [U1]))
        monkeypatch.setattr(tv, "MAX_OUTPUT_BYTES", size)
        tv.build_model_tolvane(CountingAdapter(), query)
        monkeypatch.setattr(tv, "MAX_OUTPUT_BYTES", size - 1)
        with pytest.raises(RuntimeError, match="^tolvane_output_too_large$"):
            tv.build_model_tolvane(CountingAdapter(), query)

    def test_route_functions_looked_up_at_call_time(self, monkeypatch):
        monkeypatch.setattr(tv, "_extract_chart_uuids", lambda q: ["fixed-id"])
        contract = tv.build_model_tolvane(CountingAdapter(), "没有图表的请求")
        assert contract["execution_ref"]["chart_uuid"] == "fixed-id"

    def test_build_tolvane_has_no_chart_route(self):
        plan = tv.build_tolvane(CountingAdapter(), f"图表 {U1}")
        assert plan["next_action"] == "refresh_authorized_metadata"


@pytest.mark.parametrize("name, pattern, expected", [
    # A pattern with two groups still gives group(1) (findall would give tuples).
    ("CHART_REFERENCE_PATTERN", r"(图)(表)", ["图"]),
    # The whole match, not the group findall would give.
    ("STANDARD_UUID_PATTERN", r"图表(x)?", ["图表", "图表x"]),
], ids=["two-groups", "uuid-whole-match"])
def test_replaced_patterns_are_read_as_matches(monkeypatch, name, pattern, expected):
    other = "STANDARD_UUID_PATTERN" if name == "CHART_REFERENCE_PATTERN" else "CHART_REFERENCE_PATTERN"
    monkeypatch.setattr(tv, name, tv.re.compile(pattern))
    monkeypatch.setattr(tv, other, tv.re.compile("(?!)"))
    assert tv._extract_chart_uuids("图表12 图表x3") == expected
