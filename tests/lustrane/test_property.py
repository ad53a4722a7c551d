"""format_data on random nested JSON-like data."""

from __future__ import annotations

import re

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

from markdown_reader import parse_markdown

BREAKS = ["\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
WORDS = ["床架", "储物", "Bed", "frame", "x", "42", "3.5", " ", "  ", "\u3000", "，", "。", ":"]
KEYS = ["type", "text", "content", "value", "title", "index", "rows", "headers", "table", "blocks", "items",
        "summary", "level", "label", "body", "prefix", "subsections", "subSections", "children", "sections", "asin"]
TYPES = ["paragraph", "text", "quote", "heading", "list", "table", "bullet", " Table ", "other"]

FORMATTER = AnswerReportFormatter()
SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def texts(pieces):
    return st.lists(st.sampled_from(pieces), max_size=8).map("".join)


# Any text the formatter may meet, including pipes, backslashes and every line boundary.
any_text = texts(WORDS + BREAKS + ["|", "\\", "\\|", "-", "#", "*", "`", "<br>", "1、", "---"])

scalars = st.one_of(st.none(), st.booleans(), st.integers(-10**20, 10**20), st.floats(allow_nan=False),
                    any_text, st.sampled_from(TYPES))

json_like = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=5),
        st.dictionaries(st.one_of(st.sampled_from(KEYS), any_text), children, max_size=6),
    ),
    max_leaves=40,
)


def deep(value, levels):
    for _ in range(levels):
        value = [{"type": "paragraph", "text": value}]
    return value


@SETTINGS
@given(sections=json_like, data_extra=json_like, depth=st.integers(0, 120))
def test_never_raises_and_stays_well_formed(sections, data_extra, depth):
    data = {"asin": data_extra, "diagnosis_report": {"sections": [
        {"subsections": [{"text": deep(sections, depth)}, sections]}, sections]}}
    for candidate in (data, {"diagnosis_report": {"sections": sections}}, {"diagnosisReport": sections}):
        text = FORMATTER.format_data(candidate)
        assert isinstance(text, str)
        assert not text.endswith("\n")
        assert "\n\n\n" not in text
        assert text.splitlines() == (text.split("\n") if text else [])
        assert all(line == line.rstrip() for line in text.split("\n"))
        parse_markdown(text)


# Table cells: anything the reader gives back literally (no inline markup).
cell_text = texts(["床架", "Bed", "x", "42", " ", "\u3000", "|", "\\", "\\|", "-", "#", ":", "，", "---"] + BREAKS)
# Plain content around the tables: no pipes or markup that could start a table or a code block.
plain_text = texts(["床架", "Bed", "frame", "x", "42", " ", "，", "。"] + BREAKS)


def expected_cell(value: str) -> str:
    text = "\n".join(value.splitlines())
    return re.sub("\n{3,}", "\n\n", text).strip()


table_sub = st.integers(1, 4).flatmap(lambda width: st.fixed_dictionaries({
    "table": st.fixed_dictionaries({
        "headers": st.lists(cell_text.filter(lambda t: t.strip()), min_size=width, max_size=width),
        "rows": st.lists(st.lists(cell_text, min_size=width, max_size=width), max_size=4),
    })
}))
plain_block = st.one_of(
    plain_text,
    st.fixed_dictionaries({"type": st.just("paragraph"), "text": plain_text}),
    st.fixed_dictionaries({"type": st.just("list"), "items": st.lists(plain_text, max_size=3)}),
)
text_sub = st.one_of(
    st.fixed_dictionaries({"text": plain_text}),
    st.fixed_dictionaries({"content": st.lists(plain_block, max_size=4)}),
    st.fixed_dictionaries({"blocks": st.lists(plain_block, max_size=4)}),
)
report = st.lists(st.fixed_dictionaries({"subsections": st.lists(st.one_of(table_sub, text_sub), max_size=4)}),
                  min_size=1, max_size=7)


@SETTINGS
@given(sections=report)
def test_tables_parse_back(sections):
    text = FORMATTER.format_data({"asin": "b0test", "diagnosis_report": {"sections": sections}})
    doc = parse_markdown(text)
    wanted = [sub["table"] for section in sections for sub in section["subsections"] if "table" in sub]
    assert len(doc.tables) == len(wanted)
    for table, given_table in zip(doc.tables, wanted):
        width = len(given_table["headers"])
        assert table.headers == [expected_cell(h) for h in given_table["headers"]]
        rows = given_table["rows"] or [["无"] + [""] * (width - 1)]
        assert table.rows == [[expected_cell(c) for c in row] for row in rows]
    assert doc.headings(1) == ["ASIN B0TEST Listing 优化诊断报告"]
    assert len(doc.headings(2)) == len(sections)
    assert doc.kinds().count("hr") == len(sections) - 1
