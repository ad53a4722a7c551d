"""The Markdown-like text parser of answer texts."""

from __future__ import annotations

import pytest


def text(t):
    return {"kind": "text", "text": t}


def heading(level, t):
    return {"kind": "heading", "level": level, "text": t}


def item(t):
    return {"kind": "list_item", "text": t}


def table(header, rows):
    return {"kind": "table", "header": header, "rows": rows}


FENCE = "```"


@pytest.mark.parametrize("source,blocks", [
    ("", []),
    ("\n \n", []),
    ("a\r\nb\rc", [text("a\nb\nc")]),
    ("Intro\n\n## 结论\n- 第一点\n  补充说明\n 2) 第二点",
     [text("Intro"), heading(2, "结论"), item("第一点 补充说明"), item("第二点")]),
    ("| 维度 | 数据 |\n| :--- | ---: |\n| 评分 | 4.5 |\n\n后记",
     [table(["维度", "数据"], [["评分", "4.5"]]), text("后记")]),
    ("| a | b |\n|---|---|", [table(["a", "b"], [])]),
    ("| a | b |\nplain", [text("| a | b |\nplain")]),
    ("| a | b |\n|---|---|\n| 1 | 2 |\nplain text", [table(["a", "b"], [["1", "2"]]), text("plain text")]),
    ("| a | b |\n|---|---|\nplain text", [table(["a", "b"], []), text("plain text")]),
    ("| a | b |\n|---|---|\n| c | d |\n|---|---|", [table(["a", "b"], [["c", "d"]]), text("|---|---|")]),
    ("| a | b |\n|---|---|\n|---|---|\nx", [table(["a", "b"], []), text("|---|---|\nx")]),
    ("a | b\n--- | ---", [table(["a", "b"], [])]),
    (f"{FENCE}py\n# not a heading\n\n- not an item\n{FENCE}",
     [text(f"{FENCE}py\n# not a heading\n\n- not an item\n{FENCE}")]),
    (f"above\n{FENCE}\ncode  \n{FENCE}\nbelow", [text(f"above\n{FENCE}\ncode\n{FENCE}\nbelow")]),
    (f"{FENCE}\nunclosed\n\n# x", [text(f"{FENCE}\nunclosed\n\n# x")]),
    (f"intro\n{FENCE}py\ncode", [text(f"intro\n{FENCE}py\ncode")]),
    ("- item\nplain\n  indented", [item("item indented"), text("plain")]),
    ("####### seven\n#tag", [text("####### seven\n#tag")]),
    ("# ", [text("#")]),
    ("## Title ##", [heading(2, "Title ##")]),
    ("１. 项\n-\u3000项2", [item("项"), item("项2")]),
    ("**bold**\n---\n1.5 kg\n+ item\n2024. text", [text("**bold**\n---\n1.5 kg\n+ item"), item("text")]),
    ("- a | b\n|---|---|", [table(["- a", "b"], [])]),
    ("  indented para\n   more", [text("indented para\n   more")]),
])
def test_fallback_blocks(formatter, source, blocks):
    assert formatter._build_text_fallback_blocks(source) == blocks


@pytest.mark.parametrize("line,cells", [
    ("| a |", None),
    ("| - | |", None),
    ("no pipe", None),
    ("a|b", ["a", "b"]),
    ("| a | | b |", ["a", "", "b"]),
    ("|| a | b ||", ["", "a", "b", ""]),
    ("a \\| b", ["a \\", "b"]),
    ("| - | x |", ["-", "x"]),
    ("||", None),
    ("| | x |", ["", "x"]),
])
def test_pipe_row(formatter, line, cells):
    assert formatter._parse_pipe_row(line) == cells


@pytest.mark.parametrize("cells,is_delimiter", [
    (["---", ":---:", "----:"], True), (["--"], False), ([], False), (["---", "x"], False), ([" --- "], True),
    ([":-:"], False),
])
def test_delimiter_row(formatter, cells, is_delimiter):
    assert formatter._is_markdown_delimiter_row(cells) is is_delimiter


def test_normalize_text_lines(formatter):
    assert formatter._normalize_text_lines("") == [""]
    assert formatter._normalize_text_lines("a\r\nb\r\rc\n") == ["a", "b", "", "c", ""]
    assert formatter._normalize_text_lines("a\u2028b") == ["a\u2028b"]


def test_table_at_and_past_the_end(formatter):
    lines = ["x", "| a | b |", "| --- | --- |", "| 1 | 2 |", ""]
    assert formatter._parse_markdown_table(lines, 1) == (table(["a", "b"], [["1", "2"]]), 4)
    assert formatter._parse_markdown_table(lines, 0) is None
    assert formatter._parse_markdown_table(lines, 9) is None


@pytest.mark.parametrize("line,block", [
    ("  ### h  ", heading(3, "h")),
    ("#", None),
    ("#\u3000x", heading(1, "x")),
])
def test_heading(formatter, line, block):
    assert formatter._parse_markdown_heading(line) == block


@pytest.mark.parametrize("line,block", [
    ("• x", item("x")), ("* x", item("x")), ("- ", None), ("3) y", item("y")), ("3)y", None),
])
def test_list_item(formatter, line, block):
    assert formatter._parse_markdown_list_item(line) == block
