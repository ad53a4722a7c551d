"""The marker and line toolkit and the value readers of the inferrers."""

from __future__ import annotations

import pytest

from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

F = AnswerReportFormatter()
IMAGE = r"^(图\s*\d+)[｜|—\-]?\s*(.*)$"
ADVICE = "按买家决策路径重排五点：先讲空间与安全，再讲差异化功能，最后用结构、灯光、收纳和安装预期支撑转化。"


class TestMarkerGroups:
    def test_groups_chunks_and_starts(self):
        groups = F._collect_marker_groups(["前言", "图1 主图", "a", "b", "图2", "c"], IMAGE)
        assert groups == [(1, "图1", "主图", ["a", "b"], 1), (2, "图2", "", ["c"], 4)]
        assert all(type(g) is tuple for g in groups)

    @pytest.mark.parametrize(
        "lines, pattern, expected",
        [
            (["① 甲 ", "x"], r"^([①②③④⑤⑥⑦⑧⑨]\s*.+)$", [(1, "① 甲", "", ["x"], 0)]),
            (["① x", "② y", "z"], r"^([①②③④⑤⑥⑦⑧⑨]\s*.+)$", [(1, "① x", "", [], 0), (2, "② y", "", ["z"], 1)]),
            (["图1", "图2"], IMAGE, [(1, "图1", "", [], 0), (2, "图2", "", [], 1)]),
            (["Bullet #3"], r"^(bullet\s*#?\d+)", [(1, "Bullet #3", "", [], 0)]),
            (["x 图1"], IMAGE, []),
            # Group 2 present but not taking part gives an empty body.
            (["A"], r"^(A)(B)?", [(1, "A", "", [], 0)]),
        ],
    )
    def test_cases(self, lines, pattern, expected):
        assert F._collect_marker_groups(lines, pattern) == expected

    def test_input_is_not_changed(self):
        lines = ["图1", "a"]
        groups = F._collect_marker_groups(lines, IMAGE)
        groups[0][3].append("z")
        assert lines == ["图1", "a"]


class TestFindAndExtract:
    @pytest.mark.parametrize(
        "start, expected",
        [(None, 1), (0, 1), (1, 1), (2, -1), (-5, 1), (10**30, -1), (1.9, 1)],
    )
    def test_find_line(self, start, expected):
        lines = ["a", "我的当前标题：X"]
        args = () if start is None else (start,)
        assert F._find_line(lines, "当前标题", *args) == expected

    def test_find_line_ignores_case_and_searches(self):
        assert F._find_line(["x", "see BULLET here"], "bullet") == 1

    @pytest.mark.parametrize(
        "lines, start, end, expected",
        [
            (["当前标题：ABC", "line2", "下一节"], 0, 2, ["ABC", "line2"]),
            (["当前标题：ABC", "line2", "下一节"], 0, -1, ["ABC", "line2", "下一节"]),
            (["当前标题", "A"], 0, -1, ["A"]),
            (["当前标题："], 0, -1, ["无"]),
            (["当前标题：ABC"], -1, -1, []),
            (["当前标题：旧 当前标题：新"], 0, -1, ["新"]),
            (["当前标题：ABC", "x"], 0, 0, ["ABC"]),
            (["当前标题：ABC", "x"], 0, 99, ["ABC", "x"]),
            (["当前标题：", "", " ", "B", ""], 0, -1, ["B"]),
        ],
    )
    def test_extract_after_marker(self, lines, start, end, expected):
        assert F._extract_after_marker(lines, start, end, "当前标题") == expected

    def test_extract_is_case_sensitive_and_escapes_the_marker(self):
        assert F._extract_after_marker(["bullet: x"], 0, -1, "Bullet") == ["无"]
        assert F._extract_after_marker(["a.b(c)：v", "aXb(c): w"], 0, -1, "a.b(c)") == ["v", "aXb(c): w"]


class TestLineFilters:
    @pytest.mark.parametrize(
        "line, chosen",
        [
            ("x" * 54 + " Bed ", False),  # 59 characters
            ("x" * 55 + " Bed ", True),  # 60 characters
            ("中" * 54 + " Bed ", False),
            ("中" * 55 + " Bed ", True),
            ("x" * 60 + " Bedding", False),
            ("x" * 60 + " WITH", True),
            ("x" * 60 + " quelvo", True),
        ],
    )
    def test_guess_title_lines(self, line, chosen):
        assert F._guess_title_lines(["short Bed", line]) == ([line] if chosen else [])

    def test_strip_marker_lines(self):
        lines = ["以下为建议优化标题", "New Title", "综合建议标题", "keep"]
        assert F._strip_marker_lines(lines, ["综合建议标题", "建议优化标题"]) == ["New Title", "keep"]
        assert F._strip_marker_lines(lines, []) == lines
        assert F._strip_marker_lines(["ABC", "x"], ["abc"]) == ["x"]

    def test_strip_bullets(self):
        lines = ["- • 文本", "✅ 已完成", "✔ ok", "***", "  ", "• ✅ x", "✅ - x", "✅✔ 双"]
        assert F._strip_bullets(lines) == ["文本", "已完成", "ok", "x", "- x", "双"]

    @pytest.mark.parametrize(
        "line, cells",
        [
            ("标题长度→控制在200字符内", ["标题长度", "控制在200字符内"]),
            ("a：b:c", ["a", "b:c"]),
            ("x:y→z", ["x:y", "z"]),
            ("：值", ["优化点", "值"]),
            ("无分隔", ["优化点", "无分隔"]),
            ("", []),
            ("键：", ["键", ""]),
            ("  ", ["优化点", "  "]),
        ],
    )
    def test_to_pair_lines(self, line, cells):
        assert F._to_pair_lines([line], default_key="优化点") == cells

    def test_to_pair_lines_key_is_keyword_only(self):
        with pytest.raises(TypeError):
            F._to_pair_lines(["a:b"], "优化点")


class TestValues:
    CHUNK = ["问题：价格偏高", "说明更多", "依据：评论", "建议改为：降价"]

    @pytest.mark.parametrize(
        "chunk, label, expected",
        [
            (CHUNK, "问题", "价格偏高\n说明更多"),
            (CHUNK, "依据", "评论"),
            (CHUNK, "建议改为", "降价"),
            (CHUNK, "优化方案", ""),
            (["问题", "", "第一行", "", "第二行", "依据"], "问题", "第一行\n\n第二行"),
            (["问题：", "依据：x"], "问题", "无"),
            (["- 问题：x"], "问题", ""),
            (["问题逐项分析"], "问题", ""),
            (["问题：a", "问题：b"], "问题", "a"),
            (["问题：a", "改进建议 x", "现有表达"], "问题", "a\n改进建议 x"),
            (["优化方案：X", "  缩进行"], "优化方案", "X\n  缩进行"),
            (["a+b：v"], "a+b", "v"),
            (["问题：a", "依据x", "建议改为 :", "优化方案：", "z"], "问题", "a\n依据x\n建议改为 :"),
            (["问题：a", "改进建议:"], "问题", "a"),
            (["问题：a", "现有表达：\n"], "问题", "a"),
            (["问题：a", "问题逐项", "依据 x", "依据"], "问题", "a\n问题逐项\n依据 x"),
            (["其他", "问题:  a  ", "  b  "], "问题", "a\n  b"),
        ],
    )
    def test_chunk_value(self, chunk, label, expected):
        assert F._chunk_value(chunk, label) == expected

    def test_table_key_values(self):
        lines = ["| 项目 | 内容 |", "|---|---|", "| 评论 | 好评 |", "| 风险 | --- |", "| 评论 | 差评 |",
                 "| 依据 | 4 星 | 5 星 |", "无竖线", "| 空 | |", "| | 值 |"]
        assert F._table_key_values(lines) == {"评论": "差评", "依据": "4 星 | 5 星"}
        assert list(F._table_key_values(["| b | 1 |", "| a | 2 |", "| b | 3 |"])) == ["b", "a"]
        assert F._table_key_values(["no pipes"]) == {}

    @pytest.mark.parametrize(
        "lines, expected",
        [
            (["Bullet 1：a", "其他", "Bullet 2：b"], ["Bullet 1：a", "Bullet 2：b"]),
            (["bullet 1：a"], [ADVICE]),
            ([" Bullet 1"], [ADVICE]),
            ([], [ADVICE]),
        ],
    )
    def test_summary_from_suggestions(self, lines, expected):
        assert F._summary_from_suggestions(lines) == expected

    @pytest.mark.parametrize(
        "value, limit, expected",
        [
            (" \n a \t\n b \u3000", None, "a b"),
            ("", None, ""),
            ("x" * 80, None, "x" * 80),
            ("x" * 81, None, "x" * 79 + "…"),
            ("中" * 81, None, "中" * 79 + "…"),
            ("abcdef", 4, "abc…"),
            ("abcdef", 4.7, "abc…"),
        ],
    )
    def test_short_value(self, value, limit, expected):
        args = () if limit is None else (limit,)
        assert F._short_value(value, *args) == expected
