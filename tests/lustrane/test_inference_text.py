"""Answer-text choice, the two normalisers and the numbered split."""

from __future__ import annotations

import re

import pytest

from tarvok.amazon_rufus.services import lustrane
from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

F = AnswerReportFormatter()
LINK = {"asin": "B0TEST0001", "title": "Bed Frame", "href": "https://example.com/dp/B0TEST0001"}


class TestAnswerText:
    @pytest.mark.parametrize(
        "answer, expected",
        [
            ("plain string answer", ""),
            (None, ""),
            ({}, ""),
            ({"answer": "  x  "}, "x"),
            ({"answer": "x", "isSuccess": False}, "x"),
            ({"answer": 123}, "123"),
            ({"answer": 0, "summary": "S"}, "S"),
            ({"answer": 0}, ""),
            ({"answer": "  ", "summary": "S"}, "S"),
            ({"summary": "", "summaryText": "X"}, "X"),
            ({"summary": "A", "summaryText": "B"}, "A"),
            ({"summary": "  ", "summaryText": "B"}, ""),
            ({"answer": "•\n\n  Fast  "}, "- Fast"),
            # Links win over the answer's own text.
            ({"text": "body text", "productLinks": [LINK]},
             "- B0TEST0001 - Bed Frame\n  https://example.com/dp/B0TEST0001"),
            ({"text": "body text"}, "body text"),
            ({"text": "", "isSuccess": False, "summary": "only summary"}, "only summary"),
            ({"answer": "A", "productLinks": [LINK]}, "A"),
        ],
    )
    def test_sources_in_order(self, answer, expected):
        assert F._answer_text(1, answer) == expected

    def test_dict_subclass_reaches_the_body_as_a_plain_copy(self):
        class Record(dict):
            pass

        assert F._answer_text(1, Record(text="x")) == "x"


class TestNormalisers:
    @pytest.mark.parametrize(
        "text, expected",
        [
            ("•\n\n  Fast  ", "- Fast"),
            ("Intro\n-", "Intro\n-"),
            ("a\r\nb\rc", "a\nb\nc"),
            ("a\n\n\n\nb", "a\n\nb"),
            ("a\n \t \n\n  \nb", "a\n\nb"),
            ("x\n  y", "x\n  y"),
            ("  lead\nnext  ", "lead\nnext"),
            ("-\n*\ntext", "- *\ntext"),
            ("", ""),
        ],
    )
    def test_answer_markdown(self, text, expected):
        assert F._normalize_answer_markdown(text) == expected

    @pytest.mark.parametrize(
        "text, expected",
        [
            ("  a  \n\n•\n\n b \n-", ["a", "- b"]),
            ("", []),
            (" \n\t\n\u3000", []),
            ("\u3000全角空格\u3000\r\n下一行", ["全角空格", "下一行"]),
            ("* \n*\n", ["- *"]),
        ],
    )
    def test_content_lines(self, text, expected):
        assert F._normalize_content_lines(text) == expected


class TestNumberedSplit:
    @pytest.mark.parametrize(
        "text, intro, sections",
        [
            ("前言\n1、当前标题内容\nA\n2、问题逐项分析\nB\nC\n1、补充\nD", ["前言"], {1: ["A", "D"], 2: ["B", "C"]}),
            ("1、A\n2、B", [], {1: [], 2: []}),
            ("10、x\ny", [], {10: ["y"]}),
            ("  2、x\ny", [], {2: ["y"]}),
            ("1、\n1.标题\n0、x\n１、全角", ["1、", "1.标题", "0、x", "１、全角"], {}),
            ("9999、x", [], {9999: []}),
            ("10000、x", ["10000、x"], {}),
            ("1,2、x", ["1,2、x"], {}),
        ],
    )
    def test_split(self, text, intro, sections):
        assert F._split_numbered_sections(text) == (intro, sections)

    def test_result_is_tuple_of_list_and_dict(self):
        result = F._split_numbered_sections("1、a\nb")
        assert type(result) is tuple and type(result[0]) is list and type(result[1]) is dict


class TestFixedPatterns:
    # The inference's fixed patterns are compiled when the module is imported
    # and read from the module on every call, like the rest of the toolkit's.
    NAMES = [
        "_NUMBERED_SECTION_RE", "_BREAK_RUN_RE", "_WHITE_SPACE_RUN_RE", "_TITLE_WORDS_RE",
        "_LEADING_BULLETS_RE", "_LEADING_CHECKS_RE", "_HYPHEN_LINE_RE", "_STOP_LABEL_LINE_RE",
    ]

    @pytest.mark.parametrize("name", NAMES)
    def test_compiled_at_import(self, name):
        assert isinstance(getattr(lustrane, name), re.Pattern)

    def test_replaced_pattern_is_seen(self, monkeypatch):
        monkeypatch.setattr(lustrane, "_NUMBERED_SECTION_RE", re.compile(r"^(\d+)\)(.+)$"))
        assert F._split_numbered_sections("1)a\nb\n2、c") == ([], {1: ["b", "2、c"]})
