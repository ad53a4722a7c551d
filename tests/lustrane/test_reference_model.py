"""Generated inputs checked against a naive plain-Python restatement of the
formatter's algorithms (reference_model.py): the text parser, the row cutters,
the normalisers and line renderers, value extraction, the display blocks and
link lists, the seven inferrers, the structured report and the free-text
report as a whole."""

from __future__ import annotations

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import reference_model as model
from tarvok.amazon_rufus.services.lustrane import DIAGNOSIS_TABLE_SCHEMAS

CHECK = settings(max_examples=100, deadline=None, suppress_health_check=list(HealthCheck))

TEXT_TOKENS = [
    "|", " | ", "---", ":---", "-", "*", "•", "#", "## ", "```", "1.", "2)", " ", "  ", "\n", "\r\n", "\r", "\t",
    "a", "文", "x y", "\u3000", "１", ":", "。", "第 2 点", "Bullet 3", "图", "P1", "（", "\u2028", "问题", "问题：",
    "依据", "建议改为：", "现有表达", "Ab:", "3", "、", "✅", "→", "共约", "Step ", "1、", "12345、", "- **",
]
ANSWER_TOKENS = [
    "当前标题", "：", "维度", "问题逐项分析", "建议优化标题", "优化核心逻辑", "问题", "依据", "建议改为", "改进建议",
    "优化方案", "现有表达", "第一点", "第 3 点", "第1点", "Bullet #2", "图1", "图 2", "模块 3", "｜", "—", "-", " ",
    "①", "②", "⚠", "抱怨", "负向", "| 评论 | x |", "| 建议 | y |", "产品定位", "核心参数", "卖点", "对比", "机会点",
    "综合结论", "整体", "改动要点", "a", "Bed", "x" * 30, "。", "1、", "3、", "P1", "缺失", "问题类型", "共约",
    "Step 1", "Ab: c", "1", "•", "\u3000", "核心逻辑", "综合优化", "✅", "→",
]

text = st.lists(st.sampled_from(TEXT_TOKENS), max_size=40).map("".join)
line = text.map(lambda s: s.replace("\n", "").replace("\r", ""))
answer_line = st.lists(st.sampled_from(ANSWER_TOKENS), min_size=1, max_size=5).map("".join)
content_lines = st.lists(answer_line.map(str.strip).filter(bool), max_size=12)


@CHECK
@given(text)
def test_text_parser_and_normalisers(formatter, t):
    assert formatter._build_text_fallback_blocks(t) == model.fallback(t)
    assert formatter._normalize_answer_markdown(t) == model.answer_md(t)
    assert formatter._normalize_content_lines(t) == model.content_lines(t)
    assert formatter._collapse_blank_lines(t) == model.collapse(t)
    assert formatter._split_numbered_sections(t) == model.split_numbered(t)


@CHECK
@given(st.lists(line, max_size=14), st.integers(1, 5), st.booleans())
def test_fixed_rows(formatter, lines, width, continues):
    assert formatter._parse_fixed_rows(lines, width, last_cell_continues=continues) == model.fixed(
        lines, width, continues
    )


@CHECK
@given(st.lists(line, max_size=10))
def test_line_renderers_and_values(formatter, lines):
    assert formatter._render_bullet_content(lines) == model.bullets(lines)
    assert formatter._render_title_content(lines) == model.title_content(lines)
    assert formatter._render_summary_bullets(lines) == model.summ(lines)
    assert formatter._render_plain_lines(lines) == model.plain(lines)
    assert formatter._to_pair_lines(lines, default_key="K") == model.pair_lines(lines, "K")
    assert formatter._strip_bullets(lines) == model.strip_bullets(lines)
    assert list(formatter._table_key_values(lines).items()) == list(model.tkv(lines).items())
    for label in model.STOPS:
        assert formatter._chunk_value(lines, label) == model.chunk_value(lines, label)
    for one in lines:
        assert formatter._short_value(one) == model.short(one)
        assert formatter._md_cell(one) == model.md_cell(one)
        assert formatter._looks_like_summary_heading(one) == model.summ_head(one)


@CHECK
@given(st.lists(line, min_size=1, max_size=6), st.data())
def test_extract_after_marker(formatter, lines, data):
    start = data.draw(st.integers(-1, len(lines) - 1))
    end = data.draw(st.integers(-2, len(lines) + 2))
    marker = data.draw(st.sampled_from(["当前标题", "a", ".", "共约"]))
    assert formatter._extract_after_marker(lines, start, end, marker) == model.extract_after(lines, start, end, marker)


@CHECK
@given(content_lines)
def test_inferrers(formatter, lines):
    assert formatter._infer_title_sections(lines) == model.title(lines)
    assert formatter._infer_bullet_sections(lines) == model.bullet(lines)
    assert formatter._infer_image_sections(lines) == model.imgaplus(lines, 3)
    assert formatter._infer_aplus_sections(lines) == model.imgaplus(lines, 4)
    assert formatter._infer_review_sections(lines) == model.review(lines)
    competitor = formatter._infer_competitor_sections(lines)
    assert list(competitor.items()) == list(model.competitor(lines).items())
    assert formatter._infer_overall_sections(lines) == model.overall(lines)


SUBSECTION_KEYS = list(DIAGNOSIS_TABLE_SCHEMAS) + [(1, 1), (1, 3), (2, 1), (2, 4), (6, 2), (9, 9)]


@CHECK
@given(st.lists(answer_line, max_size=10), st.sampled_from(SUBSECTION_KEYS))
def test_diagnosis_subsection(formatter, lines, key):
    assert formatter._render_diagnosis_subsection(*key, lines) == model.render_sub(*key, lines)


answer_text = st.lists(answer_line, max_size=12).map("\n".join)
answer = st.one_of(
    st.none(),
    answer_text,
    st.fixed_dictionaries(
        {},
        optional={
            "answer": st.one_of(answer_text, st.integers(0, 3)),
            "summary": answer_text,
            "summaryText": answer_text,
            "text": answer_text,
            "isSuccess": st.booleans(),
            "productLinks": st.lists(st.sampled_from(["p", " ", {"asin": "B1", "title": "T"}]), max_size=2),
        },
    ),
)


@CHECK
@given(st.lists(answer, max_size=9), st.sampled_from([None, " b0x ", 5, ""]))
def test_official_report(formatter, answers, asin):
    data = {"asin": asin}
    assert formatter._format_official_report(data, answers, []) == model.official_report(data, answers)
    for i, one in enumerate(answers, 1):
        assert formatter._answer_text(i, one) == model.answer_text(i, one)


leaf_words = st.sampled_from([
    "", " ", "a", "x|y", "a\\b", "\n", "a\n\n\nb", " 2 ", "7", "-1", "0", "heading", "list", "quote", "table",
    "bullet", "paragraph", "TEXT", " Heading ", "text", "title", "rows", "headers", "\u2028", "\r\n", "h", "k",
    "维度", "|a|b|", "|---|---|", "- i\n  j", "# h", "```", "list_item", "table_row",
])
leaf = st.one_of(st.none(), st.booleans(), st.integers(-3, 9), st.floats(allow_nan=False, width=16), leaf_words)
keys = st.sampled_from([
    "type", "text", "content", "value", "title", "level", "items", "rows", "headers", "label", "body", "prefix",
    "index", "table", "blocks", "summary", "subsections", "children", "subSections", "k", "h", "asin", "sections",
    "cells",
])
nested = st.recursive(
    leaf, lambda c: st.one_of(st.lists(c, max_size=4), st.dictionaries(st.one_of(keys, leaf_words), c, max_size=5)),
    max_leaves=25,
)


@CHECK
@given(nested, nested)
def test_structured_report(formatter, data, report):
    report = report if isinstance(report, dict) else {"sections": report}
    data = data if isinstance(data, dict) else {"asin": data}
    assert formatter._format_structured_diagnosis_report(data, report) == model.structured_report(data, report)


@CHECK
@given(st.fixed_dictionaries({}, optional={"text": leaf, "isSuccess": leaf, "blocks": nested}))
def test_answer_body(formatter, one):
    assert formatter._format_answer_body(1, one) == model.body(one)


@CHECK
@given(nested, st.booleans())
def test_link_items(formatter, items, include_source):
    assert formatter._format_link_items(items, include_source=include_source) == model.links(items, include_source)


def test_model_keeps_tables_in_a_value_list_apart(formatter):
    value = ["a", {"type": "table", "rows": [{"k": 1}]}, {"type": "table", "rows": [{"k": 2}]}, "b"]
    expected = ["a", "", "| k |", "| --- |", "| 1 |", "", "| k |", "| --- |", "| 2 |", "", "b"]
    assert model.structured_value(value) == expected
    assert formatter._render_structured_value(value) == expected
