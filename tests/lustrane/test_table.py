"""The Markdown table writer, fixed-schema tables and diagnosis subsection rendering."""

from __future__ import annotations

import pytest

from tarvok.amazon_rufus.services.lustrane import DIAGNOSIS_TABLE_SCHEMAS

LINE_BOUNDARIES = ["\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


class TestMdCell:
    @pytest.mark.parametrize("value,cell", [
        (None, ""),
        (0, "0"),
        (False, "False"),
        ("  text  ", "text"),
        ("a|b", "a\\|b"),
        ("\\", "\\\\"),
        ("\\|", "\\\\\\|"),
        ("a\\b", "a\\\\b"),
        ("a\\|b", "a\\\\\\|b"),
        ("x\r\n\r\n\r\ny", "x<br><br>y"),
        ("\n\nabc\n", "abc"),
        ("a\n\n\n\n\nb", "a<br><br>b"),
        ("a\rb", "a<br>b"),
        ([1, "|"], "[1, '\\|']"),
    ])
    def test_cells(self, formatter, value, cell):
        assert formatter._md_cell(value) == cell

    @pytest.mark.parametrize("boundary", LINE_BOUNDARIES)
    def test_every_line_boundary_prints_as_br(self, formatter, boundary):
        # A boundary left in the cell would split the row when the report's
        # lines are collapsed.
        assert formatter._md_cell(f"a{boundary}b") == "a<br>b"
        row = formatter._markdown_table(["h"], [[f"a{boundary}b"]])[-1]
        assert formatter._collapse_blank_lines(row) == "| a<br>b |"

    def test_boundary_runs_collapse_like_line_feeds(self, formatter):
        assert formatter._md_cell("a\u2028\u2028\u2028\u2028b") == "a<br><br>b"


class TestPadRow:
    @pytest.mark.parametrize("row,width,padded", [
        (["a", " b", "c "], 2, ["a", "b\nc"]),
        (["a", "", ""], 2, ["a", ""]),
        (["a"], 3, ["a", "", ""]),
        (["a", "b"], 2, ["a", "b"]),
        ([], 2, ["", ""]),
        (["1", "2", "3", "4"], 1, ["1\n2\n3\n4"]),
    ])
    def test_pad_and_fold(self, formatter, row, width, padded):
        assert formatter._pad_row(row, width) == padded

    def test_exact_width_returns_the_row(self, formatter):
        row = ["a", "b"]
        assert formatter._pad_row(row, 2) is row
        short = ["a"]
        formatter._pad_row(short, 3)
        assert short == ["a"]


class TestMarkdownTable:
    @pytest.mark.parametrize("headers,rows,lines", [
        (["维度", "数据"], [["a|b", "x\ny"]], ["| 维度 | 数据 |", "| --- | --- |", "| a\\|b | x<br>y |"]),
        (["A|B"], [], ["| A\\|B |", "| --- |"]),
        (["A"], [], ["| A |", "| --- |"]),
        (["A", "B"], [["1", "2", "3"]], ["| A | B |", "| --- | --- |", "| 1 | 2<br>3 |"]),
        (["A", "B", "C"], [["1"]], ["| A | B | C |", "| --- | --- | --- |", "| 1 |  |  |"]),
        ([], [], ["|  |", "|  |"]),
    ])
    def test_lines(self, formatter, headers, rows, lines):
        assert formatter._markdown_table(headers, rows) == lines

    def test_rows_must_be_lists(self, formatter):
        with pytest.raises(TypeError):
            formatter._markdown_table(["a"], [("x",)])

    def test_parses_back(self, formatter, markdown):
        cells = [["a|b", "c\\d"], ["e\\|f", "g\nh"], ["  ", "|"]]
        text = "\n".join(formatter._markdown_table(["k", "v"], cells))
        (table,) = markdown(text).tables
        assert table.headers == ["k", "v"]
        assert table.rows == [["a|b", "c\\d"], ["e\\|f", "g\nh"], ["", "|"]]


def schema(mode, width, row_start=None):
    s = {"headers": [f"h{i}" for i in range(width)], "mode": mode}
    if row_start is not None:
        s["row_start"] = row_start
    return s


ISSUE_LINES = ["标题过长", "前 80 字符没有核心词。", "搜索词报告显示点击率低", "把核心词放到前面", "并删除重复修饰语。",
               "卖点缺失", "没有写尺寸", "买家问答频繁问尺寸", "补充尺寸"]
BULLET_PATTERN = DIAGNOSIS_TABLE_SCHEMAS[(2, 2)]["row_start"]

# Each mode's own cutter, called directly, gives the rows the schema dispatch gives.
CUTTERS = {
    "issue": lambda f, s, lines: f._parse_fixed_rows(lines, len(s["headers"]), last_cell_continues=True),
    "priority": lambda f, s, lines: f._parse_fixed_rows(lines, len(s["headers"]), last_cell_continues=False),
    "fixed": lambda f, s, lines: f._parse_fixed_rows(lines, len(s["headers"]), last_cell_continues=False),
    "matrix": lambda f, s, lines: f._parse_fixed_rows(lines, len(s["headers"]), last_cell_continues=False),
    "row_start": lambda f, s, lines: f._parse_row_start_rows(lines, len(s["headers"]), s["row_start"]),
    "summary_pairs": lambda f, s, lines: f._parse_summary_pairs(lines),
}


class TestSchemaRows:
    @pytest.mark.parametrize("sch,lines,rows", [
        (schema("issue", 4), ISSUE_LINES, [
            ["标题过长", "前 80 字符没有核心词。", "搜索词报告显示点击率低", "把核心词放到前面\n并删除重复修饰语。"],
            ["卖点缺失", "没有写尺寸", "买家问答频繁问尺寸", "补充尺寸"]]),
        (schema("priority", 3), ["P0", "图1", "主图", "P1", "图2", "场景", "补充"],
         [["P0", "图1", "主图"], ["P1", "图2", "场景\n补充"]]),
        (schema("priority", 3), ["P0", "图1"], [["P0", "图1", ""]]),
        (schema("row_start", 5, BULLET_PATTERN),
         ["说明", "第1点", "表达问题", "未说明材质", "评论多问材质", "补充材质", "并给出尺寸", "第2点", "缺少场景"],
         [["第1点", "表达问题", "未说明材质", "评论多问材质", "补充材质\n并给出尺寸"],
          ["第2点", "缺少场景", "", "", ""]]),
        (schema("summary_pairs", 2), ["好评率", "92%", "差评主因", "安装难", "退货率"],
         [["好评率", "92%"], ["差评主因", "安装难"], ["退货率", ""]]),
        (schema("summary_pairs", 2), [" a ", " b "], [[" a ", " b "]]),
        (schema("matrix", 2), ["a", "b", "c。"], [["a", "b\nc。"]]),
        (schema("matrix", 2), ["a", "b", "c", "d", "e"], [["a", "b"], ["c", "d\ne"]]),
        ({"headers": ["a", "b"]}, ["x", "y", "z"], [["x", "y\nz"]]),
        (schema("fixed", 2), ["a", "b", "c", "d"], [["a", "b"], ["c", "d"]]),
        # Continuation: too few lines left to open a row, and a leading "-".
        (schema("issue", 2), ["a", "b", "short"], [["a", "b\nshort"]]),
        (schema("issue", 2), ["a", "b", "- item", "c", "d"], [["a", "b\n- item"], ["c", "d"]]),
    ])
    def test_modes(self, formatter, sch, lines, rows):
        assert formatter._parse_schema_rows(sch, lines) == rows
        if sch.get("mode") in CUTTERS:
            assert CUTTERS[sch["mode"]](formatter, sch, lines) == rows

    def test_row_start_without_match_cuts_as_issue(self, formatter):
        as_issue = formatter._parse_schema_rows(schema("issue", 4), ISSUE_LINES)
        assert formatter._parse_schema_rows(schema("row_start", 4, BULLET_PATTERN), ISSUE_LINES) == as_issue
        assert formatter._parse_schema_rows(schema("row_start", 4, ""), ISSUE_LINES) == as_issue
        assert formatter._parse_row_start_rows(ISSUE_LINES, 4, BULLET_PATTERN) == as_issue

    def test_row_start_search_ignores_case(self, formatter):
        rows = formatter._parse_row_start_rows(["x", "IMAGE 2", "y"], 2, DIAGNOSIS_TABLE_SCHEMAS[(3, 2)]["row_start"])
        assert rows == [["IMAGE 2", "y"]]

    @pytest.mark.parametrize("line,remaining,width,opens", [
        ("第 2 点", 4, 4, True),
        ("bullet #3", 4, 4, True),
        ("图3", 4, 4, True),
        ("P1", 4, 4, True),
        ("缺失", 4, 4, True),
        ("卖点缺失", 3, 4, False),
        ("   ", 9, 1, False),
        ("- 点", 9, 1, False),
        ("（备注）", 9, 1, False),
        ("\u201c引号", 9, 1, True),
        ('"quoted"', 9, 1, False),
        ("以分号结尾；", 9, 1, False),
        ("冒号：", 9, 1, False),
        ("x" * 34, 9, 1, True),
        ("x" * 35, 9, 1, False),
        ("P1" + "x" * 40, 9, 1, True),
        ("p1 优先", 9, 2, True),
        ("：冒号", 9, 2, False),
        ("短句，", 9, 2, False),
        ("第 2 点 这是一段很长很长很长很长很长很长很长很长很长很长很长很长的说明文字。", 9, 2, True),
        ("主图说明比较长的一句话并且以句号结束这里再多写一些文字凑够长度的。", 9, 2, True),
    ])
    def test_next_row_start(self, formatter, line, remaining, width, opens):
        assert formatter._looks_like_next_row_start(line, remaining, width) is opens

    @pytest.mark.parametrize("key,lines", [
        ((5, 1), ["| 维度 | 数据 |", "| --- | --- |", "| 无 |  |"]),
        ((3, 3), ["| 优先级 | 图片序号 | 核心价值 |", "| --- | --- | --- |", "| 无 |  |  |"]),
    ])
    def test_empty_lines_give_placeholder_row(self, formatter, key, lines):
        assert formatter._render_schema_table(DIAGNOSIS_TABLE_SCHEMAS[key], []) == lines

    @pytest.mark.parametrize("sch", [{"headers": []}, {"headers": [], "mode": "fixed"}, {"mode": "fixed"}])
    def test_no_headers_write_nothing(self, formatter, sch):
        assert formatter._render_schema_table(sch, ["a"]) == []


class TestDiagnosisSubsection:
    def test_intro_titles_headings_and_headers_dropped(self, formatter):
        lines = ["问题逐项分析", "2、问题逐项分析", "问题类型", "具体问题", "问题依据", "建议修改", "",
                 "标题冗长", "前 80 字符无核心词", "流量数据", "精简标题"]
        before = list(lines)
        assert formatter._render_diagnosis_subsection(1, 2, lines) == [
            "| 问题类型 | 具体问题 | 问题依据 | 建议修改 |", "| --- | --- | --- | --- |",
            "| 标题冗长 | 前 80 字符无核心词 | 流量数据 | 精简标题 |"]
        assert lines == before

    @pytest.mark.parametrize("lines,kept", [
        ([" 问题类型 ", "x"], ["x"]),
        ([" 问题逐项分析 ", "x"], [" 问题逐项分析 ", "x"]),
        (["10、总结", "0、总结", "1.总结", "  "], ["0、总结", "1.总结", "  "]),
        (["问题类型", "问题依据", "x"], ["x"]),
        (["  ", "x"], ["  ", "x"]),
    ])
    def test_drop_intro_and_headers(self, formatter, lines, kept):
        before = list(lines)
        assert formatter._drop_intro_and_headers(1, 2, lines) == kept
        assert lines == before

    def test_drop_known_headers_only_at_the_top(self, formatter):
        lines = ["b", "a"]
        assert formatter._drop_known_headers(lines, ["a", "b"]) == ["a"]
        assert lines == ["b", "a"]

    @pytest.mark.parametrize("q,s,lines,expected", [
        (1, 3, ["建议优化标题", "New title"], ["> **建议优化标题**", "", "#### 优化对比说明", "New title"]),
        *[(6, k, [], ["无"]) for k in range(1, 7)],
        (5, 1, [], ["| 维度 | 数据 |", "| --- | --- |", "| 无 |  |"]),
        (2, 4, ["核心卖点", "说明。"], ["- **1** 核心卖点 说明。"]),
        (7, 4, ["核心卖点"], ["- **1** 核心卖点"]),
        (5, 4, ["核心卖点"], ["- **1** 核心卖点"]),
        (1, 1, ["T"], ["> T"]),
        (2, 1, ["1", "A"], ["#### Bullet 1：A"]),
        (3, 4, ["核心卖点"], ["核心卖点"]),
        (1, 1, ["T", "（共约 150 字符）"], ["> T", "", "**共约 150 字符**"]),
        (2, 3, ["1", "Fits"], ["#### Bullet 1：Fits"]),
        (1, 5, ["Step 1 x"], ["#### Step 1 x"]),
    ])
    def test_renderer_choice(self, formatter, q, s, lines, expected):
        assert formatter._render_diagnosis_subsection(q, s, lines) == expected


class TestNumberedHeadingBound:
    """The clean-up drops a numbered heading only where the numbered split would
    open a subsection (one to four digits); a longer number stays as content."""

    @pytest.mark.parametrize("line,dropped", [
        ("1、a", True), ("9999、a", True), ("2024、年度目标", True),
        ("10000、a", False), ("20240101、竞品上架日期较早", False), ("0、a", False),
    ])
    def test_cleaner(self, formatter, line, dropped):
        assert formatter._drop_intro_and_headers(6, 1, [line, "x"]) == (["x"] if dropped else [line, "x"])

    def test_long_number_line_reaches_the_report(self, formatter):
        answer = {"answer": "1、产品定位\n20240101、竞品上架日期较早\n2、参数"}
        report = formatter.format_data({"answers": [None] * 5 + [answer]})
        assert "\n20240101、竞品上架日期较早\n" in report
