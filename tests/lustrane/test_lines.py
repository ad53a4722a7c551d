"""Line renderers and blank-line handling."""

from __future__ import annotations

import re
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvok.amazon_rufus.services import lustrane

T = "Wooden Bed Frame"


@pytest.mark.parametrize("op,lines,expected", [
    ("_render_title_content", [T, "（共约 150 字符）"], ["> " + T, "", "**共约 150 字符**"]),
    ("_render_title_content", ["（共约 150 字符）", T], ["> " + T, "", "**共约 150 字符**"]),
    ("_render_title_content", [T, "S"], ["> " + T, "", "S"]),
    ("_render_title_content", ["共约 150 字符"], ["", "**共约 150 字符**"]),
    ("_render_title_content", [T], ["> " + T]),
    ("_render_title_content", [" 字符数 ( x ) "], ["", "** 字符数 ( x ) **"]),
    ("_render_title_content", ["( 共约 5 字符 )"], ["", "** 共约 5 字符 **"]),
    ("_render_optimized_title", ["New title"], ["> **New title**"]),
    ("_render_optimized_title", ["New title", ""], ["> **New title**", "", "#### 优化对比说明", "无"]),
    ("_render_optimized_title", [" x ", "a", "Step 2 y"],
     ["> ** x **", "", "#### 优化对比说明", "a", "", "#### Step 2 y"]),
    ("_render_bullet_content", ["1", "Fits most beds", "2", "Sturdy frame"],
     ["#### Bullet 1：Fits most beds", "#### Bullet 2：Sturdy frame"]),
    ("_render_bullet_content", ["bullet #3 - Quiet design", "Detail"], ["#### Bullet 3：Quiet design", "Detail"]),
    ("_render_bullet_content", ["Bullet 4"], ["#### Bullet 4"]),
    ("_render_bullet_content", ["Bullet 5：  材质  "], ["#### Bullet 5：材质"]),
    ("_render_bullet_content", ["Easy Assembly: tools included", "More text"],
     ["#### Bullet 1：Easy Assembly: tools included", "", "More text"]),
    ("_render_bullet_content", ["x", "5"], ["x", "", "5"]),
    ("_render_bullet_content", ["5"], ["5"]),
    ("_render_bullet_content", ["3)", "A", "4、", "B"], ["#### Bullet 3：A", "#### Bullet 4：B"]),
    ("_render_bullet_content", ["size: large"], ["size: large"]),
    ("_render_bullet_content", ["", ""], ["无"]),
    ("_render_bullet_content", ["a", "", "b"], ["a", "", "", "b"]),
    ("_render_bullet_content", ["a", " ", "b"], ["a", "", " ", "", "b"]),
    ("_render_summary_bullets", ["核心卖点", "说明文字。", "- 已有条目", "第二个标题"],
     ["- **1** 核心卖点 说明文字。", "- 已有条目", "- **2** 第二个标题"]),
    ("_render_summary_bullets", ["说明文字。"], ["说明文字。"]),
    ("_render_summary_bullets", ["- **x** y", "说明。", "更多。"], ["- **x** y 说明。 更多。"]),
    ("_render_plain_lines", ["Step 1 打开包装", "内容"], ["#### Step 1 打开包装", "内容"]),
    ("_render_plain_lines", ["intro", "step 2: x"], ["intro", "", "#### step 2: x"]),
    ("_render_plain_lines", ["Step1 x"], ["Step1 x"]),
    ("_render_plain_lines", ["", "  "], ["无"]),
    ("_trim_blank", ["", "  ", "a", "", "b", " "], ["a", "", "b"]),
    ("_trim_blank", [" a "], [" a "]),
    ("_trim_blank", ["", " \u3000"], ["无"]),
])
def test_renderers(formatter, op, lines, expected):
    before = list(lines)
    assert getattr(formatter, op)(lines) == expected
    assert lines == before


@pytest.mark.parametrize("op", ["_render_title_content", "_render_optimized_title", "_render_bullet_content",
                                "_render_summary_bullets", "_render_plain_lines", "_trim_blank"])
def test_empty_content_is_placeholder(formatter, op):
    assert getattr(formatter, op)([]) == ["无"]


def test_nine_label_lines(formatter):
    lines = [f"Label{i}: text" for i in range(1, 10)]
    out = formatter._render_bullet_content(lines)
    expected = []
    for i in range(1, 9):
        expected += [f"#### Bullet {i}：Label{i}: text", ""]
    expected.append("Label9: text")
    assert out == expected


def test_trim_blank_reads_non_strings_by_text(formatter):
    assert formatter._trim_blank([None, "", 0, "  "]) == [None, "", 0]


@pytest.mark.parametrize("line,heading", [
    ("  核心卖点  ", True), ("结论：", True), ("", False), ("说明文字。", False), ("x" * 28, True), ("x" * 29, False),
    ("abc;", False), ("abc,", False),
])
def test_summary_heading(formatter, line, heading):
    assert formatter._looks_like_summary_heading(line) is heading


@pytest.mark.parametrize("text,collapsed", [
    ("\n\n a  \n\n\n b\t\n", "\n a\n\n b"),
    ("a\r\nb\rc", "a\nb\nc"),
    ("", ""),
    ("   ", ""),
    ("a\u2028b\x0cc", "a\nb\nc"),
    ("a\n \n\t\nb\n\n", "a\n\nb"),
])
def test_collapse_blank_lines(formatter, text, collapsed):
    assert formatter._collapse_blank_lines(text) == collapsed


class TestBulletLinePattern:
    ORIGINAL = re.compile(r"^Bullet\s*#?(\d+)\s*[-—:：]?\s*(.*)$", re.IGNORECASE)

    def render_original(self, line):
        m = self.ORIGINAL.match(line)
        return None if m is None else (m.group(1), m.group(2).strip())

    def render_module(self, line):
        m = lustrane._BULLET_LINE_RE.match(line)
        return None if m is None else (m.group(1), m.group("text").strip())

    @settings(max_examples=400, deadline=None)
    @given(st.text(alphabet=" \t\n\r\x0b\u3000#-—:：12ab", max_size=14))
    def test_same_matches_and_groups_as_the_plain_pattern(self, tail):
        for head in ("Bullet", "bullet ", "BULLET #"):
            line = head + tail
            assert self.render_module(line) == self.render_original(line)

    @pytest.mark.parametrize("line", [
        "Bullet 1" + " " * 5000 + "\n" + " " * 5000 + "x\ny",
        "Bullet 1" + " \n" * 4000 + "x\ny",
        "Bullet " + "1" * 5000 + " " * 5000 + "\nz\ny",
    ])
    def test_no_catastrophic_backtracking(self, formatter, line):
        start = time.perf_counter()
        out = formatter._render_bullet_content([line])
        assert time.perf_counter() - start < 0.5
        assert out == [line]
