"""The module's tables, the class declaration and the annotation-driven argument test."""

from __future__ import annotations

import inspect
import subprocess
import sys

import pytest

from tarvok.amazon_rufus.services import lustrane
from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

# Operation -> (parameters with annotation, result annotation), in class-body order.
DECLARED = [
    ("format_data", [("data", "dict")], "str"),
    ("_format_structured_diagnosis_report", [("data", "dict"), ("report", "dict[str, Any]")], "str"),
    ("_normalize_structured_sections", [("value", "Any")], "list[dict[str, Any]]"),
    ("_normalize_structured_subsections", [("value", "Any")], "list[dict[str, Any]]"),
    ("_render_structured_subsection",
     [("section_index", "int"), ("subsection_index", "int"), ("subsection", "dict[str, Any]")], "list[str]"),
    ("_render_structured_table",
     [("table", "dict[str, Any]"), ("section_index", "int"), ("subsection_index", "int")], "list[str]"),
    ("_headers_from_structured_rows", [("rows", "list[Any]")], "list[str]"),
    ("_render_structured_blocks", [("blocks", "list[Any]")], "list[str]"),
    ("_render_structured_block", [("block", "Any")], "list[str]"),
    ("_render_structured_value", [("value", "Any")], "list[str]"),
    ("_structured_item_text", [("item", "Any")], "str"),
    ("_int_value", [("value", "Any"), ("default", "int")], "int"),
    ("_extract_questions", [("data", "dict")], "list[str]"),
    ("_normalize_question_list", [("raw_questions", "Any")], "list[str]"),
    ("_question_at", [("questions", "list[str]"), ("index", "int")], "str"),
    ("_format_official_report", [("data", "dict"), ("answers", "list[Any]"), ("questions", "list[str]")], "str"),
    ("_format_diagnosis_answer", [("question_index", "int"), ("answer", "Any")], "list[str]"),
    ("_answer_text", [("index", "int"), ("answer", "Any")], "str"),
    ("_normalize_answer_markdown", [("text", "str")], "str"),
    ("_split_numbered_sections", [("text", "str")], "tuple[list[str], dict[int, list[str]]]"),
    ("_infer_diagnosis_sections", [("question_index", "int"), ("text", "str")], "dict[int, list[str]]"),
    ("_infer_title_sections", [("lines", "list[str]")], "dict[int, list[str]]"),
    ("_infer_bullet_sections", [("lines", "list[str]")], "dict[int, list[str]]"),
    ("_infer_image_sections", [("lines", "list[str]")], "dict[int, list[str]]"),
    ("_infer_aplus_sections", [("lines", "list[str]")], "dict[int, list[str]]"),
    ("_infer_review_sections", [("lines", "list[str]")], "dict[int, list[str]]"),
    ("_infer_competitor_sections", [("lines", "list[str]")], "dict[int, list[str]]"),
    ("_infer_overall_sections", [("lines", "list[str]")], "dict[int, list[str]]"),
    ("_collect_marker_groups", [("lines", "list[str]"), ("pattern", "str")],
     "list[tuple[int, str, str, list[str], int]]"),
    ("_find_line", [("lines", "list[str]"), ("pattern", "str"), ("start", "int")], "int"),
    ("_extract_after_marker",
     [("lines", "list[str]"), ("start", "int"), ("end", "int"), ("marker", "str")], "list[str]"),
    ("_guess_title_lines", [("lines", "list[str]")], "list[str]"),
    ("_strip_marker_lines", [("lines", "list[str]"), ("patterns", "list[str]")], "list[str]"),
    ("_strip_bullets", [("lines", "list[str]")], "list[str]"),
    ("_to_pair_lines", [("lines", "list[str]"), ("default_key", "str")], "list[str]"),
    ("_chunk_value", [("chunk", "list[str]"), ("label", "str")], "str"),
    ("_table_key_values", [("lines", "list[str]")], "dict[str, str]"),
    ("_summary_from_suggestions", [("lines", "list[str]")], "list[str]"),
    ("_short_value", [("value", "str"), ("limit", "int")], "str"),
    ("_normalize_content_lines", [("text", "str")], "list[str]"),
    ("_render_diagnosis_subsection",
     [("question_index", "int"), ("section_index", "int"), ("lines", "list[str]")], "list[str]"),
    ("_drop_intro_and_headers",
     [("question_index", "int"), ("section_index", "int"), ("lines", "list[str]")], "list[str]"),
    ("_drop_known_headers", [("lines", "list[str]"), ("headers", "list[str]")], "list[str]"),
    ("_render_schema_table", [("schema", "dict[str, Any]"), ("lines", "list[str]")], "list[str]"),
    ("_parse_schema_rows", [("schema", "dict[str, Any]"), ("lines", "list[str]")], "list[list[str]]"),
    ("_parse_row_start_rows", [("lines", "list[str]"), ("width", "int"), ("row_start", "str")], "list[list[str]]"),
    ("_parse_fixed_rows", [("lines", "list[str]"), ("width", "int"), ("last_cell_continues", "bool")],
     "list[list[str]]"),
    ("_parse_summary_pairs", [("lines", "list[str]")], "list[list[str]]"),
    ("_looks_like_next_row_start", [("line", "str"), ("remaining_count", "int"), ("width", "int")], "bool"),
    ("_pad_row", [("row", "list[str]"), ("width", "int")], "list[str]"),
    ("_markdown_table", [("headers", "list[str]"), ("rows", "list[list[str]]")], "list[str]"),
    ("_md_cell", [("value", "Any")], "str"),
    ("_render_title_content", [("lines", "list[str]")], "list[str]"),
    ("_render_optimized_title", [("lines", "list[str]")], "list[str]"),
    ("_render_bullet_content", [("lines", "list[str]")], "list[str]"),
    ("_render_summary_bullets", [("lines", "list[str]")], "list[str]"),
    ("_looks_like_summary_heading", [("line", "str")], "bool"),
    ("_render_plain_lines", [("lines", "list[str]")], "list[str]"),
    ("_trim_blank", [("lines", "list[str]")], "list[str]"),
    ("_format_section", [("index", "int"), ("answer", "Any"), ("question", "str")], "str"),
    ("_format_answer_body", [("index", "int"), ("answer", "dict")], "list[str]"),
    ("_format_product_links", [("raw_links", "Any")], "list[str]"),
    ("_format_recommended_asins", [("raw_items", "Any")], "list[str]"),
    ("_format_link_items", [("raw_items", "Any"), ("include_source", "bool")], "list[str]"),
    ("_build_answer_blocks", [("text", "str"), ("structured_blocks", "Any")], "list[dict]"),
    ("_build_structured_answer_blocks", [("structured_blocks", "list[Any]")], "list[dict]"),
    ("_normalize_structured_row", [("block", "dict")], "list[str] | None"),
    ("_normalize_row_cells", [("row", "list[str]"), ("width", "int")], "list[str]"),
    ("_build_text_fallback_blocks", [("text", "str")], "list[dict]"),
    ("_to_structured_blocks", [("blocks", "list[dict]")], "list[dict]"),
    ("_render_blocks", [("blocks", "list[dict]")], "list[str]"),
    ("_normalize_text_lines", [("text", "str")], "list[str]"),
    ("_parse_markdown_heading", [("line", "str")], "dict | None"),
    ("_parse_markdown_list_item", [("line", "str")], "dict | None"),
    ("_parse_markdown_table", [("lines", "list[str]"), ("start_index", "int")], "tuple[dict, int] | None"),
    ("_parse_pipe_row", [("line", "str")], "list[str] | None"),
    ("_is_markdown_delimiter_row", [("cells", "list[str]")], "bool"),
    ("_collapse_blank_lines", [("text", "str")], "str"),
]

KEYWORD_ONLY = {"_to_pair_lines": "default_key", "_parse_fixed_rows": "last_cell_continues",
                "_format_link_items": "include_source"}
DEFAULTS = {("_find_line", "start"): 0, ("_short_value", "limit"): 80}


class TestModule:
    def test_docstrings(self):
        assert lustrane.__doc__ == "Amazon Rufus 答案报告格式化服务。"
        assert AnswerReportFormatter.__doc__ == "将 Rufus 全量结果投影为前端风格的终端报告。"
        docs = {
            "format_data": "格式化 manager 返回的完整数据。",
            "_extract_questions": "从全量数据中提取题目文本。",
            "_normalize_question_list": "兼容字符串题目与前端 question item。",
            "_question_at": "读取第 N 题文本，缺失时使用稳定兜底。",
            "_format_structured_diagnosis_report": "按结构化 JSON 渲染 Listing 优化诊断报告。",
        }
        for name, _, _ in DECLARED:
            assert getattr(AnswerReportFormatter, name).__doc__ == docs.get(name)

    def test_bound_names(self):
        import re
        import typing

        assert lustrane.re is re
        assert lustrane.Any is typing.Any

    def test_tables(self):
        titles = lustrane.DIAGNOSIS_SECTION_TITLES
        assert list(titles) == [1, 2, 3, 4, 5, 6, 7]
        assert titles[4] == "A+ 内容信任增强分析"
        subs = lustrane.DIAGNOSIS_SUBSECTIONS
        assert [len(subs[s]) for s in range(1, 8)] == [4, 4, 4, 4, 4, 6, 4]
        assert subs[4][1] == "当前A+内容整体问题" and subs[6][6] == "综合结论"
        schemas = lustrane.DIAGNOSIS_TABLE_SCHEMAS
        assert list(schemas) == [(1, 2), (1, 4), (2, 2), (3, 2), (3, 3), (4, 2), (4, 3), (5, 1), (5, 2), (5, 3), (7, 2)]
        assert [len(s["headers"]) for s in schemas.values()] == [4, 2, 5, 5, 3, 5, 3, 2, 6, 3, 4]
        assert [list(s) for s in schemas.values()] == [
            ["headers", "mode", "row_start"] if s["mode"] == "row_start" else ["headers", "mode"]
            for s in schemas.values()
        ]
        assert schemas[(4, 3)]["headers"] == schemas[(5, 3)]["headers"]
        assert schemas[(4, 3)]["headers"] is not schemas[(5, 3)]["headers"]
        assert not any(k[0] == 6 for k in schemas)
        assert 8 not in titles and 8 not in subs
        assert schemas[(2, 2)]["row_start"] == r"^(?:第\s*\d+\s*点|Bullet\s*#?\d+|缺失)$"
        assert schemas[(3, 2)]["row_start"] == r"^(?:图|图片|主图|Image)\s*#?\d+|^图\d+"
        assert schemas[(4, 2)]["row_start"] == r"^(?:模块|Module|[A-Za-z0-9+ ]+模块)"

    def test_import_in_fresh_interpreter(self):
        code = (
            "import sys; from tarvok.amazon_rufus.services import lustrane as m;"
            "print(m.AnswerReportFormatter.__module__, m.AnswerReportFormatter.__bases__ == (object,));"
            "print(m.AnswerReportFormatter().format_data({}) == '')"
        )
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        assert out.stdout.split() == ["tarvok.amazon_rufus.services.lustrane", "True", "True"]
        assert out.stderr == ""


class TestDeclaration:
    def test_all_operations_in_order(self):
        names = [n for n in vars(AnswerReportFormatter) if not n.startswith("__")]
        assert names == [name for name, _, _ in DECLARED]
        assert len(names) == 78

    @pytest.mark.parametrize("name,params,result", DECLARED, ids=[d[0] for d in DECLARED])
    def test_annotations_and_signature(self, name, params, result):
        op = getattr(AnswerReportFormatter, name)
        assert op.__annotations__ == {**dict(params), "return": result}
        assert list(op.__annotations__) == [p for p, _ in params] + ["return"]
        assert op.__name__ == name and op.__qualname__ == f"AnswerReportFormatter.{name}"
        sig = inspect.signature(getattr(AnswerReportFormatter(), name))
        assert list(sig.parameters) == [p for p, _ in params]
        for pname, param in sig.parameters.items():
            expected_kind = (inspect.Parameter.KEYWORD_ONLY if KEYWORD_ONLY.get(name) == pname
                             else inspect.Parameter.POSITIONAL_OR_KEYWORD)
            assert param.kind == expected_kind
            assert param.default == DEFAULTS.get((name, pname), inspect.Parameter.empty)

    def test_no_state(self):
        f = AnswerReportFormatter()
        assert vars(f) == {}
        with pytest.raises(TypeError):
            AnswerReportFormatter(1)


class TestArgumentTest:
    def test_dict_parameter_refuses_subclass_and_none(self, formatter):
        class D(dict):
            pass

        for bad in (D(), None, [], "x"):
            with pytest.raises(TypeError, match="data"):
                formatter.format_data(bad)

    @pytest.mark.parametrize("value,expected", [(2, "b"), (2.9, "b"), (True, "a"), (2.0, "b")])
    def test_int_parameter_converts_numbers(self, formatter, value, expected):
        assert formatter._question_at(["a", "b"], value) == expected

    @pytest.mark.parametrize("value", ["2", b"2", None, [2], object()])
    def test_int_parameter_refuses_other_values(self, formatter, value):
        with pytest.raises(TypeError, match="index"):
            formatter._question_at(["a", "b"], value)

    @pytest.mark.parametrize("bad", [("x",), None, "abc", {"a": 1}])
    def test_list_parameter_is_exact(self, formatter, bad):
        with pytest.raises(TypeError):
            formatter._trim_blank(bad)

        class L(list):
            pass

        with pytest.raises(TypeError):
            formatter._trim_blank(L(["a"]))

    def test_str_parameter_is_exact(self, formatter):
        class S(str):
            pass

        with pytest.raises(TypeError):
            formatter._collapse_blank_lines(S("a"))
        with pytest.raises(TypeError):
            formatter._collapse_blank_lines(None)
        with pytest.raises(TypeError):
            formatter._collapse_blank_lines(b"x")

    def test_bool_parameter_takes_truth(self, formatter):
        item = [{"source": "search"}]
        assert formatter._format_link_items(item, include_source=[1]) == ["- (search)"]
        assert formatter._format_link_items(item, include_source=0) == []

    @pytest.mark.parametrize("call", [
        lambda f: f._to_pair_lines(["a"]),
        lambda f: f._to_pair_lines(["a"], "k"),
        lambda f: f._parse_fixed_rows(["a"], 1),
        lambda f: f._parse_fixed_rows(["a"], 1, True),
        lambda f: f._format_link_items([]),
        lambda f: f._format_link_items([], False),
    ])
    def test_keyword_only_parameters(self, formatter, call):
        with pytest.raises(TypeError):
            call(formatter)

    @pytest.mark.parametrize("call,message", [
        (lambda f: f.format_data(), "missing 1 required positional argument: 'data'"),
        (lambda f: f.format_data({}, {}), "takes 2 positional arguments but 3 were given"),
        (lambda f: f.format_data({}, extra=1), "unexpected keyword argument 'extra'"),
        (lambda f: f.format_data({}, data={}), "multiple values for argument 'data'"),
        (lambda f: f._parse_fixed_rows([], 1), "missing 1 required keyword-only argument: 'last_cell_continues'"),
        (lambda f: f._md_cell(), "missing 1 required positional argument: 'value'"),
        (lambda f: f._md_cell(1, 2), "takes 2 positional arguments but 3 were given"),
        (lambda f: f._md_cell(value=1, other=2), "unexpected keyword argument 'other'"),
        (lambda f: f._md_cell(1, value=1), "multiple values for argument 'value'"),
    ])
    def test_matching_errors(self, formatter, call, message):
        with pytest.raises(TypeError, match=message):
            call(formatter)

    def test_arguments_by_keyword_and_defaults(self, formatter):
        assert formatter.format_data(data={}) == ""
        assert formatter._parse_fixed_rows(lines=["a", "b"], width=2, last_cell_continues=False) == [["a", "b"]]
        assert AnswerReportFormatter.format_data(formatter, {}) == ""
        assert AnswerReportFormatter.format_data(self=formatter, data={}) == ""
        assert formatter._find_line(["a", "xa"], "a") == 0
        assert formatter._short_value("x" * 81) == "x" * 79 + "…"

    def test_calls_between_operations_are_tested(self, formatter):
        class D(dict):
            pass

        # The candidate passes format_data's own isinstance test, then the
        # structured renderer's exact test refuses it.
        with pytest.raises(TypeError, match="report"):
            formatter.format_data({"diagnosis_report": D(sections=[{}])})

        class L(list):
            pass

        with pytest.raises(TypeError, match="answers"):
            formatter.format_data({"answers": L([{}])})
        # An empty derived list is no answer list, so it never reaches the report.
        assert formatter.format_data({"answers": L()}) == ""
        with pytest.raises(TypeError):
            formatter._render_structured_subsection(1, 1, {"table": D(rows=[])})
        with pytest.raises(TypeError):
            formatter._render_structured_subsection(1, 1, {"blocks": L()})
        with pytest.raises(TypeError):
            formatter._render_structured_subsection(0, 0, {"rows": L([{"a": 1}])})
        with pytest.raises(TypeError, match="subsection"):
            formatter.format_data({"diagnosis_report": {"sections": [{"subsections": [D(text="x")]}]}})
        # Subsections given as a mapping are plain copies and pass.
        text = formatter.format_data({"diagnosis_report": {"sections": [{"subsections": {"1": D(text="x")}}]}})
        assert text.endswith("x")


class TestDerivedClass:
    def test_override_changes_every_caller(self):
        class Upper(AnswerReportFormatter):
            def _md_cell(self, value):
                return super()._md_cell(value).upper()

        lines = Upper()._markdown_table(["h"], [["abc"]])
        assert lines == ["| H |", "| --- |", "| ABC |"]
        report = {"sections": [{"subsections": [{"table": {"headers": ["k"], "rows": [["v"]]}}]}]}
        assert "| V |" in Upper().format_data({"diagnosis_report": report})

    def test_override_of_structured_content(self):
        class Fixed(AnswerReportFormatter):
            def _render_structured_subsection(self, section_index, subsection_index, subsection):
                return [f"content {section_index}.{subsection_index}"]

        text = Fixed().format_data({"diagnosis_report": {"sections": [{"subsections": [{}, {}]}]}})
        assert "content 1.1" in text and "content 1.2" in text

    def test_override_result_is_tested(self):
        class Bad(AnswerReportFormatter):
            def _md_cell(self, value):
                return 5

        with pytest.raises(TypeError, match="_md_cell"):
            Bad()._markdown_table(["h"], [])

    def test_override_arguments_arrive_converted_only_when_tested(self):
        seen = []

        class Spy(AnswerReportFormatter):
            def _pad_row(self, row, width):
                seen.append(width)
                return super()._pad_row(row, width)

        assert Spy()._markdown_table(["a", "b"], [["1"]]) == ["| a | b |", "| --- | --- |", "| 1 |  |"]
        assert seen == [2]


class TestReplacedOnClassOrInstance:
    def test_class_attribute_replaced(self, monkeypatch, formatter):
        monkeypatch.setattr(AnswerReportFormatter, "_md_cell", lambda self, value: "X")
        assert formatter._markdown_table(["h"], [["v"]]) == ["| X |", "| --- |", "| X |"]

    def test_instance_attribute_replaced(self, formatter):
        other = AnswerReportFormatter()
        formatter._md_cell = lambda value: "Y"
        assert formatter._markdown_table(["h"], []) == ["| Y |", "| --- |"]
        assert other._markdown_table(["h"], []) == ["| h |", "| --- |"]

    def test_defaults_like_a_function(self):
        assert AnswerReportFormatter._find_line.__defaults__ == (0,)
        assert AnswerReportFormatter._short_value.__defaults__ == (80,)
        assert AnswerReportFormatter.format_data.__defaults__ is None
        assert AnswerReportFormatter._parse_fixed_rows.__kwdefaults__ is None
