"""Worked examples of the rendering toolkit: the table writer, the fixed-schema
cutters, the subsection clean-up, the line renderers, answer bodies with their
link lists, the display-block model and the Markdown-like text parser."""

from __future__ import annotations

import pytest

from tarvok.amazon_rufus.services.lustrane import DIAGNOSIS_TABLE_SCHEMAS


# ---------------------------------------------------------------- table writer

@pytest.mark.parametrize(
    "headers, rows, expected",
    [
        (["维度", "数据"], [["a|b", "x\ny"]], ["| 维度 | 数据 |", "| --- | --- |", "| a\\|b | x<br>y |"]),
        (["A|B"], [], ["| A\\|B |", "| --- |"]),
        (["A"], [], ["| A |", "| --- |"]),
        (["A", "B"], [["1", "2", "3"]], ["| A | B |", "| --- | --- |", "| 1 | 2<br>3 |"]),
        (["A", "B", "C"], [["1"]], ["| A | B | C |", "| --- | --- | --- |", "| 1 |  |  |"]),
        ([], [], ["|  |", "|  |"]),
    ],
)
def test_markdown_table_lines(formatter, headers, rows, expected):
    assert formatter._markdown_table(headers, rows) == expected


@pytest.mark.parametrize(
    "row, width, expected",
    [
        (["a", " b", "c "], 2, ["a", "b\nc"]),
        (["a", "", ""], 2, ["a", ""]),
        (["a"], 3, ["a", "", ""]),
        (["a", "b"], 2, ["a", "b"]),
    ],
)
def test_pad_row_examples(formatter, row, width, expected):
    assert formatter._pad_row(row, width) == expected


def test_pad_row_of_exact_width_is_the_row_itself(formatter):
    row = ["a", "b"]
    assert formatter._pad_row(row, 2) is row


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, ""),
        (0, "0"),
        ("  text  ", "text"),
        ("x\r\n\r\n\r\ny", "x<br><br>y"),
        ("\n\nabc\n", "abc"),
        ("a\\b", "a\\\\b"),
        ("a\\|b", "a\\\\\\|b"),
        ("a\rb", "a<br>b"),
        ("a\n\n\n\n\nb", "a<br><br>b"),
        (False, "False"),
    ],
)
def test_md_cell_examples(formatter, value, expected):
    assert formatter._md_cell(value) == expected


# ------------------------------------------------------- fixed-schema cutters

ISSUE_LINES = [
    "标题过长", "前 80 字符没有核心词。", "搜索词报告显示点击率低", "把核心词放到前面",
    "并删除重复修饰语。", "卖点缺失", "没有写尺寸", "买家问答频繁问尺寸", "补充尺寸",
]


def test_issue_mode_joins_punctuated_line_and_opens_next_row(formatter):
    rows = formatter._parse_fixed_rows(ISSUE_LINES, 4, last_cell_continues=True)
    assert rows == [
        ["标题过长", "前 80 字符没有核心词。", "搜索词报告显示点击率低", "把核心词放到前面\n并删除重复修饰语。"],
        ["卖点缺失", "没有写尺寸", "买家问答频繁问尺寸", "补充尺寸"],
    ]
    schema = {"headers": ["a", "b", "c", "d"], "mode": "issue"}
    assert formatter._parse_schema_rows(schema, ISSUE_LINES) == rows


@pytest.mark.parametrize(
    "lines, expected",
    [
        (["P0", "图1", "主图", "P1", "图2", "场景", "补充"], [["P0", "图1", "主图"], ["P1", "图2", "场景\n补充"]]),
        (["P0", "图1"], [["P0", "图1", ""]]),
    ],
)
def test_priority_mode_rows(formatter, lines, expected):
    schema = {"headers": ["优先级", "图片序号", "核心价值"], "mode": "priority"}
    assert formatter._parse_schema_rows(schema, lines) == expected
    assert formatter._parse_fixed_rows(lines, 3, last_cell_continues=False) == expected


def test_row_start_mode_drops_lines_before_first_start(formatter):
    lines = ["说明", "第1点", "表达问题", "未说明材质", "评论多问材质", "补充材质", "并给出尺寸", "第2点", "缺少场景"]
    schema = DIAGNOSIS_TABLE_SCHEMAS[(2, 2)]
    assert formatter._parse_schema_rows(schema, lines) == [
        ["第1点", "表达问题", "未说明材质", "评论多问材质", "补充材质\n并给出尺寸"],
        ["第2点", "缺少场景", "", "", ""],
    ]


def test_row_start_without_match_cuts_as_issue(formatter):
    lines = ISSUE_LINES
    assert formatter._parse_row_start_rows(lines, 4, "^第\\d+点$") == formatter._parse_fixed_rows(
        lines, 4, last_cell_continues=True
    )
    assert formatter._parse_row_start_rows(lines, 4, "") == formatter._parse_fixed_rows(
        lines, 4, last_cell_continues=True
    )


def test_summary_pairs_rows(formatter):
    lines = ["好评率", "92%", "差评主因", "安装难", "退货率"]
    assert formatter._parse_summary_pairs(lines) == [["好评率", "92%"], ["差评主因", "安装难"], ["退货率", ""]]


def test_unknown_mode_cuts_as_fixed(formatter):
    lines = ["a", "b", "c", "d", "e"]
    schema = {"headers": ["x", "y"], "mode": "matrix"}
    assert formatter._parse_schema_rows(schema, lines) == formatter._parse_fixed_rows(
        lines, 2, last_cell_continues=False
    )


@pytest.mark.parametrize(
    "line, remaining, width, expected",
    [
        ("短标签", 3, 4, False),  # too few lines left
        ("   ", 9, 2, False),
        ("- 列表", 9, 2, False),
        ("“引号", 9, 2, True),  # a curly quote is not one of the marks
        ('"引号', 9, 2, False),
        ("（备注", 9, 2, False),
        ("：冒号", 9, 2, False),
        ("第 2 点 这是一段很长很长很长很长很长很长很长很长很长很长很长很长的说明文字。", 9, 2, True),
        ("bullet #3", 9, 2, True),
        ("图3", 9, 2, True),
        ("主图说明比较长的一句话并且以句号结束这里再多写一些文字凑够长度的。", 9, 2, True),
        ("p1 优先", 9, 2, True),
        ("缺失", 9, 2, True),
        ("短句，", 9, 2, False),
        ("x" * 34, 9, 2, True),
        ("x" * 35, 9, 2, False),
    ],
)
def test_looks_like_next_row_start(formatter, line, remaining, width, expected):
    assert formatter._looks_like_next_row_start(line, remaining, width) is expected


def test_continuation_line_with_few_lines_left_and_dash_line(formatter):
    # "短" has only one line left from it (< width 2): it continues the cell.
    assert formatter._parse_fixed_rows(["a", "b", "短"], 2, last_cell_continues=True) == [["a", "b\n短"]]
    lines = ["a", "b", "- " + "x" * 3, "c", "d"]
    assert formatter._parse_fixed_rows(lines, 2, last_cell_continues=True) == [["a", "b\n- xxx"], ["c", "d"]]


@pytest.mark.parametrize(
    "key, expected",
    [
        ((5, 1), ["| 维度 | 数据 |", "| --- | --- |", "| 无 |  |"]),
        ((3, 3), ["| 优先级 | 图片序号 | 核心价值 |", "| --- | --- | --- |", "| 无 |  |  |"]),
    ],
)
def test_schema_table_of_no_lines_has_placeholder_row(formatter, key, expected):
    assert formatter._render_schema_table(DIAGNOSIS_TABLE_SCHEMAS[key], []) == expected


def test_schema_table_without_headers_writes_nothing(formatter):
    assert formatter._render_schema_table({"mode": "fixed"}, ["a"]) == []
    assert formatter._render_schema_table({"headers": [], "mode": "fixed"}, ["a"]) == []


# ------------------------------------------------------ subsection clean-up

def test_question_1_subsection_2_cleanup(formatter):
    lines = ["问题逐项分析", "2、问题逐项分析", "问题类型", "具体问题", "问题依据", "建议修改", "",
             "标题冗长", "前 80 字符无核心词", "流量数据", "精简标题"]
    assert formatter._render_diagnosis_subsection(1, 2, lines) == [
        "| 问题类型 | 具体问题 | 问题依据 | 建议修改 |",
        "| --- | --- | --- | --- |",
        "| 标题冗长 | 前 80 字符无核心词 | 流量数据 | 精简标题 |",
    ]


@pytest.mark.parametrize(
    "lines, expected",
    [
        ([" 问题类型 ", "x"], ["x"]),
        ([" 问题逐项分析 ", "x"], [" 问题逐项分析 ", "x"]),
        (["10、总结", "0、总结", "1.总结"], ["0、总结", "1.总结"]),
        (["问题类型", "问题依据", "x"], ["x"]),
        (["  ", "x"], ["  ", "x"]),
    ],
)
def test_drop_intro_and_headers(formatter, lines, expected):
    assert formatter._drop_intro_and_headers(1, 2, lines) == expected


def test_drop_known_headers_checks_each_header_once_from_the_top(formatter):
    assert formatter._drop_known_headers(["b", "a"], ["a", "b"]) == ["a"]


def test_optimized_title_keeps_its_marker_line(formatter):
    assert formatter._render_diagnosis_subsection(1, 3, ["建议优化标题", "New title"]) == [
        "> **建议优化标题**", "", "#### 优化对比说明", "New title",
    ]


@pytest.mark.parametrize("k", range(1, 7))
def test_question_6_empty_subsections(formatter, k):
    assert formatter._render_diagnosis_subsection(6, k, []) == ["无"]


@pytest.mark.parametrize(
    "question, section, lines, expected",
    [
        (2, 4, ["核心卖点"], ["- **1** 核心卖点"]),
        (7, 4, ["核心卖点"], ["- **1** 核心卖点"]),
        (5, 4, ["核心卖点"], ["- **1** 核心卖点"]),
        (3, 4, ["核心卖点"], ["核心卖点"]),
        (1, 1, ["T"], ["> T"]),
        (1, 5, ["Step 1 x"], ["#### Step 1 x"]),
        (2, 1, ["1", "A"], ["#### Bullet 1：A"]),
        (2, 3, ["1", "A"], ["#### Bullet 1：A"]),
    ],
)
def test_subsection_renderer_choice(formatter, question, section, lines, expected):
    assert formatter._render_diagnosis_subsection(question, section, lines) == expected


def test_subsection_rendering_leaves_the_argument_unchanged(formatter):
    lines = ["问题逐项分析", "", "a", "b"]
    copy = list(lines)
    formatter._render_diagnosis_subsection(1, 2, lines)
    formatter._drop_intro_and_headers(1, 2, lines)
    formatter._drop_known_headers(lines, ["问题逐项分析"])
    assert lines == copy


# ------------------------------------------------------------ line renderers

@pytest.mark.parametrize(
    "lines, expected",
    [
        (["T", "（共约 150 字符）"], ["> T", "", "**共约 150 字符**"]),
        (["（共约 150 字符）", "T"], ["> T", "", "**共约 150 字符**"]),
        (["T", "S"], ["> T", "", "S"]),
        (["共约 150 字符"], ["", "**共约 150 字符**"]),
        (["T"], ["> T"]),
        ([], ["无"]),
        (["( 共约 5 字符 )"], ["", "** 共约 5 字符 **"]),
    ],
)
def test_render_title_content(formatter, lines, expected):
    assert formatter._render_title_content(lines) == expected


@pytest.mark.parametrize(
    "lines, expected",
    [
        (["New title"], ["> **New title**"]),
        (["New title", ""], ["> **New title**", "", "#### 优化对比说明", "无"]),
        ([], ["无"]),
        ([" x ", "a", "Step 2 y"], ["> ** x **", "", "#### 优化对比说明", "a", "", "#### Step 2 y"]),
    ],
)
def test_render_optimized_title(formatter, lines, expected):
    assert formatter._render_optimized_title(lines) == expected


NINE_LABELS = [f"Label{i}: text" for i in range(1, 10)]


@pytest.mark.parametrize(
    "lines, expected",
    [
        (["1", "Fits most beds", "2", "Sturdy frame"], ["#### Bullet 1：Fits most beds", "#### Bullet 2：Sturdy frame"]),
        (["bullet #3 - Quiet design", "Detail"], ["#### Bullet 3：Quiet design", "Detail"]),
        (["Bullet 4"], ["#### Bullet 4"]),
        (["Easy Assembly: tools included", "More text"], ["#### Bullet 1：Easy Assembly: tools included", "", "More text"]),
        (["5"], ["5"]),
        (["size: large"], ["size: large"]),
        (["", ""], ["无"]),
        ([], ["无"]),
        (["x", "", "y"], ["x", "", "", "y"]),
        (["x", " ", "y"], ["x", "", " ", "", "y"]),
        (["3)", "A", "4、", "B"], ["#### Bullet 3：A", "#### Bullet 4：B"]),
        (["Bullet 2：  文本  "], ["#### Bullet 2：文本"]),
        (
            NINE_LABELS,
            [x for i, line in enumerate(NINE_LABELS) for x in (
                [f"#### Bullet {i + 1}：{line}" if i < 8 else line] + ([""] if i < 8 else []))],
        ),
    ],
)
def test_render_bullet_content(formatter, lines, expected):
    assert formatter._render_bullet_content(lines) == expected


@pytest.mark.parametrize(
    "line, expected",
    [
        ("  核心卖点  ", True),
        ("结论：", True),
        ("", False),
        ("说明文字。", False),
        ("x" * 28, True),
        ("x" * 29, False),
        ("abc;", False),
        ("abc,", False),
    ],
)
def test_looks_like_summary_heading(formatter, line, expected):
    assert formatter._looks_like_summary_heading(line) is expected


@pytest.mark.parametrize(
    "lines, expected",
    [
        (["核心卖点", "说明文字。", "- 已有条目", "第二个标题"], ["- **1** 核心卖点 说明文字。", "- 已有条目", "- **2** 第二个标题"]),
        (["这是一句说明文字，而且它非常长，所以不是标题。"], ["这是一句说明文字，而且它非常长，所以不是标题。"]),
        (["- **x** y", "说明。", "再说明。"], ["- **x** y 说明。 再说明。"]),
        ([], ["无"]),
    ],
)
def test_render_summary_bullets(formatter, lines, expected):
    assert formatter._render_summary_bullets(lines) == expected


@pytest.mark.parametrize(
    "lines, expected",
    [
        (["Step 1 打开包装", "内容"], ["#### Step 1 打开包装", "内容"]),
        (["intro", "step 2: x"], ["intro", "", "#### step 2: x"]),
        (["Step1"], ["Step1"]),
        ([], ["无"]),
        (["", "  "], ["无"]),
    ],
)
def test_render_plain_lines(formatter, lines, expected):
    assert formatter._render_plain_lines(lines) == expected


@pytest.mark.parametrize(
    "lines, expected",
    [
        (["", "  ", "a", "", "b", " "], ["a", "", "b"]),
        ([" a "], [" a "]),
        ([], ["无"]),
        (["", " "], ["无"]),
    ],
)
def test_trim_blank(formatter, lines, expected):
    assert formatter._trim_blank(lines) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("\n\n a  \n\n\n b\t\n", "\n a\n\n b"),
        ("a\r\nb\rc", "a\nb\nc"),
        ("", ""),
        ("   ", ""),
        ("a\u2028b\x0cc", "a\nb\nc"),
        ("a\n \n\t\nb\n\n", "a\n\nb"),
    ],
)
def test_collapse_blank_lines(formatter, text, expected):
    assert formatter._collapse_blank_lines(text) == expected


# ---------------------------------------------- answer body and link lists

@pytest.mark.parametrize(
    "answer, expected",
    [
        ({"isSuccess": False}, []),
        ({"isSuccess": False, "text": "答案"}, ["答案"]),
        ({}, []),
        ({"isSuccess": None}, []),
        ({"isSuccess": 0}, []),
        ({"text": 12}, ["12"]),
    ],
)
def test_format_answer_body(formatter, answer, expected):
    assert formatter._format_answer_body(1, answer) == expected


ITEM = {"asin": "B0TEST0001", "title": " Bed Frame ", "href": "https://x.test/p", "source": "search"}


def test_product_and_recommended_links(formatter):
    assert formatter._format_product_links([ITEM]) == ["- B0TEST0001 - Bed Frame", "  https://x.test/p"]
    assert formatter._format_recommended_asins([ITEM]) == [
        "- B0TEST0001 - Bed Frame (search)", "  https://x.test/p",
    ]


@pytest.mark.parametrize(
    "items, include_source, expected",
    [
        ([{"source": "search"}], True, ["- (search)"]),
        ([{"source": "search"}], False, []),
        (["  Bed Frame  "], False, ["- Bed Frame"]),
        (["   "], False, []),
        ([5], False, []),
        ([{"asin": 0, "title": "T"}], False, ["- T"]),
        ([{"asin": None, "title": "T"}], False, ["- T"]),
        ([{"href": "H"}], False, ["- H", "  H"]),
        ([{"description": "D"}], False, ["  D"]),
        ([{"asin": "", "title": 0}], True, []),
        ([{"asin": "A", "description": " D "}], 1, ["- A", "  D"]),
        ({"asin": "A"}, False, []),
        ("A", False, []),
    ],
)
def test_format_link_items(formatter, items, include_source, expected):
    assert formatter._format_link_items(items, include_source=include_source) == expected


def test_product_links_of_non_list(formatter):
    assert formatter._format_product_links({"a": 1}) == []
    assert formatter._format_product_links("x") == []


def test_format_section_empty_answer(formatter):
    assert formatter._format_section(3, {}, "Q") == "## 第 3 题：Q\n\n### 答案\n\n第 3 题未获取到答案"
    assert formatter._format_section(3, None, "Q") == "## 第 3 题：Q\n\n### 答案\n\n第 3 题未获取到答案"


def test_format_section_summary_only(formatter):
    assert formatter._format_section(2, {"summaryText": "总结文字"}, "Q") == "## 第 2 题：Q\n\n### 总结\n\n总结文字"


def test_format_section_all_parts(formatter):
    answer = {
        "productLinks": ["P"],
        "text": "答案正文",
        "recommendedAsins": [{"asin": "B1", "source": "s"}],
        "summaryText": "S",
        "summary": "ignored",
    }
    assert formatter._format_section(1, answer, "Q").split("\n") == [
        "## 第 1 题：Q", "", "### 相关产品", "", "- P", "", "### 答案", "", "答案正文",
        "", "### 推荐 ASIN", "", "- B1 (s)", "", "### 总结", "", "S",
    ]


# ----------------------------------------------------- display-block model

def test_structured_blocks_render(formatter):
    blocks = [
        {"type": "heading", "text": "核心结论", "level": 2},
        {"type": "paragraph", "text": "整体表现良好。"},
        {"type": "list_item", "text": "标题过长"},
        {"type": "list_item", "text": "缺少尺寸"},
        {"type": "table_row", "cells": ["维度", "评分"]},
        {"type": "table_row", "cells": ["图片", "4"]},
    ]
    assert formatter._render_blocks(formatter._build_answer_blocks("", blocks)) == [
        "#### 核心结论", "", "整体表现良好。", "", "- 标题过长", "- 缺少尺寸", "",
        "| 维度 | 评分 |", "| --- | --- |", "| 图片 | 4 |",
    ]


def test_single_table_row_becomes_text(formatter):
    built = formatter._build_structured_answer_blocks([{"type": "table_row", "text": "a | b"}])
    assert built == [{"type": "text", "text": "a | b"}]
    assert formatter._render_blocks(built) == ["a | b"]


def test_table_rows_folded_and_filled(formatter):
    built = formatter._build_structured_answer_blocks([
        {"type": "table_row", "cells": ["h1", "h2"]},
        {"type": "table_row", "cells": ["x", "y", "z"]},
        {"type": "table_row", "cells": ["x"]},
    ])
    assert built == [{"type": "table", "header": ["h1", "h2"], "rows": [["x", "y | z"], ["x", ""]]}]
    assert formatter._render_blocks(built) == ["| h1 | h2 |", "| --- | --- |", "| x | y | z |", "| x |  |"]


@pytest.mark.parametrize(
    "level, marks",
    [(9, "######"), ("3", "####"), (None, "####"), (0, "###"), (-4, "###"), (False, "###"), (True, "###"), (3, "#####")],
)
def test_heading_levels(formatter, level, marks):
    block = {"type": "heading", "text": "H"}
    if level is not None:
        block["level"] = level
    assert formatter._render_blocks(formatter._build_structured_answer_blocks([block])) == [marks + " H"]


def test_unknown_block_types_do_not_break_a_list(formatter):
    blocks = [
        {"type": "list_item", "text": "a"},
        {"type": "Heading", "text": "x"},
        {"type": "quote", "text": "q"},
        {"type": "text", "text": "t"},
        {"text": "no type"},
        {"type": "list_item", "text": "b"},
    ]
    assert formatter._build_structured_answer_blocks(blocks) == [{"type": "list", "items": ["a", "b"]}]


def test_table_row_without_pipe_flushes_table(formatter):
    built = formatter._build_structured_answer_blocks([
        {"type": "table_row", "cells": ["a", "b"]},
        {"type": "table_row", "cells": ["c", "d"]},
        {"type": "table_row", "text": "备注"},
    ])
    assert built == [
        {"type": "table", "header": ["a", "b"], "rows": [["c", "d"]]},
        {"type": "text", "text": "备注"},
    ]


@pytest.mark.parametrize("blocks", [[{"type": "quote", "text": "q"}], [], "x", None, {"a": 1}])
def test_unusable_blocks_fall_back_to_text(formatter, blocks):
    assert formatter._build_answer_blocks("正文", blocks) == [{"type": "text", "text": "正文"}]
    assert formatter._build_answer_blocks("", blocks) == []


def test_text_answer_with_heading_and_table(formatter):
    text = "# 标题\n正文\n\n| 项 | 值 |\n| --- | --- |\n| 评分 | 4.5 |"
    assert formatter._render_blocks(formatter._build_answer_blocks(text, None)) == [
        "### 标题", "", "正文", "", "| 项 | 值 |", "| --- | --- |", "| 评分 | 4.5 |",
    ]


def test_parsed_table_without_data_rows_is_a_text_line(formatter):
    assert formatter._render_blocks(formatter._build_answer_blocks("| a | b |\n|---|---|", None)) == ["a | b"]


def test_empty_display_text_block_keeps_separator(formatter):
    assert formatter._render_blocks([{"type": "text", "text": "a"}, {"type": "text", "text": ""}]) == ["a", ""]
    assert formatter._render_blocks([{"type": "text", "text": ""}, {"type": "text", "text": "a"}]) == ["a"]


@pytest.mark.parametrize(
    "row, width, expected",
    [(["a", "b", "c", "d"], 2, ["a", "b | c | d"]), (["a"], 3, ["a", "", ""])],
)
def test_normalize_row_cells(formatter, row, width, expected):
    assert formatter._normalize_row_cells(row, width) == expected


def test_normalize_structured_row(formatter):
    assert formatter._normalize_structured_row({"cells": [None, 0, " x "]}) == ["", "", "x"]
    assert formatter._normalize_structured_row({"cells": [], "text": "a|b"}) == ["a", "b"]
    assert formatter._normalize_structured_row({"text": "ab"}) is None


def test_to_structured_blocks(formatter):
    blocks = [
        {"kind": "heading", "level": 3, "text": "H"},
        {"kind": "list_item", "text": "i"},
        {"kind": "table", "header": ["a", "b"], "rows": [["1", "2"], "skip"]},
        {"kind": "text", "text": "p"},
        {"kind": "table", "header": "x", "rows": None},
    ]
    assert formatter._to_structured_blocks(blocks) == [
        {"type": "heading", "text": "H", "level": 3},
        {"type": "list_item", "text": "i"},
        {"type": "table_row", "text": "a | b", "cells": ["a", "b"]},
        {"type": "table_row", "text": "1 | 2", "cells": ["1", "2"]},
        {"type": "paragraph", "text": "p"},
        {"type": "table_row", "text": "", "cells": []},
    ]


# --------------------------------------------------------------- text parser

@pytest.mark.parametrize(
    "text, expected",
    [
        ("", []),
        ("\n \n", []),
        ("a\r\nb\rc", [{"kind": "text", "text": "a\nb\nc"}]),
        (
            "Intro\n\n## 结论\n- 第一点\n  补充说明\n 2) 第二点",
            [
                {"kind": "text", "text": "Intro"},
                {"kind": "heading", "level": 2, "text": "结论"},
                {"kind": "list_item", "text": "第一点 补充说明"},
                {"kind": "list_item", "text": "第二点"},
            ],
        ),
        (
            "| 维度 | 数据 |\n| :--- | ---: |\n| 评分 | 4.5 |\n\n后记",
            [
                {"kind": "table", "header": ["维度", "数据"], "rows": [["评分", "4.5"]]},
                {"kind": "text", "text": "后记"},
            ],
        ),
        ("| a | b |\n|---|---|", [{"kind": "table", "header": ["a", "b"], "rows": []}]),
        ("| a | b |\nplain", [{"kind": "text", "text": "| a | b |\nplain"}]),
        (
            "| a | b |\n|---|---|\nplain text",
            [{"kind": "table", "header": ["a", "b"], "rows": []}, {"kind": "text", "text": "plain text"}],
        ),
        (
            "| a | b |\n|---|---|\n| c | d |\n|---|---|",
            [{"kind": "table", "header": ["a", "b"], "rows": [["c", "d"]]}, {"kind": "text", "text": "|---|---|"}],
        ),
        ("a | b\n--- | ---", [{"kind": "table", "header": ["a", "b"], "rows": []}]),
        (
            "```\n# not a heading\n\n- not an item\n```",
            [{"kind": "text", "text": "```\n# not a heading\n\n- not an item\n```"}],
        ),
        ("- item\nplain\n  indented", [{"kind": "list_item", "text": "item indented"}, {"kind": "text", "text": "plain"}]),
        ("####### seven", [{"kind": "text", "text": "####### seven"}]),
        ("#tag", [{"kind": "text", "text": "#tag"}]),
        ("# ", [{"kind": "text", "text": "#"}]),
        ("１. 项", [{"kind": "list_item", "text": "项"}]),
        ("-\u3000项", [{"kind": "list_item", "text": "项"}]),
        ("- a | b\n|---|---|", [{"kind": "table", "header": ["- a", "b"], "rows": []}]),
        ("## Title ##", [{"kind": "heading", "level": 2, "text": "Title ##"}]),
        ("**bold**\n---\n1.5 kg\n+ item", [{"kind": "text", "text": "**bold**\n---\n1.5 kg\n+ item"}]),
        ("2024. text", [{"kind": "list_item", "text": "text"}]),
        ("intro\n```py\ncode", [{"kind": "text", "text": "intro\n```py\ncode"}]),
    ],
)
def test_build_text_fallback_blocks(formatter, text, expected):
    assert formatter._build_text_fallback_blocks(text) == expected


@pytest.mark.parametrize(
    "line, expected",
    [
        ("| a |", None),
        ("| - | |", None),
        ("a | b", ["a", "b"]),
        ("|a||b|", ["a", "", "b"]),
        ("no pipe", None),
        ("a \\| b", ["a \\", "b"]),
        ("||", None),
        ("| | x |", ["", "x"]),
    ],
)
def test_parse_pipe_row(formatter, line, expected):
    assert formatter._parse_pipe_row(line) == expected


@pytest.mark.parametrize(
    "cells, expected",
    [([":---", "---:"], True), (["--"], False), ([], False), ([" --- "], True), ([":-:"], False), (["----", "a"], False)],
)
def test_is_markdown_delimiter_row(formatter, cells, expected):
    assert formatter._is_markdown_delimiter_row(cells) is expected


@pytest.mark.parametrize(
    "text, expected",
    [("", [""]), ("a\n", ["a", ""]), ("a\r\nb\rc", ["a", "b", "c"]), ("a\u2028b", ["a\u2028b"])],
)
def test_normalize_text_lines(formatter, text, expected):
    assert formatter._normalize_text_lines(text) == expected


def test_parse_markdown_table_returns_next_index(formatter):
    lines = ["x", "| a | b |", "|---|---|", "| 1 | 2 |", "", "y"]
    assert formatter._parse_markdown_table(lines, 1) == ({"kind": "table", "header": ["a", "b"], "rows": [["1", "2"]]}, 4)
    assert formatter._parse_markdown_table(lines, 0) is None
    assert formatter._parse_markdown_table(lines, 9) is None
