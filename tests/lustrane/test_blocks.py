"""Answer body, link lists, the question section and the display-block model."""

from __future__ import annotations

import pytest

H = "https://example.test/dp/B0TEST0001"
ITEM = {"asin": "B0TEST0001", "title": " Bed Frame ", "href": H, "source": "search"}


class TestLinks:
    @pytest.mark.parametrize("items,with_source,lines", [
        ([ITEM], False, ["- B0TEST0001 - Bed Frame", "  " + H]),
        ([ITEM], True, ["- B0TEST0001 - Bed Frame (search)", "  " + H]),
        ([{"source": "search"}], True, ["- (search)"]),
        ([{"source": "search"}], False, []),
        (["  Bed Frame  ", "   ", 5, None], False, ["- Bed Frame"]),
        ([{"asin": 0, "title": "T"}], False, ["- T"]),
        ([{"asin": None, "title": "T"}], False, ["- T"]),
        ([{"href": "H"}], False, ["- H", "  H"]),
        ([{"asin": None, "href": H}], False, ["- " + H, "  " + H]),
        ([{"description": " d "}], False, ["  d"]),
        ([{"asin": "", "title": [], "href": 0}], True, []),
        ([{"asin": "A", "description": "d"}], False, ["- A", "  d"]),
        ([{"asin": "A", "description": " D "}], 1, ["- A", "  D"]),
        ({"a": ITEM}, False, []),
        ("text", False, []),
    ])
    def test_link_items(self, formatter, items, with_source, lines):
        assert formatter._format_link_items(items, include_source=with_source) == lines

    def test_product_links_and_recommended(self, formatter):
        assert formatter._format_product_links([ITEM]) == ["- B0TEST0001 - Bed Frame", "  " + H]
        assert formatter._format_recommended_asins([ITEM]) == ["- B0TEST0001 - Bed Frame (search)", "  " + H]
        assert formatter._format_product_links({"a": 1}) == []
        assert formatter._format_product_links("x") == []

    def test_derived_list_counts(self, formatter):
        class L(list):
            pass

        assert formatter._format_link_items(L(["x"]), include_source=False) == ["- x"]


class TestAnswerBody:
    @pytest.mark.parametrize("answer,lines", [
        ({"isSuccess": False}, []),
        ({"isSuccess": False, "text": "t"}, ["t"]),
        ({"isSuccess": None}, []),
        ({"isSuccess": 0}, []),
        ({}, []),
        ({"text": "  hello  "}, ["hello"]),
        ({"text": "t", "blocks": [{"type": "paragraph", "text": "b"}]}, ["b"]),
        ({"text": "t", "blocks": [{"type": "quote", "text": "q"}]}, ["t"]),
        ({"text": "t", "blocks": "x"}, ["t"]),
        ({"text": 5}, ["5"]),
    ])
    def test_body(self, formatter, answer, lines):
        assert formatter._format_answer_body(1, answer) == lines

    def test_body_refuses_derived_dict(self, formatter):
        class D(dict):
            pass

        with pytest.raises(TypeError):
            formatter._format_answer_body(1, D())


class TestSection:
    def test_empty_answer(self, formatter):
        assert formatter._format_section(3, {}, "Q") == "\n".join(
            ["## 第 3 题：Q", "", "### 答案", "", "第 3 题未获取到答案"])
        assert formatter._format_section(3, "not a dict", "Q") == formatter._format_section(3, {}, "Q")

    def test_summary_without_body(self, formatter):
        assert formatter._format_section(2, {"summaryText": "总结文字", "summary": "x"}, "Q") == "\n".join(
            ["## 第 2 题：Q", "", "### 总结", "", "总结文字"])

    def test_all_parts(self, formatter):
        answer = {"text": "body", "productLinks": ["P"], "recommendedAsins": [{"asin": "A", "source": "s"}],
                  "summaryText": " S "}
        assert formatter._format_section(1, answer, "Q").split("\n") == [
            "## 第 1 题：Q", "", "### 相关产品", "", "- P", "", "### 答案", "", "body", "", "### 推荐 ASIN", "",
            "- A (s)", "", "### 总结", "", "S"]


class TestDisplayBlocks:
    def test_structured_blocks(self, formatter):
        blocks = [
            {"type": "heading", "text": "核心结论", "level": 2},
            {"type": "paragraph", "text": "整体表现良好。"},
            {"type": "list_item", "text": "标题过长"},
            {"type": "list_item", "text": "缺少尺寸"},
            {"type": "table_row", "cells": ["维度", "评分"]},
            {"type": "table_row", "cells": ["图片", 4]},
        ]
        assert formatter._render_blocks(formatter._build_answer_blocks("", blocks)) == [
            "#### 核心结论", "", "整体表现良好。", "", "- 标题过长", "- 缺少尺寸", "",
            "| 维度 | 评分 |", "| --- | --- |", "| 图片 | 4 |"]

    @pytest.mark.parametrize("blocks,display", [
        ([{"type": "table_row", "text": "a | b"}], [{"type": "text", "text": "a | b"}]),
        ([{"type": "table_row", "cells": ["h1", "h2"]}, {"type": "table_row", "cells": ["x", "y", "z"]}],
         [{"type": "table", "header": ["h1", "h2"], "rows": [["x", "y | z"]]}]),
        ([{"type": "table_row", "cells": ["h1", "h2"]}, {"type": "table_row", "cells": ["x"]}],
         [{"type": "table", "header": ["h1", "h2"], "rows": [["x", ""]]}]),
        ([{"type": "heading", "text": "h", "level": 9}], [{"type": "heading", "text": "h", "level": 6}]),
        ([{"type": "heading", "text": "h", "level": "3"}], [{"type": "heading", "text": "h", "level": 2}]),
        ([{"type": "heading", "text": "h", "level": False}], [{"type": "heading", "text": "h", "level": 1}]),
        ([{"type": "heading", "text": "h", "level": -4}], [{"type": "heading", "text": "h", "level": 1}]),
        ([{"type": "heading", "text": "h", "level": 0}], [{"type": "heading", "text": "h", "level": 1}]),
        ([{"type": "heading", "text": "h", "level": True}], [{"type": "heading", "text": "h", "level": 1}]),
        ([{"type": "heading", "text": "h", "level": 3}], [{"type": "heading", "text": "h", "level": 3}]),
        ([{"type": "heading", "text": "h"}], [{"type": "heading", "text": "h", "level": 2}]),
        ([{"type": "list_item", "text": "a"}, {"type": "Heading", "text": "x"}, {"type": "quote", "text": "q"},
          {"type": "text", "text": "t"}, {"text": "n"}, {"type": "list_item", "text": "b"}],
         [{"type": "list", "items": ["a", "b"]}]),
        ([{"type": "table_row", "cells": ["a", "b"]}, {"type": "table_row", "cells": ["c", "d"]},
          {"type": "table_row", "text": "备注"}],
         [{"type": "table", "header": ["a", "b"], "rows": [["c", "d"]]}, {"type": "text", "text": "备注"}]),
        ([{"type": "table_row", "cells": [None, 0, " x "]}], [{"type": "text", "text": " |  | x"}]),
        ([{"type": "table_row"}, {"type": "list_item", "text": ""}, "x", 3], []),
    ])
    def test_build(self, formatter, blocks, display):
        assert formatter._build_structured_answer_blocks(blocks) == display

    @pytest.mark.parametrize("blocks", [[{"type": "quote", "text": "q"}], [], "x", None, {"a": 1}])
    def test_all_dropped_falls_back_to_text(self, formatter, blocks):
        assert formatter._build_answer_blocks("t", blocks) == [{"type": "text", "text": "t"}]
        assert formatter._build_answer_blocks("", blocks) == []

    def test_text_path(self, formatter):
        text = "# 标题\n正文\n\n| 项 | 值 |\n| --- | --- |\n| 评分 | 4.5 |"
        assert formatter._render_blocks(formatter._build_answer_blocks(text, [])) == [
            "### 标题", "", "正文", "", "| 项 | 值 |", "| --- | --- |", "| 评分 | 4.5 |"]

    def test_header_only_table_is_text(self, formatter):
        assert formatter._render_blocks(formatter._build_answer_blocks("| a | b |\n|---|---|", None)) == ["a | b"]

    @pytest.mark.parametrize("blocks,lines", [
        ([{"type": "heading", "text": "h", "level": 1}], ["### h"]),
        ([{"type": "heading", "text": "h", "level": 4}], ["###### h"]),
        ([{"type": "heading", "text": "h", "level": "x"}], ["#### h"]),
        ([{"type": "heading"}], ["####"]),
        ([{"type": "text", "text": "a"}, {"type": "text", "text": ""}], ["a", ""]),
        ([{"type": "text", "text": ""}, {"type": "text", "text": "a"}], ["a"]),
        ([{"type": "table", "header": [], "rows": [["x"]]}], []),
        ([{"type": "table", "header": ["a|b"], "rows": [["x\ny"], "skip"]}], ["| a|b |", "| --- |", "| x\ny |"]),
        ([{"type": "list", "items": [1, "b"]}], ["- 1", "- b"]),
        ([{"type": "text", "text": "p\nq"}], ["p\nq"]),
    ])
    def test_render(self, formatter, blocks, lines):
        assert formatter._render_blocks(blocks) == lines

    @pytest.mark.parametrize("row,width,out", [
        (["a", "b", "c", "d"], 2, ["a", "b | c | d"]),
        (["a"], 3, ["a", "", ""]),
    ])
    def test_normalize_row_cells(self, formatter, row, width, out):
        assert formatter._normalize_row_cells(row, width) == out

    def test_normalize_structured_row(self, formatter):
        assert formatter._normalize_structured_row({"cells": [None, 0, " x "]}) == ["", "", "x"]
        assert formatter._normalize_structured_row({"cells": [], "text": "a|b"}) == ["a", "b"]
        assert formatter._normalize_structured_row({"text": "ab"}) is None

    def test_to_structured_blocks(self, formatter):
        parsed = [{"kind": "heading", "level": 3, "text": "h"}, {"kind": "list_item", "text": "i"},
                  {"kind": "table", "header": ["a", "b"], "rows": [["1", "2"], "x"]}, {"kind": "text", "text": "p"},
                  {"kind": "heading"}, {"kind": "table", "header": "bad"}]
        assert formatter._to_structured_blocks(parsed) == [
            {"type": "heading", "text": "h", "level": 3},
            {"type": "list_item", "text": "i"},
            {"type": "table_row", "text": "a | b", "cells": ["a", "b"]},
            {"type": "table_row", "text": "1 | 2", "cells": ["1", "2"]},
            {"type": "paragraph", "text": "p"},
            {"type": "heading", "text": "", "level": 2},
            {"type": "table_row", "text": "", "cells": []},
        ]
