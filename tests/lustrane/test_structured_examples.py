"""Worked examples of the report entry, the structured report skeleton and the
structured content renderers."""

from __future__ import annotations


import pytest

from tarvok.amazon_rufus.services import lustrane
from tarvok.amazon_rufus.services.lustrane import (
    DIAGNOSIS_SECTION_TITLES,
    DIAGNOSIS_SUBSECTIONS,
    DIAGNOSIS_TABLE_SCHEMAS,
    AnswerReportFormatter,
)

HEAD = "# ASIN {} Listing 优化诊断报告"


# ---------------------------------------------------------- module and class

def test_module_docstrings_and_tables():
    assert lustrane.__doc__ == "Amazon Rufus 答案报告格式化服务。"
    assert AnswerReportFormatter.__doc__ == "将 Rufus 全量结果投影为前端风格的终端报告。"
    assert list(DIAGNOSIS_SECTION_TITLES) == [1, 2, 3, 4, 5, 6, 7]
    assert DIAGNOSIS_SECTION_TITLES[4] == "A+ 内容信任增强分析"
    assert list(DIAGNOSIS_SUBSECTIONS[6]) == [1, 2, 3, 4, 5, 6]
    assert DIAGNOSIS_SUBSECTIONS[4][1] == "当前A+内容整体问题"
    assert list(DIAGNOSIS_TABLE_SCHEMAS) == [
        (1, 2), (1, 4), (2, 2), (3, 2), (3, 3), (4, 2), (4, 3), (5, 1), (5, 2), (5, 3), (7, 2),
    ]
    assert [len(s["headers"]) for s in DIAGNOSIS_TABLE_SCHEMAS.values()] == [4, 2, 5, 5, 3, 5, 3, 2, 6, 3, 4]
    assert DIAGNOSIS_TABLE_SCHEMAS[(4, 3)]["headers"] == DIAGNOSIS_TABLE_SCHEMAS[(5, 3)]["headers"]
    assert DIAGNOSIS_TABLE_SCHEMAS[(4, 3)]["headers"] is not DIAGNOSIS_TABLE_SCHEMAS[(5, 3)]["headers"]
    assert list(DIAGNOSIS_TABLE_SCHEMAS[(2, 2)]) == ["headers", "mode", "row_start"]
    assert list(DIAGNOSIS_TABLE_SCHEMAS[(1, 4)]) == ["headers", "mode"]
    assert DIAGNOSIS_TABLE_SCHEMAS[(3, 2)]["row_start"] == "^(?:图|图片|主图|Image)\\s*#?\\d+|^图\\d+"
    assert all((6, k) not in DIAGNOSIS_TABLE_SCHEMAS for k in range(1, 7))


@pytest.mark.parametrize(
    "name, annotations",
    [
        ("format_data", {"data": "dict", "return": "str"}),
        ("_find_line", {"lines": "list[str]", "pattern": "str", "start": "int", "return": "int"}),
        ("_normalize_structured_row", {"block": "dict", "return": "list[str] | None"}),
        ("_parse_markdown_table", {"lines": "list[str]", "start_index": "int", "return": "tuple[dict, int] | None"}),
        ("_collect_marker_groups", {"lines": "list[str]", "pattern": "str",
                                    "return": "list[tuple[int, str, str, list[str], int]]"}),
    ],
)
def test_annotation_texts(name, annotations):
    assert getattr(AnswerReportFormatter, name).__annotations__ == annotations


def test_defaults_and_keyword_only():
    f = AnswerReportFormatter()
    assert f._find_line(["a", "xa"], "a") == 0
    assert f._short_value("x" * 81) == "x" * 79 + "…"
    for call in (
        lambda: f._to_pair_lines(["a"]),
        lambda: f._to_pair_lines(["a"], "k"),
        lambda: f._parse_fixed_rows(["a"], 1),
        lambda: f._parse_fixed_rows(["a"], 1, True),
        lambda: f._format_link_items([]),
        lambda: f._format_link_items([], True),
        lambda: f._md_cell(),
        lambda: f._md_cell(1, 2),
        lambda: f._md_cell(value=1, other=2),
        lambda: f._md_cell(1, value=1),
    ):
        with pytest.raises(TypeError):
            call()


class DictSub(dict):
    pass


class ListSub(list):
    pass


def test_argument_types():
    f = AnswerReportFormatter()
    with pytest.raises(TypeError):
        f.format_data(DictSub())
    with pytest.raises(TypeError):
        f.format_data(None)
    assert f._question_at(["a", "b", "c"], 2.9) == "b"
    with pytest.raises(TypeError):
        f._question_at(["a"], "2")
    with pytest.raises(TypeError):
        f._trim_blank(ListSub())
    with pytest.raises(TypeError):
        f._collapse_blank_lines(b"x")
    assert f._question_at(["a", "b"], True) == "a"


def test_derived_class_replaces_every_caller():
    class Loud(AnswerReportFormatter):
        def _md_cell(self, value):
            return "X"

    assert Loud()._markdown_table(["a"], [["b"]]) == ["| X |", "| --- |", "| X |"]


def test_derived_result_of_wrong_type_is_refused():
    class Bad(AnswerReportFormatter):
        def _md_cell(self, value):
            return 5

    with pytest.raises(TypeError):
        Bad()._markdown_table(["a"], [])


# ---------------------------------------------------------------- format_data

STRUCT = {"sections": [{"title": "S", "subsections": [{"title": "T", "text": "内容"}]}]}
STRUCT_TEXT = "\n".join([HEAD.format("UNKNOWN"), "", "## 1. S", "", "### 1、T", "", "内容"])


@pytest.mark.parametrize(
    "data, expected",
    [
        ({}, ""),
        ({"diagnosis_report": STRUCT}, STRUCT_TEXT),
        ({"diagnosisReport": STRUCT}, STRUCT_TEXT),
        ({"listing_optimization_report": STRUCT}, STRUCT_TEXT),
        ({"listingOptimizationReport": STRUCT}, STRUCT_TEXT),
        ({"diagnosis_report": {}, "diagnosisReport": STRUCT}, STRUCT_TEXT),
        ({"diagnosis_report": "x", "diagnosisReport": STRUCT}, ""),
        ({"diagnosis_report": {"sections": []}, "answers": []}, ""),
        ({"diagnosis_report": {"sections": []}, "answers": "x"}, ""),
        ({"diagnosis_report": {"sections": [1, "a"]}}, ""),
    ],
)
def test_format_data_dispatch(formatter, data, expected):
    assert formatter.format_data(data) == expected


def test_format_data_falls_through_to_answers(formatter):
    data = {"diagnosis_report": {"sections": {}}, "answers": [{"answer": "x"}], "asin": "b0"}
    assert formatter.format_data(data) == formatter._format_official_report(data, data["answers"], [])
    assert formatter.format_data(data).startswith(HEAD.format("B0"))


def test_structured_report_wins_over_answers(formatter):
    class Spy(AnswerReportFormatter):
        def _extract_questions(self, data):
            raise AssertionError("not called")

    assert Spy().format_data({"diagnosis_report": STRUCT, "answers": [{"answer": "x"}]}) == STRUCT_TEXT


def test_format_data_subclass_candidates_raise(formatter):
    with pytest.raises(TypeError):
        formatter.format_data({"diagnosis_report": DictSub(sections=[{}])})
    with pytest.raises(TypeError):
        formatter.format_data({"answers": ListSub([{}])})
    assert formatter.format_data({"answers": ListSub()}) == ""


def test_extract_questions(formatter):
    questions = ["  q1  ", {"question": "q2"}, {"text": "q3"}, 5, "", {"question": "", "text": ""}]
    assert formatter._extract_questions({"questions": questions}) == ["q1", "q2", "q3"]
    payload = {"records": [{"questions": ["a"]}, {"questions": ["b"]}]}
    assert formatter._extract_questions({"upload_payload": payload}) == ["a"]
    assert formatter._extract_questions({"upload_payload": {"records": []}}) == []
    assert formatter._extract_questions({"upload_payload": {"records": ["x"]}}) == []
    assert formatter._extract_questions({"questions": [""], "upload_payload": payload}) == ["a"]
    assert formatter._normalize_question_list([{"question": 7}]) == ["7"]
    assert formatter._normalize_question_list("abc") == []


@pytest.mark.parametrize("index, expected", [(2, "b"), (3, "第 3 题"), (0, "第 0 题"), (-1, "第 -1 题")])
def test_question_at(formatter, index, expected):
    assert formatter._question_at(["a", "b"], index) == expected


# ------------------------------------------------------------ report skeleton

@pytest.mark.parametrize("sections", [None, [], {}, "abc", [1, "x"]])
def test_report_without_sections_is_empty(formatter, sections):
    report = {} if sections is None else {"sections": sections}
    assert formatter._format_structured_diagnosis_report({}, report) == ""


def test_one_empty_section(formatter):
    assert formatter._format_structured_diagnosis_report({}, {"sections": [{}]}) == "\n".join(
        [HEAD.format("UNKNOWN"), "", "## 1. 标题清晰度与点击意愿分析"]
    )


@pytest.mark.parametrize(
    "data, report, asin",
    [
        ({"asin": "  b0abc  "}, {}, "B0ABC"),
        ({"asin": 12345}, {}, "12345"),
        ({"asin": "B0DATA"}, {"asin": "   "}, "UNKNOWN"),
        ({"asin": "B0DATA"}, {"asin": "b0rep"}, "B0REP"),
        ({"asin": "B0DATA"}, {"asin": ""}, "B0DATA"),
    ],
)
def test_report_asin(formatter, data, report, asin):
    report = dict(report, sections=[{}])
    assert formatter._format_structured_diagnosis_report(data, report).split("\n")[0] == HEAD.format(asin)


def lines_of(formatter, sections, data=None):
    return formatter._format_structured_diagnosis_report(data or {}, {"sections": sections}).split("\n")


def test_blank_title_and_unknown_section(formatter):
    assert lines_of(formatter, [{"title": "   "}])[2] == "## 1."
    out = lines_of(formatter, [{"index": 9, "subsections": [{}, {}]}])
    assert out[2:] == ["## 9. 模块9", "", "### 1、模块1", "", "无", "", "### 2、模块2", "", "无"]


def test_children_used_when_subsections_empty(formatter):
    out = lines_of(formatter, [{"subsections": [], "children": [{"text": "c"}]}])
    assert out[4:] == ["### 1、当前标题内容", "", "c"]


def test_list_and_mapping_order(formatter):
    a, b = {"index": 5}, {"index": 1}
    assert [l for l in lines_of(formatter, [a, b]) if l.startswith("## ")] == [
        "## 5. 买家评论高频夸赞与抱怨分析", "## 1. 标题清晰度与点击意愿分析",
    ]
    assert [l for l in lines_of(formatter, {"x": a, "y": b}) if l.startswith("## ")] == [
        "## 1. 标题清晰度与点击意愿分析", "## 5. 买家评论高频夸赞与抱怨分析",
    ]


def test_mapping_normalisation(formatter):
    value = {"a": {"index": "abc"}, "2": {}, "x": {}, "1": {"title": "t"}, "z": 5}
    assert formatter._normalize_structured_sections(value) == [
        {"title": "t", "index": 1}, {"index": 2}, {"index": 3}, {"index": "abc"},
    ]
    assert formatter._normalize_structured_subsections({"3": {"index": None}}) == [{"index": None}]


def test_non_dict_list_element_uses_no_position(formatter):
    out = lines_of(formatter, [{"title": "A"}, "junk", {"title": "B"}])
    assert [l for l in out if l.startswith("## ")] == ["## 1. A", "## 2. B"]


def test_two_sections_rule_between_only(formatter):
    out = lines_of(formatter, [{"subsections": [{"text": "a"}]}, {"subsections": [{"text": "b"}]}])
    assert out == [
        HEAD.format("UNKNOWN"), "", "## 1. 标题清晰度与点击意愿分析", "", "### 1、当前标题内容", "", "a", "",
        "---", "", "## 2. 五点卖点表达优化分析", "", "### 1、当前五点内容", "", "b",
    ]


def test_subsection_titles_follow_printed_section_number(formatter):
    out = lines_of(formatter, [{"index": 3, "subsections": [{"index": 2}]}])
    assert "### 2、问题逐项分析" in out
    assert "## 3. 图片购买疑问解决能力分析" in out


def test_content_line_breaks_are_split_and_collapsed(formatter):
    out = lines_of(formatter, [{"subsections": [{"text": "a\n\n\n  \nb  "}]}])
    assert out[-3:] == ["a", "", "b"]


# --------------------------------------------------------- content renderers

def test_schema_table_with_no_rows(formatter):
    assert formatter._render_structured_subsection(5, 1, {"table": {"rows": []}}) == [
        "| 维度 | 数据 |", "| --- | --- |", "| 无 |  |",
    ]
    assert formatter._render_structured_subsection(6, 1, {"table": {"rows": []}, "text": "t"}) == ["t"]


def test_rows_list_row_folded(formatter):
    assert formatter._render_structured_subsection(5, 1, {"rows": [["a", "b", "c"]]}) == [
        "| 维度 | 数据 |", "| --- | --- |", "| a | b<br>c |",
    ]


def test_dict_rows_columns_and_empty_values(formatter):
    rows = [{"x": 0, "y": 0.5}, {"y": False, "z": "z"}]
    assert formatter._render_structured_table({"rows": rows}, 0, 0) == [
        "| x | y | z |", "| --- | --- | --- |", "|  | 0.5 |  |", "|  |  | z |",
    ]
    assert formatter._render_structured_table({"rows": [{"x": "1"}, {"y": "2"}]}, 0, 0) == [
        "| x | y |", "| --- | --- |", "| 1 |  |", "|  | 2 |",
    ]


def test_blank_headers_do_not_fall_back_to_schema(formatter):
    assert formatter._render_structured_table({"headers": [" ", ""], "rows": [{"k": "v"}]}, 5, 1) == [
        "| k |", "| --- |", "| v |",
    ]
    assert formatter._render_structured_table({"headers": [" "], "rows": [["a"]]}, 0, 0) == []
    assert formatter._render_structured_table({"headers": ["h"]}, 0, 0) == []


def test_table_rows_skipped_give_placeholder_row(formatter):
    assert formatter._render_structured_table({"headers": ["a", "b"], "rows": [5, "x"]}, 0, 0) == [
        "| a | b |", "| --- | --- |", "| 无 |  |",
    ]


@pytest.mark.parametrize(
    "subsection, expected",
    [
        ({"blocks": [], "text": "t"}, ["无"]),
        ({"text": "", "content": "c"}, ["c"]),
        ({"text": []}, ["无"]),
        ({"text": False}, ["False"]),
        ({"text": 0, "summary": "s"}, ["0"]),
        ({"summary": {}}, ["{}"]),
        ({"table": "x", "rows": "y", "blocks": "z", "content": "c"}, ["c"]),
        ({}, []),
    ],
)
def test_subsection_content_order(formatter, subsection, expected):
    assert formatter._render_structured_subsection(0, 0, subsection) == expected


@pytest.mark.parametrize(
    "blocks, expected",
    [
        (["a", "b"], ["a", "", "b"]),
        (["a", {"type": "heading"}, "b"], ["a", "", "b"]),
        (["a", "", "b"], ["a", "", "", "b"]),
        (["a\nb"], ["a", "b"]),
        ([5, None, "a"], ["a"]),
    ],
)
def test_render_structured_blocks(formatter, blocks, expected):
    assert formatter._render_structured_blocks(blocks) == expected


@pytest.mark.parametrize(
    "level, marks",
    [(9, "######"), (0, "#"), (-3, "#"), (None, "####"), ("x", "####"), (" 2 ", "##"), (True, "####"), (2.5, "####")],
)
def test_heading_block_levels(formatter, level, marks):
    block = {"type": "heading", "text": " H "}
    if level is not None:
        block["level"] = level
    assert formatter._render_structured_block(block) == [marks + " H"]


def test_heading_without_text(formatter):
    assert formatter._render_structured_block({"type": "heading", "level": 2}) == []
    assert formatter._render_structured_block({"type": " HEADING ", "title": "T"}) == ["#### T"]


def test_quote_block(formatter):
    assert formatter._render_structured_block({"type": "quote", "text": "first\n\n   third"}) == [
        "> first", ">", ">    third",
    ]
    assert formatter._render_structured_block({"type": "quote", "text": "  "}) == []


@pytest.mark.parametrize(
    "block, expected",
    [
        ({"type": "bullet", "label": "L", "title": "T", "body": "b"}, ["#### L：T", "b"]),
        ({"type": "bullet", "text": "T", "content": "c"}, ["#### T", "c"]),
        ({"type": "bullet", "body": "b"}, ["b"]),
        ({"type": "bullet", "title": "T", "body": [], "content": "c"}, ["#### T", "c"]),
        ({"type": "bullet", "label": "L"}, ["#### L"]),
    ],
)
def test_bullet_block(formatter, block, expected):
    assert formatter._render_structured_block(block) == expected


def test_list_block(formatter):
    items = ["a", {"prefix": "P", "text": "t"}, {"title": "T"}, "", None]
    assert formatter._render_structured_block({"type": "list", "items": items}) == [
        "- a", "- **P** t", "- **T**", "- None",
    ]
    assert formatter._render_structured_block({"type": "list", "items": "x"}) == []


def test_paragraph_value_list(formatter):
    value = ["", " a ", {"type": "heading", "text": "H", "level": 2}, "b\nc", {"type": "list", "items": ["i"]}, "  "]
    assert formatter._render_structured_block({"type": "paragraph", "text": value}) == [
        "a", "## H", "b\nc", "- i",
    ]


def test_table_block_and_unknown_type(formatter):
    assert formatter._render_structured_block({"type": "table", "rows": [{"k": 1}]}) == [
        "| k |", "| --- |", "| 1 |",
    ]
    assert formatter._render_structured_block({"type": "other", "text": "", "content": "c"}) == ["c"]
    assert formatter._render_structured_block({"value": "v"}) == ["v"]
    assert formatter._render_structured_block("") == [""]
    assert formatter._render_structured_block(" a \n b") == [" a ", " b"]
    assert formatter._render_structured_block(5) == []


@pytest.mark.parametrize(
    "value, expected",
    [
        (7, 7), (" 07 ", 7), ("+7", 7), ("-2", -2), ("1_000", 1000), ("７", 7),
        (None, -1), ("", -1), ("1.5", -1), (1.5, -1), (True, -1), ("3a", -1), ("1__0", -1),
    ],
)
def test_int_value(formatter, value, expected):
    assert formatter._int_value(value, -1) == expected


def test_item_text(formatter):
    assert formatter._structured_item_text(None) == "None"
    assert formatter._structured_item_text({"prefix": "P"}) == "**P**"
    assert formatter._structured_item_text({"content": " c "}) == "c"
    assert formatter._headers_from_structured_rows([{"a": 1, 2: 0}, "x", {"2": 1, "b": 2}]) == ["a", "2", "b"]


def test_structured_subclass_inputs_raise(formatter):
    with pytest.raises(TypeError):
        formatter._render_structured_subsection(1, 1, {"table": DictSub(rows=[])})
    with pytest.raises(TypeError):
        formatter._render_structured_subsection(1, 1, {"blocks": ListSub()})
    with pytest.raises(TypeError):
        formatter._render_structured_subsection(0, 0, {"rows": ListSub([{"a": 1}])})
    with pytest.raises(TypeError):
        formatter._format_structured_diagnosis_report({}, {"sections": [{"subsections": [DictSub()]}]})
    # Subsections given as a mapping are plain copies.
    assert formatter._format_structured_diagnosis_report({}, {"sections": [{"subsections": {"1": DictSub(text="a")}}]})
