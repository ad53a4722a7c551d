"""Text handling done on the string's own data, against the host's own str and re.

Each operation here scans, strips, splits or matches a fixed pattern in native
code; generated texts full of the host's line boundaries, white space, pipes,
backslashes and wide or lone code points must give what the plain Python
expression gives.
"""

from __future__ import annotations

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvok.amazon_rufus.services import lustrane
from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

F = AnswerReportFormatter()
SETTINGS = settings(max_examples=300, deadline=None)

BREAKS = ["\n", "\r", "\r\n", "\n\r", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
# White space that is no line boundary, then ordinary and awkward code points.
SPACES = [" ", "\t", "\x1f", "\xa0", "\u3000", "\u2000", "\u200b"]
OTHERS = ["a", "Z", "7", "|", "\\", "<br>", "é", "床", "😀", "\ud800", "、", "-", "#"]

texts = st.lists(st.sampled_from(BREAKS + SPACES + OTHERS), max_size=24).map("".join)
# Mostly line boundaries and blanks: long runs of them are the cases that matter.
break_heavy = st.lists(st.sampled_from(BREAKS + SPACES + ["x", "|"]), max_size=24).map("".join)


def plain_md_cell(text):
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    text = "\n".join(text.splitlines())
    text = re.sub(r"\n{3,}", "\n\n", text)
    return text.strip().replace("\\", "\\\\").replace("|", "\\|").replace("\n", "<br>")


def plain_collapse(text):
    out, in_run = [], False
    for line in text.splitlines():
        line = line.rstrip()
        if not line:
            if not in_run:
                out.append("")
            in_run = True
        else:
            out.append(line)
            in_run = False
    while out and out[-1] == "":
        out.pop()
    return "\n".join(out)


class TestCells:
    @SETTINGS
    @given(st.one_of(texts, break_heavy))
    def test_same_as_host(self, text):
        assert F._md_cell(text) == plain_md_cell(text)

    @pytest.mark.parametrize("text, cell", [
        ("a\u2028\u2029\x85b", "a<br><br>b"),
        ("a\r\n\r\nb", "a<br><br>b"),
        ("a\n \n\nb", "a<br> <br><br>b"),
        ("\x1f|\\\x1f", "\\|\\\\"),
        ("é\u2028", "é"),
    ])
    def test_examples(self, text, cell):
        # Equal only when the result has the narrowest kind that holds it.
        assert F._md_cell(text) == cell

    def test_replaced_break_pattern_is_used(self, monkeypatch):
        monkeypatch.setattr(lustrane, "_BREAK_RUN_RE", re.compile(r"\n{2,}"))
        assert F._md_cell("a\n\nb") == "a<br><br>b"
        monkeypatch.setattr(lustrane, "_BREAK_RUN_RE", re.compile(r"\n"))
        assert F._md_cell("a\nb") == "a<br><br>b"


class TestCollapseBlankLines:
    @SETTINGS
    @given(st.one_of(texts, break_heavy))
    def test_same_as_host(self, text):
        assert F._collapse_blank_lines(text) == plain_collapse(text)


class TestSplitLines:
    @SETTINGS
    @given(st.one_of(texts, break_heavy))
    def test_value_lines_same_as_host(self, text):
        assert F._render_structured_value(text) == (text.strip().splitlines() if text.strip() else [])

    # Long runs of one width of code unit with boundaries anywhere in them, so
    # every block position and every boundary meets the block-wise scan.
    @SETTINGS
    @given(st.sampled_from(["a", "é", "床", "😀", "\x86", "\u2027", "\u202a", "\x1f"]),
           st.lists(st.tuples(st.integers(0, 70), st.sampled_from(BREAKS)), max_size=4))
    def test_boundaries_anywhere_in_long_lines(self, filler, cuts):
        text = "x" + filler * 70 + "y"
        for at, boundary in sorted(cuts, reverse=True):
            text = text[:at + 1] + boundary + text[at + 1:]
        assert F._render_structured_value(text) == text.strip().splitlines()

    @SETTINGS
    @given(st.one_of(texts, break_heavy))
    def test_line_breaks_become_spaces_in_the_asin(self, text):
        asin = text.strip().upper()
        title = F.format_data({"asin": text, "answers": [None]}).split("\n")[0]
        if asin:
            assert title == f"# ASIN {' '.join(asin.splitlines())} Listing 优化诊断报告"


class TestStrip:
    @SETTINGS
    @given(texts)
    def test_item_text_strips_host_white_space(self, text):
        assert F._structured_item_text(text) == text.strip()

    @SETTINGS
    @given(st.one_of(texts, st.sampled_from(SPACES)), st.one_of(texts, st.sampled_from(SPACES)))
    def test_item_with_prefix(self, prefix, text):
        expected = text.strip()
        if prefix.strip():
            expected = ("**" + prefix.strip() + "** " + text.strip()).strip()
        assert F._structured_item_text({"prefix": prefix, "text": text}) == expected

    @SETTINGS
    @given(st.lists(st.one_of(texts, st.sampled_from(SPACES)), max_size=6))
    def test_trim_blank(self, lines):
        start, end = 0, len(lines)
        while start < end and not lines[start].strip():
            start += 1
        while end > start and not lines[end - 1].strip():
            end -= 1
        assert F._trim_blank(lines) == (lines[start:end] or ["无"])


class TestLazyPatterns:
    def test_import_compiles_no_pattern(self):
        import subprocess
        import sys

        code = (
            "import re\n"
            "import tarvok.amazon_rufus.services.lustrane as m\n"
            "assert not [n for n in vars(m) if n.endswith('_RE')], 'compiled at import'\n"
            "assert isinstance(m._BREAK_RUN_RE, re.Pattern)\n"
            "assert m._BREAK_RUN_RE is m._BREAK_RUN_RE\n"
        )
        subprocess.run([sys.executable, "-c", code], check=True)

    def test_unknown_name_is_an_attribute_error(self):
        with pytest.raises(AttributeError, match="has no attribute '_NO_SUCH_RE'"):
            lustrane._NO_SUCH_RE


class TestTableLines:
    # The table writer escapes cells inline while _md_cell is the module's
    # own; any replacement, even one made while the table is being written,
    # must be called for every later cell.

    def test_cell_replaced_on_the_instance(self):
        f = AnswerReportFormatter()
        f._md_cell = lambda value: f"<{value}>"
        assert f._markdown_table(["h"], [["a|b"]]) == ["| <h> |", "| --- |", "| <a|b> |"]

    def test_cell_replaced_while_writing(self, monkeypatch):
        class Switch:
            def __str__(self):
                monkeypatch.setattr(Derived, "_md_cell", lambda self, value: "X")
                return "s|w"

        class Derived(AnswerReportFormatter):
            pass

        lines = Derived()._markdown_table(["h1", "h2", "h3"], [["a|", Switch(), "b", "c"]])
        assert lines == ["| h1 | h2 | h3 |", "| --- | --- | --- |", "| a\\| | s\\|w | X |"]

    def test_cell_result_not_str_fails_as_join_does(self, monkeypatch):
        calls = []

        def cell(self, value):
            calls.append(value)
            return None if value == "b" else value

        monkeypatch.setattr(AnswerReportFormatter, "_md_cell", cell)
        with pytest.raises(TypeError, match="sequence item 1: expected str instance, NoneType found"):
            F._markdown_table(["a", "b", "c"], [])
        assert calls == ["a", "b", "c"]  # the whole line is made before the join fails

    def test_replaced_pad_row_is_used(self, monkeypatch):
        monkeypatch.setattr(AnswerReportFormatter, "_pad_row", lambda self, row, width: ["p"] * width)
        assert F._markdown_table(["a", "b"], [["x"]])[2] == "| p | p |"

    @SETTINGS
    @given(st.lists(texts, min_size=1, max_size=3), st.lists(st.lists(texts, max_size=4), max_size=3))
    def test_same_as_cells_joined(self, headers, rows):
        def line(cells):
            return "| " + " | ".join(plain_md_cell(c) for c in cells) + " |"

        def pad(row):
            if len(row) > len(headers):
                return row[: len(headers) - 1] + ["\n".join(row[len(headers) - 1:]).strip()]
            return row + [""] * (len(headers) - len(row))

        expected = [line(headers), "| " + " | ".join("---" for _ in headers) + " |"]
        expected += [line(pad(row)) for row in rows]
        assert F._markdown_table(headers, rows) == expected


class TestIntValue:
    @staticmethod
    def plain(value, default):
        try:
            return int(str(value).strip())
        except (TypeError, ValueError):
            return default

    @SETTINGS
    @given(st.lists(st.sampled_from(list("0123456789+-_ ") + ["\u0663", "\u3000", "\n", "a", "e", "."]),
                    max_size=22).map("".join))
    def test_text_same_as_host(self, text):
        assert F._int_value(text, -7) == self.plain(text, -7)

    @pytest.mark.parametrize("value", [0, -5, 2**63, -(2**63) - 1, 10**5000, True, 3.9, None, ["7"]],
                             ids=["0", "-5", "2**63", "-2**63-1", "10**5000", "True", "3.9", "None", "list"])
    def test_numbers_same_as_host(self, value):
        assert F._int_value(value, -7) == self.plain(value, -7)


class HostRe:
    """The re module seen through a stand-in, so the formatter takes its host path."""

    def __init__(self):
        self.compiled = []

    def __getattr__(self, name):
        return getattr(re, name)

    def escape(self, text):
        return re.escape(text)

    def compile(self, pattern, flags=0):
        self.compiled.append(pattern)
        return re.compile(pattern, flags)


labels = st.lists(st.sampled_from(list("()[]{}?*+-|^$\\.&~# \t\n\r\v\f:：") + ["问题", "a", "é", "😀"]),
                  min_size=1, max_size=8).map("".join)


class TestEscapeAndCompile:
    @SETTINGS
    @given(labels, st.lists(st.one_of(labels, st.sampled_from(["问题：x", "依据", "y"])), max_size=4))
    def test_label_search_same_as_host_escape(self, label, rest):
        chunk = [label + "：值"] + rest + [label, "- " + label + ":z"]
        native = F._chunk_value(chunk, label)
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(lustrane, "re", HostRe())
            assert F._chunk_value(chunk, label) == native

    def test_replaced_re_compiles_every_pattern(self, monkeypatch):
        F._find_line(["x"], "x")  # compiled once by the module's own re
        host = HostRe()
        monkeypatch.setattr(lustrane, "re", host)
        assert F._find_line(["a", "xb"], "x") == 1
        assert F._find_line(["a", "xb"], "x") == 1
        assert host.compiled == ["x", "x"]


def host_copy(name):
    """The module's pattern `name` as an equal pattern of another object: the host path runs it."""
    own = getattr(lustrane, name)
    return re.compile("(?:" + own.pattern + ")", own.flags)


# Lines around the numbered headings: digits of several scripts, the comma, breaks.
heading_lines = st.lists(st.sampled_from(["1", "9", "0", "12", "\u0663", "\uff11", "、", "、x", "x", " ", "\n", "\r",
                                          "\u2028", "a"]), max_size=8).map("".join)


class TestNumberedPatterns:
    @SETTINGS
    @given(st.lists(heading_lines, max_size=6))
    def test_sections_same_as_host(self, lines):
        class Given(AnswerReportFormatter):
            def _normalize_content_lines(self, text):
                return list(lines)

        native = Given()._split_numbered_sections("x")
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(lustrane, "_NUMBERED_SECTION_RE", host_copy("_NUMBERED_SECTION_RE"))
            assert Given()._split_numbered_sections("x") == native

    @SETTINGS
    @given(st.lists(heading_lines, max_size=6))
    def test_headings_same_as_host(self, lines):
        native = F._drop_intro_and_headers(1, 1, lines)
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(lustrane, "_NUMBERED_HEADING_RE", host_copy("_NUMBERED_HEADING_RE"))
            assert F._drop_intro_and_headers(1, 1, lines) == native

    @pytest.mark.parametrize("line, number", [
        ("1、a", 1), ("1234、a", 1234), ("12345、a", None), ("0、a", None), ("1、", None),
        ("1、a\n", 1), ("1、\n", None), ("1、a\nb", None), ("1\u0663、a", 13),
    ])
    def test_section_examples(self, line, number):
        class Given(AnswerReportFormatter):
            def _normalize_content_lines(self, text):
                return [line]

        intro, sections = Given()._split_numbered_sections("x")
        assert (list(sections) or [None])[0] == number


markers = st.lists(st.sampled_from(BREAKS + SPACES + ["•", "-", "*", "x", "- y", "\n\n\n\n"]), max_size=16).map("".join)


class TestLineNormalisers:
    @SETTINGS
    @given(st.one_of(texts, break_heavy, markers))
    def test_same_as_model(self, text):
        import reference_model as model

        assert F._normalize_answer_markdown(text) == model.answer_md(text)
        assert F._normalize_content_lines(text) == model.content_lines(text)

    def test_replaced_break_pattern_is_used(self, monkeypatch):
        monkeypatch.setattr(lustrane, "_BREAK_RUN_RE", re.compile(r"\n{2,}"))
        assert F._normalize_answer_markdown("a\n\nb\n\n\n\nc") == "a\n\nb\n\nc"
        monkeypatch.setattr(lustrane, "_BREAK_RUN_RE", re.compile(r"b"))
        assert F._normalize_answer_markdown("a\nb") == "a\n\n\n"


# Pattern pieces the inferrers build: marker words, alternations, anchors,
# escaped labels and their colon tails, with cased letters and stray specials.
PATTERN_PIECES = ["综合结论", "问题", "依据", "|", "^", "[:：]?$", "[:：]", "\\(", "\\-", "\\ ", "\\\n", "\\\\",
                  "x", "A", "ſ", "1", ".*", "(", "{", "}", "-", "&", " ", "：", ":"]
LINE_PIECES = ["综合结论", "问题", "依据", "：", ":", "\n", "(", "-", "\\", " ", "\n", "x", "X", "s", "S", "1",
               "a", "{", "&"]
patterns = st.lists(st.sampled_from(PATTERN_PIECES), max_size=6).map("".join)
pattern_lines = st.lists(st.lists(st.sampled_from(LINE_PIECES), max_size=5).map("".join), max_size=5)


class TestLiteralPatterns:
    @staticmethod
    def outcome(call):
        try:
            return call()
        except re.error as e:
            return ("re.error", str(e))

    @SETTINGS
    @given(pattern_lines, patterns, st.integers(-1, 3))
    def test_find_line_same_as_host(self, lines, pattern, start):
        native = self.outcome(lambda: F._find_line(lines, pattern, start))
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(lustrane, "re", HostRe())
            assert self.outcome(lambda: F._find_line(lines, pattern, start)) == native

    @pytest.mark.parametrize("lines, pattern, found", [
        (["a", "问题：x"], "^问题[:：]?$|^问题[:：]", 1),
        (["问题x", "问题\n"], "^问题[:：]?$|^问题[:：]", 1),
        (["问题：\n"], "^问题[:：]?$|^问题[:：]", 0),
        (["看综合结论"], "综合结论", 0),
        (["看综合结论"], "^综合结论", -1),
        (["S"], "s", 0),
        (["ſ"], "s", 0),
    ])
    def test_examples(self, lines, pattern, found):
        assert F._find_line(lines, pattern) == found


stop_lines = st.lists(st.sampled_from(["问题", "依据", "建议改为", "改进建议", "优化方案", "现有表达", "：", ":", "\n",
                                       " ", "x", "问"]), max_size=4).map("".join)


class TestStopLabels:
    @SETTINGS
    @given(st.lists(stop_lines, max_size=6))
    def test_value_ends_where_the_host_pattern_says(self, rest):
        chunk = ["依据：起点"] + rest
        native = F._chunk_value(chunk, "依据")
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(lustrane, "_STOP_LABEL_LINE_RE", host_copy("_STOP_LABEL_LINE_RE"))
            assert F._chunk_value(chunk, "依据") == native


class Key(str):
    pass


class TestHeaders:
    @SETTINGS
    @given(st.lists(st.one_of(st.dictionaries(st.one_of(st.sampled_from(["a", "b", "列", "1"]), st.integers(0, 2),
                                                        st.sampled_from([Key("a"), Key("c")])),
                                              st.none(), max_size=4),
                              st.just("row")), max_size=4))
    def test_same_as_plain(self, rows):
        headers = []
        for row in rows:
            if isinstance(row, dict):
                for key in row:
                    if str(key) not in headers:
                        headers.append(str(key))
        assert F._headers_from_structured_rows(rows) == headers
