"""Generated answers: the inferred tables always hold one row per group, with
the group's own marker in the first column, whatever the lines under it say."""

from __future__ import annotations

import re
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

from markdown_reader import parse_report

F = AnswerReportFormatter()

# Lines that stress the free-text cutters: row-marker look-alikes, header and
# title words, labels with and without values, long sentences, pipes.
BODY_LINES = st.sampled_from([
    "问题：图2与图3重复", "问题：", "依据：模块3 评论", "建议改为：P1 先改主图", "优化方案：", "改进建议：缺失",
    "P0", "缺失", "主图", "模块说明", "优先级", "产品定位", "图片序号", "- 列表项", "（补充说明）",
    "这是一句很长的说明文字，用来确认超过三十五个字符的句子不会被当成新的一行开始。", "a | b", "问题逐项分析",
])
IMAGE_MARKERS = st.sampled_from(["图{n}", "图 {n}", "图{n}｜主图", "图{n} — 场景", "图{n}-细节"])
APLUS_MARKERS = st.sampled_from(["模块{n}", "模块 {n} — 品牌", "图{n} 安装", "模块{n}｜对比"])


def groups(markers):
    return st.lists(st.tuples(markers, st.lists(BODY_LINES, max_size=5)), min_size=1, max_size=6)


def answer_text(drawn):
    lines = ["整体说明"]
    for n, (marker, body) in enumerate(drawn, start=1):
        lines.append(marker.format(n=n))
        lines.extend(body)
    return "\n".join(lines)


def section_tables(question, text):
    lines = F._format_diagnosis_answer(question, {"answer": text})
    report = parse_report(f"## {question}. x\n\n" + "\n".join(lines))
    return report.table(1, 2), report.table(1, 3)


@settings(max_examples=60, deadline=None)
@given(groups(IMAGE_MARKERS))
def test_image_rows_follow_groups(drawn):
    issues, priorities = section_tables(3, answer_text(drawn))
    numbers = [f"图{n}" for n in range(1, len(drawn) + 1)]
    assert [row[0] for row in issues.rows] == numbers
    assert [row[1] for row in priorities.rows] == numbers
    assert [row[0] for row in priorities.rows] == [f"P{min(i, 3)}" for i in range(len(drawn))]
    assert all(len(row) == 5 and all(row) for row in issues.rows)


@settings(max_examples=60, deadline=None)
@given(groups(APLUS_MARKERS))
def test_aplus_rows_follow_groups(drawn):
    issues, priorities = section_tables(4, answer_text(drawn))
    assert len(issues.rows) == len(drawn) == len(priorities.rows)
    assert all(row[1] == "补充关键信息并增强购买信任" and all(row) for row in issues.rows)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.text("安装说明不清晰很多买家抱怨⚠ ", min_size=1, max_size=60),
                          st.lists(BODY_LINES, max_size=4)), min_size=1, max_size=9))
def test_review_rows_follow_points(drawn):
    circled = "①②③④⑤⑥⑦⑧⑨"
    lines = ["评论概览"]
    for n, (title, body) in enumerate(drawn):
        lines.append(f"{circled[n]} {title.strip() or '点'}")
        lines.extend(body)
    lines_out = F._format_diagnosis_answer(5, {"answer": "\n".join(lines)})
    report = parse_report("## 5. x\n\n" + "\n".join(lines_out))
    summary = report.table(1, 1)
    issues = report.table(1, 2)
    assert [row[0][0] for row in summary.rows] == list(circled[:len(drawn)])
    assert [row[0][0] for row in issues.rows] == list(circled[:len(drawn)])
    assert all(row[1] in ("高", "中") for row in issues.rows)


# The competitor heading "卖点.*对比" is searched for without backtracking; it
# must find exactly the lines the host's pattern finds, line feeds included.
SELLING_POINT = "卖点优劣势|卖点.*对比"
SELLING_POINT_RE = re.compile(SELLING_POINT, re.IGNORECASE)
PIECES = st.sampled_from(["卖点", "卖", "点", "对比", "对", "比", "优劣势", "卖点优劣", "\n", "\r", "\u2028", "a", " ",
                          "卖点优劣势", "点对", "比卖"])
LINES = st.lists(PIECES, max_size=12).map("".join)


@settings(max_examples=400, deadline=None)
@given(st.lists(LINES, min_size=1, max_size=4))
def test_selling_point_heading_matches_the_host_pattern(lines):
    found = [i for i, line in enumerate(lines) if SELLING_POINT_RE.search(line)]
    assert F._find_line(lines, SELLING_POINT) == (found[0] if found else -1)
    assert F._strip_marker_lines(lines, ["产品定位", SELLING_POINT]) == [
        line for line in lines if not SELLING_POINT_RE.search(line) and "产品定位" not in line]


@pytest.mark.parametrize("line,index", [
    ("卖点" * 40_000, -1), ("卖点" * 40_000 + "对比", 0), ("卖点" * 40_000 + "\n对比", -1),
    ("卖点 " * 30_000 + "\n卖点对比", 0),
])
def test_selling_point_heading_in_linear_time(line, index):
    started = time.perf_counter()
    assert F._find_line([line], SELLING_POINT) == index
    assert F._strip_marker_lines([line], [SELLING_POINT]) == ([] if index == 0 else [line])
    assert time.perf_counter() - started < 0.5
