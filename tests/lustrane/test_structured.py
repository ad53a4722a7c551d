"""format_data's dispatch, question extraction, the structured report skeleton and its content."""

from __future__ import annotations

import pytest

from tarvok.amazon_rufus.services import lustrane
from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

TITLE = "# ASIN {} Listing 优化诊断报告"
RENDERABLE = {"sections": [{"subsections": [{"text": "structured"}]}]}


class Recorder(AnswerReportFormatter):
    """Stands in for the free-text report, so the dispatch can be seen."""

    def __init__(self):
        self.calls = []

    def _format_official_report(self, data, answers, questions):
        self.calls.append(("official", answers, questions))
        return "official"

    def _extract_questions(self, data):
        self.calls.append(("questions",))
        return super()._extract_questions(data)


class TestDispatch:
    @pytest.mark.parametrize("data,expected", [
        ({}, ""),
        ({"answers": []}, ""),
        ({"answers": "text"}, ""),
        ({"answers": [{}]}, "official"),
        ({"diagnosis_report": RENDERABLE, "answers": [{}]}, "structured"),
        ({"diagnosis_report": {"sections": []}, "answers": [{}]}, "official"),
        ({"diagnosis_report": {"sections": ["x"]}, "answers": [{}]}, "official"),
        ({"diagnosis_report": {"sections": {}}, "answers": [{}]}, "official"),
        ({"diagnosis_report": {"sections": [1, "a"]}}, ""),
        ({"diagnosis_report": {}}, ""),
        ({"diagnosis_report": {"sections": []}}, ""),
        ({"diagnosis_report": "text", "diagnosisReport": RENDERABLE, "answers": [{}]}, "official"),
        ({"diagnosis_report": {}, "diagnosisReport": RENDERABLE}, "structured"),
        ({"diagnosisReport": RENDERABLE}, "structured"),
        ({"listing_optimization_report": RENDERABLE}, "structured"),
        ({"listingOptimizationReport": RENDERABLE}, "structured"),
        ({"diagnosis_report": 0, "listingOptimizationReport": RENDERABLE}, "structured"),
        ({"diagnosis_report": [1], "listingOptimizationReport": RENDERABLE}, ""),
    ])
    def test_order_of_report_keys(self, data, expected):
        f = Recorder()
        text = f.format_data(data)
        if expected == "structured":
            assert text.endswith("structured") and text.startswith(TITLE.format("UNKNOWN"))
            assert ("questions",) not in f.calls
        else:
            assert text == expected

    def test_structured_report_is_returned_unstripped(self):
        class Spaced(AnswerReportFormatter):
            def _format_structured_diagnosis_report(self, data, report):
                return "  report \n"

        assert Spaced().format_data({"diagnosis_report": {"x": 1}}) == "  report \n"

    def test_blank_structured_report_falls_through(self):
        class Blank(Recorder):
            def _format_structured_diagnosis_report(self, data, report):
                return " \n "

        assert Blank().format_data({"diagnosis_report": {"x": 1}, "answers": [1]}) == "official"

    def test_answers_without_free_text_report(self, formatter):
        # Until the free-text report is built it gives "", as does format_data.
        assert isinstance(formatter.format_data({"answers": [{"text": "x"}]}), str)

    def test_questions_are_handed_to_the_free_text_report(self):
        f = Recorder()
        f.format_data({"answers": [{}], "questions": [" q1 ", {"question": "q2"}]})
        assert f.calls[-1] == ("official", [{}], ["q1", "q2"])


class TestQuestions:
    def test_normalize(self, formatter):
        raw = ["  a  ", {"question": "q"}, {"text": "t"}, 5, "", {"question": "", "text": ""},
               {"question": 7}, {"question": 0, "text": " x "}]
        assert formatter._normalize_question_list(raw) == ["a", "q", "t", "7", "x"]
        assert formatter._normalize_question_list("abc") == []

    @pytest.mark.parametrize("data,expected", [
        ({"questions": ["a"], "upload_payload": {"records": [{"questions": ["b"]}]}}, ["a"]),
        ({"upload_payload": {"records": [{"questions": ["b", " "]}, {"questions": ["c"]}]}}, ["b"]),
        ({"questions": [""], "upload_payload": {"records": [{"questions": ["b"]}]}}, ["b"]),
        ({"upload_payload": {"records": []}}, []),
        ({"upload_payload": {"records": ["x"]}}, []),
        ({"upload_payload": ["x"]}, []),
        ({"upload_payload": {"records": {"0": {}}}}, []),
    ])
    def test_extract(self, formatter, data, expected):
        assert formatter._extract_questions(data) == expected

    @pytest.mark.parametrize("index,expected", [(2, "b"), (3, "第 3 题"), (0, "第 0 题"), (-1, "第 -1 题"),
                                                (10**30, f"第 {10**30} 题")])
    def test_question_at(self, formatter, index, expected):
        assert formatter._question_at(["a", "b"], index) == expected


def report(sections, **extra):
    return {"diagnosis_report": {"sections": sections, **extra}}


class TestSkeleton:
    @pytest.mark.parametrize("sections", [None, [], {}, "abc", [1, "x"]])
    def test_report_without_sections_is_empty(self, formatter, sections):
        report = {} if sections is None else {"sections": sections}
        assert formatter._format_structured_diagnosis_report({}, report) == ""

    def test_one_empty_section(self, formatter):
        assert formatter.format_data(report([{}])) == "\n".join(
            [TITLE.format("UNKNOWN"), "", "## 1. 标题清晰度与点击意愿分析"])

    @pytest.mark.parametrize("report_asin,data_asin,shown", [
        (None, "  b0abc  ", "B0ABC"),
        (None, 123, "123"),
        ("   ", "b0abc", "UNKNOWN"),
        ("b0x", "b0y", "B0X"),
        (None, None, "UNKNOWN"),
        (0, "", "UNKNOWN"),
        ("", "B0DATA", "B0DATA"),
    ])
    def test_asin(self, formatter, report_asin, data_asin, shown):
        data = report([{}], asin=report_asin)
        data["asin"] = data_asin
        assert formatter.format_data(data).splitlines()[0] == TITLE.format(shown)

    @pytest.mark.parametrize("section,heading", [
        ({"title": "   "}, "## 1."),
        ({"index": 9}, "## 9. 模块9"),
        ({"index": " 3 "}, "## 3. 图片购买疑问解决能力分析"),
        ({"index": "x", "title": " T "}, "## 1. T"),
        ({"index": -2}, "## -2. 模块-2"),
        ({"index": 0}, "## 0. 模块0"),
    ])
    def test_section_heading(self, formatter, section, heading):
        assert formatter.format_data(report([section])).splitlines()[2] == heading

    def test_subsection_titles_follow_the_printed_number(self, formatter):
        text = formatter.format_data(report([{"index": 9, "subsections": [{}, {}]},
                                             {"index": 3, "subsections": [{"index": 2}]}]))
        assert "### 2、模块2" in text
        assert "### 2、问题逐项分析" in text

    def test_layout(self, formatter, markdown):
        text = formatter.format_data(report([
            {"subsections": [{"title": "a", "text": "x"}, {"text": ""}]},
            {"subSections": [], "children": [{"content": "y"}]},
        ]))
        assert text.split("\n") == [
            TITLE.format("UNKNOWN"), "", "## 1. 标题清晰度与点击意愿分析", "", "### 1、a", "", "x", "",
            "### 2、问题逐项分析", "", "无", "", "---", "", "## 2. 五点卖点表达优化分析", "", "### 1、当前五点内容",
            "", "y"]
        doc = markdown(text)
        assert doc.kinds().count("hr") == 1
        assert doc.headings(1) == ["ASIN UNKNOWN Listing 优化诊断报告"]

    def test_children_used_when_subsections_empty(self, formatter):
        text = formatter.format_data(report([{"subsections": [], "children": [{"text": "c"}]}]))
        assert text.split("\n")[4:] == ["### 1、当前标题内容", "", "c"]

    def test_list_keeps_order_and_mapping_sorts(self, formatter):
        listed = formatter.format_data(report([{"index": 5}, {"index": 1}]))
        assert listed.index("## 5.") < listed.index("## 1.")
        mapped = formatter.format_data(report({"b": {"index": 5}, "a": {"index": 1}}))
        assert mapped.index("## 1.") < mapped.index("## 5.")

    def test_mapping_form(self, formatter):
        sections = {"2": {"title": "two"}, "x": {"title": "x"}, "1": {"title": "one"}, "9": "skip",
                    "y": {"index": "abc", "title": "late"}, "z": {"index": None, "title": "none"}}
        headings = [l for l in formatter.format_data(report(sections)).splitlines() if l.startswith("## ")]
        # "x" is the second copy (number 2); "abc" and None sort last, in mapping order.
        assert headings == ["## 1. one", "## 2. two", "## 2. x", "## 4. late", "## 5. none"]

    def test_mapping_normalisation(self, formatter):
        value = {"a": {"index": "abc"}, "2": {}, "x": {}, "1": {"title": "t"}, "z": 5}
        assert formatter._normalize_structured_sections(value) == [
            {"title": "t", "index": 1}, {"index": 2}, {"index": 3}, {"index": "abc"},
        ]
        assert formatter._normalize_structured_subsections({"3": {"index": None}}) == [{"index": None}]

    def test_normalizers_do_not_modify_input(self, formatter):
        sections = {"1": {"title": "t"}}
        out = formatter._normalize_structured_sections(sections)
        assert out == [{"title": "t", "index": 1}] and sections == {"1": {"title": "t"}}
        element = {"a": 1}
        assert formatter._normalize_structured_subsections([element, 3, "x"])[0] is element
        assert formatter._normalize_structured_subsections("abc") == []

    def test_list_form_drops_non_dicts_without_using_a_position(self, formatter):
        text = formatter.format_data(report([{"title": "a"}, "junk", {"title": "b"}]))
        assert "## 2. b" in text

    def test_collapse_and_no_trailing_break(self, formatter):
        text = formatter.format_data(report([{"subsections": [{"text": "a\n\n\n\nb  "}]}]))
        assert text.endswith("a\n\nb") and "  \n" not in text
        text = formatter.format_data(report([{"subsections": [{"text": "a\n\n\n  \nb  "}]}]))
        assert text.endswith("a\n\nb")


class TestContent:
    @pytest.mark.parametrize("sub,lines", [
        ({"table": {"rows": []}}, None),
        ({"rows": [["1", "2", "3"]]}, ["| 维度 | 数据 |", "| --- | --- |", "| 1 | 2<br>3 |"]),
        ({"blocks": [], "text": "t"}, ["无"]),
        ({"text": "", "content": "c"}, ["c"]),
        ({"text": [], "content": "c"}, ["无"]),
        ({"text": False}, ["False"]),
        ({"text": 0, "summary": "s"}, ["0"]),
        ({"text": None, "summary": "s"}, ["s"]),
        ({"table": "x", "rows": "y", "blocks": {}, "summary": {}}, ["{}"]),
        ({}, []),
    ])
    def test_subsection_under_schema(self, formatter, sub, lines):
        out = formatter._render_structured_subsection(5, 1, sub)
        if lines is None:
            assert out == ["| 维度 | 数据 |", "| --- | --- |", "| 无 |  |"]
        else:
            assert out == lines

    def test_empty_table_without_schema_tries_the_next_keys(self, formatter):
        assert formatter._render_structured_subsection(6, 1, {"table": {"rows": []}, "summary": "s"}) == ["s"]

    def test_dict_rows_columns(self, formatter):
        rows = [{"x": 1}, {"y": 0.5, "x": 0}, {"x": False, "y": 2}, "skip"]
        assert formatter._render_structured_table({"rows": rows}, 0, 0) == [
            "| x | y |", "| --- | --- |", "| 1 |  |", "|  | 0.5 |", "|  | 2 |"]
        rows = [{"x": 0, "y": 0.5}, {"y": False, "z": "z"}]
        assert formatter._render_structured_table({"rows": rows}, 0, 0) == [
            "| x | y | z |", "| --- | --- | --- |", "|  | 0.5 |  |", "|  |  | z |"]
        assert formatter._headers_from_structured_rows([{"a": 1, 2: 0}, "x", {"2": 1, "b": 2}]) == ["a", "2", "b"]

    def test_table_rows_skipped_give_placeholder_row(self, formatter):
        assert formatter._render_structured_table({"headers": ["a", "b"], "rows": [5, "x"]}, 0, 0) == [
            "| a | b |", "| --- | --- |", "| 无 |  |"]

    def test_blank_headers_do_not_fall_back_to_schema(self, formatter):
        assert formatter._render_structured_table({"headers": [" ", ""], "rows": [["a"]]}, 5, 1) == []
        assert formatter._render_structured_table({"headers": [" ", ""], "rows": [{"k": "v"}]}, 5, 1) == [
            "| k |", "| --- |", "| v |"]

    def test_own_headers_untrimmed_key_lookup(self, formatter):
        table = {"headers": [" a ", 2], "rows": [{" a ": "x", "2": "y"}, [None, 0, "z"]]}
        assert formatter._render_structured_table(table, 0, 0) == [
            "| a | 2 |", "| --- | --- |", "| x | y |", "|  | z |"]

    def test_rows_not_a_list(self, formatter):
        assert formatter._render_structured_table({"headers": ["a"], "rows": "x"}, 0, 0) == []
        assert formatter._render_structured_table({"headers": ["h"]}, 0, 0) == []

    @pytest.mark.parametrize("blocks,lines", [
        (["a", "b"], ["a", "", "b"]),
        (["a", 5, {"type": "quote"}, "b"], ["a", "", "b"]),
        (["a", "", "b"], ["a", "", "", "b"]),
        (["a\nb"], ["a", "b"]),
        ([5, None, "a"], ["a"]),
    ])
    def test_block_sequence(self, formatter, blocks, lines):
        assert formatter._render_structured_blocks(blocks) == lines

    @pytest.mark.parametrize("block,lines", [
        ({"type": "heading", "level": 9, "text": "h"}, ["###### h"]),
        ({"type": "heading", "level": 0, "text": "h"}, ["# h"]),
        ({"type": "heading", "level": -3, "text": "h"}, ["# h"]),
        ({"type": "heading", "text": "h"}, ["#### h"]),
        ({"type": "heading", "level": "x", "text": "h"}, ["#### h"]),
        ({"type": "heading", "level": " 2 ", "title": "h"}, ["## h"]),
        ({"type": "heading", "level": 10**40, "title": "h"}, ["###### h"]),
        ({"type": "heading", "level": True, "text": " h "}, ["#### h"]),
        ({"type": "heading", "level": 2.5, "text": "h"}, ["#### h"]),
        ({"type": " HEADING ", "title": "T"}, ["#### T"]),
        ({"type": "heading"}, []),
        ({"type": " QUOTE ", "text": "l1\n\n   l3"}, ["> l1", ">", ">    l3"]),
        ({"type": "quote", "content": "  "}, []),
        ({"type": "bullet", "label": "L", "title": "T", "body": "b"}, ["#### L：T", "b"]),
        ({"type": "bullet", "text": "T", "content": "c"}, ["#### T", "c"]),
        ({"type": "bullet", "body": [], "content": "c"}, ["c"]),
        ({"type": "bullet", "label": "L"}, ["#### L"]),
        ({"type": "list", "items": ["a", {"prefix": "P", "text": "t"}, {"title": "T"}, "", None]},
         ["- a", "- **P** t", "- **T**", "- None"]),
        ({"type": "list", "items": "x"}, []),
        ({"type": "table", "headers": ["h"], "rows": [["v"]]}, ["| h |", "| --- |", "| v |"]),
        ({"type": "table", "rows": [{"k": 1}]}, ["| k |", "| --- |", "| 1 |"]),
        ({"type": "TEXT", "value": "v"}, ["v"]),
        ({"text": "p"}, ["p"]),
        ({"value": "v"}, ["v"]),
        ({"type": "other", "value": "v"}, []),
        ({"type": "other", "text": "", "content": "c"}, ["c"]),
        ({"type": "paragraph", "text": ["", " a ", {"type": "heading", "text": "H", "level": 2}, "b\nc",
                                        {"type": "list", "items": ["i"]}, "  "]},
         ["a", "## H", "b\nc", "- i"]),
        ({"type": "paragraph", "text": ["a", {"type": "heading", "text": "h"}, {"text": "b"}, " ", "c"]},
         ["a", "#### h", "b", "c"]),
        (7, []),
        ("", [""]),
        (" a \n b", [" a ", " b"]),
    ])
    def test_blocks(self, formatter, block, lines):
        assert formatter._render_structured_block(block) == lines

    @pytest.mark.parametrize("value,lines", [
        (None, []), ("", []), (False, ["False"]), (0, ["0"]), ({}, ["{}"]), ([], ["无"]), (["", " "], ["无"]),
        ("  a\nb  ", ["a", "b"]), (["x\ny"], ["x\ny"]),
    ])
    def test_values(self, formatter, value, lines):
        assert formatter._render_structured_value(value) == lines

    @pytest.mark.parametrize("value,lines", [
        # A table touching a neighbouring block gets one blank line on each side.
        ([{"type": "table", "headers": ["a"], "rows": [["1"]]}, {"type": "table", "headers": ["b"], "rows": [["2"]]}],
         ["| a |", "| --- |", "| 1 |", "", "| b |", "| --- |", "| 2 |"]),
        ([{"type": "list", "items": ["x"]}, {"type": "table", "headers": ["b"], "rows": [["2"]]}, "after"],
         ["- x", "", "| b |", "| --- |", "| 2 |", "", "after"]),
        (["a", {"type": "heading", "text": "h"}], ["a", "#### h"]),
    ])
    def test_tables_in_value_lists_stand_apart(self, formatter, markdown, value, lines):
        out = formatter._render_structured_value(value)
        assert out == lines
        tables = markdown("\n".join(out)).tables
        assert [len(t.rows) for t in tables] == [1] * len(tables)

    @pytest.mark.parametrize("item,text", [
        ({"prefix": " P ", "text": " t "}, "**P** t"),
        ({"title": "T", "content": ""}, "**T**"),
        ({"text": "t"}, "t"),
        ({"prefix": "P"}, "**P**"),
        ({"content": " c "}, "c"),
        (None, "None"),
        (" x ", "x"),
    ])
    def test_item_text(self, formatter, item, text):
        assert formatter._structured_item_text(item) == text

    @pytest.mark.parametrize("value,result", [
        (7, 7), (" 07 ", 7), ("+7", 7), ("-2", -2), ("1_000", 1000), ("١٢", 12), ("７", 7), (None, 99), ("", 99),
        ("1.5", 99), (1.5, 99), (True, 99), ("3a", 99), ("1__0", 99),
    ])
    def test_int_value(self, formatter, value, result):
        assert formatter._int_value(value, 99) == result


class TestNesting:
    def test_deep_nesting_is_cut_not_fatal(self, formatter):
        value = "leaf"
        for _ in range(5000):
            value = [{"type": "paragraph", "text": value}]
        text = formatter.format_data(report([{"subsections": [{"text": value}]}]))
        assert text.endswith("无")

    def test_shallow_nesting_renders(self, formatter):
        value = "leaf"
        for _ in range(20):
            value = [{"type": "paragraph", "text": value}]
        assert formatter._render_structured_value(value) == ["leaf"]

    def test_self_reference(self, formatter):
        block = {"type": "paragraph"}
        block["text"] = [block, "x"]
        assert formatter._render_structured_block(block)[-1] == "x"


class TestTextLinesInValueLists:
    """Only a table block stands apart by a blank line; text elements are joined
    as they are, so pipe rows given as text still read as one table."""

    PIPE_TEXT = ["| 维度 | 数据 |", "| --- | --- |", "| 好评率 | 92% |"]

    @pytest.mark.parametrize("value,lines", [
        (PIPE_TEXT, PIPE_TEXT),
        (["intro", "| x", "outro"], ["intro", "| x", "outro"]),
        ([{"type": "text", "text": "| a | b |"}, "| --- | --- |", {"text": "| 1 | 2 |"}],
         ["| a | b |", "| --- | --- |", "| 1 | 2 |"]),
        (["a", {"type": " Table ", "headers": ["h"], "rows": [["v"]]}, "b"],
         ["a", "", "| h |", "| --- |", "| v |", "", "b"]),
        (["a", {"type": "table", "rows": "none"}, "b"], ["a", "b"]),
    ])
    def test_joined_or_set_apart(self, formatter, value, lines):
        assert formatter._render_structured_value(value) == lines

    def test_pipe_text_reads_as_one_table(self, formatter, markdown):
        tables = markdown("\n".join(formatter._render_structured_value(self.PIPE_TEXT))).tables
        assert [(t.headers, t.rows) for t in tables] == [(["维度", "数据"], [["好评率", "92%"]])]


class TestSharedContent:
    def test_content_shared_without_a_cycle_renders_at_every_use(self, formatter):
        # The same block and list objects stand side by side at every level:
        # shared, but never inside themselves, so nothing is skipped.
        value = [{"type": "text", "text": "x"}] * 2
        for _ in range(9):
            block = {"type": "paragraph", "text": value}
            value = [block, block]
        assert formatter._render_structured_value(value) == ["x"] * 2**10
