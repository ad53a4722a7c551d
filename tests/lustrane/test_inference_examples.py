"""Worked examples of the free-text report: assembly, answer text and numbered
sections, the marker and line toolkit, value extraction and the seven
per-question inferrers."""

from __future__ import annotations

import pytest

from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

HEAD = "# ASIN {} Listing 优化诊断报告"
ADVICE = "按买家决策路径重排五点：先讲空间与安全，再讲差异化功能，最后用结构、灯光、收纳和安装预期支撑转化。"
IMAGE_SUMMARY = "围绕买家决策疑问重建图片顺序：先讲清产品结构，再解释功能细节，最后用尺寸、安装和变体信息降低购买不确定性。"
APLUS_SUMMARY = "A+ 不应只复述参数，应承担场景代入、细节证明和风险消除的作用，让买家在下单前确认尺寸、功能、安装与耐用性。"
REVIEW_SUMMARY = "评论优化的核心是放大真实优势，同时把已暴露的安装、五金、耐用性和抽屉体验风险提前解释清楚，降低期望落差。"
OVERALL_SUMMARY = "优先处理最影响买家快速判断和下单信心的页面信息，先解决描述准确性，再补充场景化与证据型表达。"


# ------------------------------------------------------------- report assembly

def report_lines(formatter, answers, data=None):
    data = dict(data or {})
    return formatter._format_official_report(data, answers, []).split("\n")


def test_single_and_three_answers(formatter):
    one = report_lines(formatter, [{"answer": "x"}])
    assert one[2] == "## 1. 标题清晰度与点击意愿分析"
    assert "---" not in one
    three = report_lines(formatter, [{"answer": "x"}] * 3)
    idx = [i for i, l in enumerate(three) if l == "---"]
    assert len(idx) == 2
    for i in idx:
        assert three[i - 1] == "" and three[i + 1] == "" and three[i - 2] != "" and three[i + 2] != ""


def test_empty_answer_list(formatter):
    assert formatter._format_official_report({"asin": "b0"}, [], []) == HEAD.format("B0")


@pytest.mark.parametrize(
    "asin, shown",
    [(" b0abc12345 ", "B0ABC12345"), ("   ", "UNKNOWN"), (None, "UNKNOWN"), (12345, "12345"), (0, "UNKNOWN")],
)
def test_report_asin(formatter, asin, shown):
    assert report_lines(formatter, [], {"asin": asin})[0] == HEAD.format(shown)


def test_missing_asin_key(formatter):
    assert report_lines(formatter, [])[0] == HEAD.format("UNKNOWN")


def test_eighth_answer(formatter):
    out = report_lines(formatter, [{"answer": "x"}] * 8)
    start = out.index("## 8. 模块8")
    assert [l for l in out[start:] if l.startswith("### ")] == ["### 1、模块1", "### 2、模块2", "### 3、模块3", "### 4、模块4"]
    assert out[start + 2] == "x"


@pytest.mark.parametrize("third", [None, {"answer": "", "productLinks": [], "text": "", "summary": ""}, "text"])
def test_missing_third_answer(formatter, third):
    out = report_lines(formatter, [{"answer": "a"}, {"answer": "b"}, third])
    start = out.index("## 3. 图片购买疑问解决能力分析")
    assert out[start:start + 8] == [
        "## 3. 图片购买疑问解决能力分析", "", "第 3 题未获取到答案", "", "### 1、当前图片整体问题", "", "无", "",
    ]
    assert [l for l in out[start:] if l.startswith("### ")] == [
        "### 1、当前图片整体问题", "### 2、问题逐项分析", "### 3、优化优先级总结", "### 4、优化核心逻辑总结",
    ]
    assert "| 图片序号 | 目标 | 具体问题 | 核心依据 | 优化方案 |" in out
    assert "| 无 |  |  |  |  |" in out


def test_numbered_question_2(formatter):
    body = formatter._format_diagnosis_answer(2, {"answer": "1、现状\n内容A\n3、建议\n内容B"})
    assert body == [
        "### 1、当前五点内容", "", "内容A", "",
        "### 2、问题逐项分析", "",
        "| 五点序号 | 问题类型 | 具体问题 | 问题依据 | 建议修改方向 |",
        "| --- | --- | --- | --- | --- |",
        "| 无 |  |  |  |  |", "",
        "### 3、建议优化五点", "", "内容B", "",
        "### 4、优化核心逻辑总结", "", "无", "",
    ]


def test_numbered_beyond_titles(formatter):
    body = formatter._format_diagnosis_answer(1, {"answer": "1、a\nx\n6、b\ny"})
    heads = [l for l in body if l.startswith("### ")]
    assert heads[-2:] == ["### 5、模块5", "### 6、模块6"]
    assert body[-2:] == ["y", ""]


def test_year_heading_opens_its_subsection(formatter):
    body = formatter._format_diagnosis_answer(1, {"answer": "1、a\nx\n2024、年度目标\ny"})
    heads = [l for l in body if l.startswith("### ")]
    assert len(heads) == 2024
    assert heads[-1] == "### 2024、模块2024"
    assert body[-2:] == ["y", ""]


def test_questions_are_not_used(formatter):
    answers = [{"answer": "x"}]
    assert formatter._format_official_report({}, answers, []) == formatter._format_official_report({}, answers, ["Q"])


def test_intro_printed_only_without_sections(formatter):
    body = formatter._format_diagnosis_answer(6, {"answer": "随便说说\nStep 1 看看"})
    assert body[:4] == ["随便说说", "", "#### Step 1 看看", ""]
    body = formatter._format_diagnosis_answer(6, {"answer": "前言\n1、x\ny"})
    assert body[:4] == ["### 1、产品定位", "", "y", ""]


@pytest.mark.parametrize("question, text", [(8, "图1 x\n问题：y"), (3, "\n  \n")])
def test_infer_dispatch_empty(formatter, question, text):
    assert formatter._infer_diagnosis_sections(question, text) == {}


def test_report_layout_invariants(formatter):
    answers = [{"answer": "当前标题：X\n\n\n问题逐项分析\na\nb  "}, {"answer": "第一点：A"}] + [None] * 5
    text = formatter._format_official_report({"asin": "x"}, answers, [])
    assert not text.endswith("\n")
    assert "\n\n\n" not in text
    lines = text.split("\n")
    assert all(l == l.rstrip() for l in lines)
    for i, l in enumerate(lines):
        if l.startswith("### "):
            assert lines[i - 1] == "" and lines[i + 1] == "" and lines[i + 2] != ""


# ----------------------------------------------- answer text and numbered split

@pytest.mark.parametrize(
    "answer, expected",
    [
        ("plain", ""),
        (None, ""),
        ({}, ""),
        ({"answer": "  ", "summary": "S"}, "S"),
        ({"summary": "", "summaryText": "X"}, "X"),
        ({"summary": "A", "summaryText": "B"}, "A"),
        ({"answer": "x", "isSuccess": False}, "x"),
        ({"answer": 123}, "123"),
        ({"answer": 0}, ""),
        ({"answer": "a", "productLinks": ["p"]}, "a"),
        ({"text": "body", "productLinks": ["p"]}, "- p"),
        ({"text": "body"}, "body"),
        ({"isSuccess": False, "summary": "S"}, "S"),
    ],
)
def test_answer_text(formatter, answer, expected):
    assert formatter._answer_text(1, answer) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("•\n\n  Fast  ", "- Fast"),
        ("Intro\n-", "Intro\n-"),
        ("a\r\nb\rc", "a\nb\nc"),
        ("a\n\n\n\nb", "a\n\nb"),
        ("x\n  y", "x\n  y"),
        ("-\n*\ntext", "- *\ntext"),
        ("", ""),
        ("  a  \n  b  ", "a\n  b"),
    ],
)
def test_normalize_answer_markdown(formatter, text, expected):
    assert formatter._normalize_answer_markdown(text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("  a  \n\n•\n\n b \n-", ["a", "- b"]),
        ("", []),
        (" \n\t\n", []),
        ("a\r\nb", ["a", "b"]),
        ("a\u3000\n\u3000b", ["a", "b"]),
    ],
)
def test_normalize_content_lines(formatter, text, expected):
    assert formatter._normalize_content_lines(text) == expected


@pytest.mark.parametrize(
    "text, intro, sections",
    [
        ("前言\n1、当前标题内容\nA\n2、问题逐项分析\nB\nC\n1、补充\nD", ["前言"], {1: ["A", "D"], 2: ["B", "C"]}),
        ("1、\n1.标题\n0、x\n１、y", ["1、", "1.标题", "0、x", "１、y"], {}),
        ("10、x\na", [], {10: ["a"]}),
        ("  2、x\na", [], {2: ["a"]}),
        ("1、A\n2、B", [], {1: [], 2: []}),
    ],
)
def test_split_numbered_sections(formatter, text, intro, sections):
    assert formatter._split_numbered_sections(text) == (intro, sections)


# ------------------------------------------------------------ marker toolkit

IMAGE_PATTERN = "^(图\\s*\\d+)[｜|—\\-]?\\s*(.*)$"


def test_collect_marker_groups(formatter):
    lines = ["前言", "图1 主图", "a", "b", "图2", "c"]
    assert formatter._collect_marker_groups(lines, IMAGE_PATTERN) == [
        (1, "图1", "主图", ["a", "b"], 1), (2, "图2", "", ["c"], 4),
    ]


def test_marker_groups_with_one_group(formatter):
    lines = ["① x", "② y", "z"]
    assert formatter._collect_marker_groups(lines, "^([①②③④⑤⑥⑦⑧⑨]\\s*.+)$") == [
        (1, "① x", "", [], 0), (2, "② y", "", ["z"], 1),
    ]
    assert formatter._collect_marker_groups(["Bullet #3"], "^(bullet\\s*#?\\d+)") == [(1, "Bullet #3", "", [], 0)]
    assert formatter._collect_marker_groups(["x"], IMAGE_PATTERN) == []


@pytest.mark.parametrize("start, expected", [(0, 1), (2, -1), (-5, 1), (1, 1), (9, -1)])
def test_find_line(formatter, start, expected):
    assert formatter._find_line(["a", "我的当前标题：X"], "当前标题", start) == expected


@pytest.mark.parametrize(
    "lines, start, end, marker, expected",
    [
        (["当前标题：ABC", "line2", "下一节"], 0, 2, "当前标题", ["ABC", "line2"]),
        (["当前标题：ABC", "line2", "下一节"], 0, -1, "当前标题", ["ABC", "line2", "下一节"]),
        (["当前标题", "A"], 0, -1, "当前标题", ["A"]),
        (["当前标题："], 0, -1, "当前标题", ["无"]),
        (["当前标题：x"], -1, -1, "当前标题", []),
        (["当前标题：旧 当前标题：新"], 0, -1, "当前标题", ["新"]),
        (["bullet: x"], 0, -1, "Bullet", ["无"]),
        (["a.b: x", "y"], 0, 0, "a.b", ["x"]),
        (["当前标题：A", "B"], 0, 99, "当前标题", ["A", "B"]),
    ],
)
def test_extract_after_marker(formatter, lines, start, end, marker, expected):
    assert formatter._extract_after_marker(lines, start, end, marker) == expected


def test_guess_title_lines(formatter):
    short = "A solid Bed " + "x" * 47
    assert len(short) == 59
    assert formatter._guess_title_lines([short]) == []
    assert formatter._guess_title_lines(["a", short + "x"]) == [short + "x"]
    assert formatter._guess_title_lines(["Bedding " + "x" * 60]) == []
    assert formatter._guess_title_lines(["WITH " + "x" * 60]) == ["WITH " + "x" * 60]
    assert formatter._guess_title_lines(["中文 QUELVO " + "床" * 60]) == ["中文 QUELVO " + "床" * 60]


def test_strip_marker_lines(formatter):
    assert formatter._strip_marker_lines(["a", "以下为建议优化标题", "B"], ["建议优化标题", "b"]) == ["a"]
    assert formatter._strip_marker_lines(["a"], []) == ["a"]


def test_strip_bullets(formatter):
    assert formatter._strip_bullets(["- • 文本", "✅ 已完成", "✔ ok", "***", "  ", "• ✅ x", "✅ - x"]) == [
        "文本", "已完成", "ok", "x", "- x",
    ]


@pytest.mark.parametrize(
    "line, expected",
    [
        ("标题长度→控制在200字符内", ["标题长度", "控制在200字符内"]),
        ("a：b:c", ["a", "b:c"]),
        ("x:y→z", ["x:y", "z"]),
        ("：值", ["优化点", "值"]),
        ("无分隔", ["优化点", "无分隔"]),
        ("", []),
        ("键：", ["键", ""]),
        (" ", ["优化点", " "]),
    ],
)
def test_to_pair_lines(formatter, line, expected):
    assert formatter._to_pair_lines([line], default_key="优化点") == expected


# ------------------------------------------------------------ value extraction

CHUNK = ["问题：价格偏高", "说明更多", "依据：评论", "建议改为：降价"]


@pytest.mark.parametrize(
    "chunk, label, expected",
    [
        (CHUNK, "问题", "价格偏高\n说明更多"),
        (CHUNK, "依据", "评论"),
        (CHUNK, "建议改为", "降价"),
        (CHUNK, "优化方案", ""),
        (["问题", "", "第一行", "", "第二行", "依据"], "问题", "第一行\n\n第二行"),
        (["问题：", "依据：x"], "问题", "无"),
        (["- 问题：x"], "问题", ""),
        (["问题逐项分析"], "问题", ""),
        (["问题：a", "问题：b"], "问题", "a"),
        (["问题：a", "问题逐项", "依据 x", "依据"], "问题", "a\n问题逐项\n依据 x"),
        (["其他", "问题:  a  ", "  b  "], "问题", "a\n  b"),
    ],
)
def test_chunk_value(formatter, chunk, label, expected):
    assert formatter._chunk_value(chunk, label) == expected


def test_table_key_values(formatter):
    lines = ["| 项目 | 内容 |", "|---|---|", "| 评论 | 好评 |", "| 风险 | --- |", "| 评论 | 差评 |"]
    assert formatter._table_key_values(lines) == {"评论": "差评"}
    assert formatter._table_key_values(["a", "b"]) == {}
    assert formatter._table_key_values(["| 评论 | 好评 | 5 星 |"]) == {"评论": "好评 | 5 星"}
    assert list(formatter._table_key_values(["|a|1|", "|b|2|", "|a|3|"]).items()) == [("a", "3"), ("b", "2")]


@pytest.mark.parametrize(
    "lines, expected",
    [
        (["Bullet 1：a", "其他", "Bullet 2：b"], ["Bullet 1：a", "Bullet 2：b"]),
        (["bullet 1：a"], [ADVICE]),
        ([" Bullet 1"], [ADVICE]),
        ([], [ADVICE]),
    ],
)
def test_summary_from_suggestions(formatter, lines, expected):
    assert formatter._summary_from_suggestions(lines) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (" \n\ta  \u3000 b\t", "a b"),
        ("x" * 80, "x" * 80),
        ("x" * 81, "x" * 79 + "…"),
        ("", ""),
    ],
)
def test_short_value(formatter, value, expected):
    assert formatter._short_value(value) == expected


# ----------------------------------------------------------- title inference

def test_title_full_markers(formatter):
    lines = [
        "当前标题：Wooden Bed Frame with Storage", "问题逐项分析", "a1", "a2", "a3",
        "建议优化标题", "t1", "t2", "优化核心逻辑", "关键词前置：提升搜索曝光",
    ]
    assert formatter._infer_title_sections(lines) == {
        1: ["Wooden Bed Frame with Storage"], 2: ["a1", "a2", "a3"], 3: ["t1", "t2"], 4: ["关键词前置", "提升搜索曝光"],
    }


def test_title_no_marker(formatter):
    title = "Wooden Bed Frame with Storage Drawers and Headboard, Full Size, Brown"
    assert len(title) >= 60
    lines = ["分析结果", "维度", "依据", title, "x"]
    assert formatter._infer_title_sections(lines) == {1: [title], 2: [title, "x"]}
    assert formatter._infer_title_sections(["a", "b"]) == {2: ["a", "b"]}


def test_title_marker_without_text(formatter):
    assert formatter._infer_title_sections(["当前标题", "问题逐项分析", "a"]) == {1: ["无"], 2: ["a"]}


def test_title_and_dimension_on_one_line(formatter):
    assert formatter._infer_title_sections(["当前标题 维度", "a"]) == {1: ["维度"], 2: ["a"]}


def test_title_suggest_without_logic(formatter):
    assert formatter._infer_title_sections(["问题逐项分析", "a", "建议优化标题", "t", "以下为建议优化标题", "u"]) == {
        2: ["a"], 3: ["t", "u"],
    }


def test_title_without_suggest_marker(formatter):
    assert formatter._infer_title_sections(["问题逐项分析", "a", "优化说明", "突出尺寸"]) == {
        2: ["a", "优化说明", "突出尺寸"], 4: ["优化点", "突出尺寸"],
    }


# ---------------------------------------------------------- bullet inference

def test_bullet_no_marker(formatter):
    assert formatter._infer_bullet_sections(["一点", "Bullet"]) == {}


def test_bullet_unlabelled_markers(formatter):
    out = formatter._infer_bullet_sections(["第一点：空间与安全", "Bullet #4 - no label", "第二点"])
    assert out[1] == ["Bullet 1：空间与安全", "", "Bullet 2：- no label", "", "Bullet 3：第二点", ""]
    assert out[2][:5] == ["Bullet 1", "表达与决策路径不匹配", "", "", ""]
    assert out[4] == ["Bullet 1：空间与安全", "Bullet 2：- no label", "Bullet 3：第二点"]


def test_bullet_labelled_group(formatter):
    out = formatter._infer_bullet_sections(["第三点 标题", "现有表达：A", "问题：B", "依据：C", "建议改为：D"])
    assert out == {
        1: ["Bullet 1：标题", "A"],
        2: ["Bullet 1", "表达与决策路径不匹配", "B", "C", "D"],
        3: ["Bullet 1：标题", "D"],
        4: ["Bullet 1：标题"],
    }


def test_bullet_problem_from_first_lines(formatter):
    assert formatter._infer_bullet_sections(["bullet 1", "x", "y", "z"])[2][2] == "x\ny"
    assert formatter._infer_bullet_sections(["第 2 点", "x"])[2][2] == "x"


def test_bullet_summary_marker(formatter):
    out = formatter._infer_bullet_sections(["第一点：a", "核心逻辑", "s1", "第二点：b", "s2"])
    assert out[4] == ["s1", "第二点：b", "s2"]


# ------------------------------------------------------ image and A+ inference

def test_image_groups(formatter):
    lines = ["图1｜主图 白底展示", "问题：缺少尺寸参照", "依据：买家询问尺寸", "建议改为：加入人物对比", "图 2"]
    assert formatter._infer_image_sections(lines) == {
        1: [],
        2: ["图1", "主图 白底展示", "缺少尺寸参照", "买家询问尺寸", "加入人物对比", "图2", "图片信息表达", "", "", ""],
        3: ["P0", "图1", "加入人物对比", "P1", "图2", ""],
        4: [IMAGE_SUMMARY],
    }


@pytest.mark.parametrize(
    "group, suggestion",
    [(["优化方案：X"], "X"), (["优化方案：X", "建议改为：Y"], "Y"), (["问题：P"], "")],
)
def test_image_suggestion_labels(formatter, group, suggestion):
    out = formatter._infer_image_sections(["图1"] + group)
    assert out[2][4] == suggestion


def test_image_priority_labels_and_overview(formatter):
    lines = ["总体来看", "图片总结"] + [f"图{i}" for i in range(1, 6)]
    out = formatter._infer_image_sections(lines)
    assert out[1] == ["总体来看", "图片总结"]
    assert out[3][0::3] == ["P0", "P1", "P2", "P3", "P3"]
    assert formatter._infer_image_sections(["图片总结"]) == {}


def test_long_suggestion_shortened_in_priorities(formatter):
    long = "补充 " + "很" * 90
    out = formatter._infer_image_sections(["图1", "建议改为：" + long])
    assert out[2][4] == long
    assert out[3][2] == ("补充 " + "很" * 90)[:79] + "…"
    out = formatter._infer_aplus_sections(["模块1", "问题：" + "a  b " * 30])
    assert out[3][2] == ("a b " * 30)[:79] + "…"


@pytest.mark.parametrize("line, target", [("图1 — 主图", "— 主图"), ("图1—主图", "主图"), ("图1-主图", "主图"), ("图1|x", "x")])
def test_image_marker_separators(formatter, line, target):
    assert formatter._infer_image_sections([line])[2][:2] == ["图1", target]


@pytest.mark.parametrize("line", ["图1 — 主图", "图1—主图"])
def test_aplus_marker_separators(formatter, line):
    assert formatter._infer_aplus_sections([line])[2][0] == "图1 主图"


def test_aplus_groups(formatter):
    out = formatter._infer_aplus_sections(["前言", "模块1 — 品牌故事", "图3 安装细节", "改进建议：Y", "优化方案：Z", "模块 2"])
    assert out == {
        1: ["前言"],
        2: [
            "模块1 品牌故事", "补充关键信息并增强购买信任", "", "", "",
            "图3 安装细节", "补充关键信息并增强购买信任", "", "", "Y",
            "模块 2", "补充关键信息并增强购买信任", "", "", "",
        ],
        3: ["P0", "模块1 品牌故事", "", "P1", "图3 安装细节", "Y", "P2", "模块 2", ""],
        4: [APLUS_SUMMARY],
    }
    assert formatter._infer_aplus_sections(["没有模块"]) == {}


# ------------------------------------------------------------ review inference

POINT_ROWS = ["| 评论 | 多位买家反馈抽屉难拉 |", "| 问题 | 页面未说明滑轨类型 |", "| 依据 | 差评集中 |", "| 建议改为 | 补充滑轨规格 |"]


def test_review_single_point(formatter):
    out = formatter._infer_review_sections(["① 抽屉滑轨易卡"] + POINT_ROWS)
    assert out == {
        1: ["① 抽屉滑轨易卡", "多位买家反馈抽屉难拉"],
        2: ["① 抽屉滑轨易卡", "中", "转化信任与卖点强化", "多位买家反馈抽屉难拉", "页面未说明滑轨类型", "补充滑轨规格"],
        3: ["P0", "① 抽屉滑轨易卡", "补充滑轨规格"],
        4: [REVIEW_SUMMARY],
    }


@pytest.mark.parametrize(
    "title, rows, risk",
    [
        ("① 抽屉滑轨易卡 ⚠", POINT_ROWS, "高"),
        ("① 抽屉滑轨易卡", POINT_ROWS + ["买家抱怨多"], "高"),
        ("① 抽屉滑轨易卡", POINT_ROWS + ["| 抱怨 |"], "高"),
        ("① 抽屉滑轨易卡", ["| 评论 | 负向反馈 |"], "高"),
        ("① 抽屉滑轨易卡", ["| 问题 | 负向 |", "| 依据 | 负向 |"], "中"),
        ("① 抱怨抽屉", POINT_ROWS, "中"),
    ],
)
def test_review_risk(formatter, title, rows, risk):
    out = formatter._infer_review_sections([title] + rows)
    assert out[2][1] == risk
    assert out[2][2] == ("差评与退货风险" if risk == "高" else "转化信任与卖点强化")


def test_review_priority_numbering(formatter):
    lines = ["① a", "| 建议 | s1 |", "② b ⚠", "| 建议 | s2 |", "③ c", "④ d", "| 问题 | p4 |", "买家抱怨"]
    assert formatter._infer_review_sections(lines)[3] == ["P0", "② b ⚠", "s2", "P1", "④ d", "p4"]


def test_review_priorities_from_first_rows(formatter):
    lines = []
    for i, mark in enumerate("①②③④⑤"):
        lines += [f"{mark} t{i}", f"| 问题 | p{i} |"] + ([f"| 建议改为 | s{i} |"] if i != 1 else [])
    out = formatter._infer_review_sections(lines)
    assert out[3] == ["P0", "① t0", "s0", "P1", "② t1", "", "P2", "③ t2", "s2"]


def test_review_values(formatter):
    out = formatter._infer_review_sections(["① x", "| 建议 | X |", "| 依据 | B |", "| 评论依据 | R |"])
    assert out[1] == ["① x", "B"]
    assert out[2] == ["① x", "中", "转化信任与卖点强化", "B", "", "X"]
    out = formatter._infer_review_sections(["① x", "| 建议 | X |", "| 建议改为 | Y |", "| 问题 | P |"])
    assert out[1] == ["① x", "P"] and out[2][5] == "Y"


def test_review_markers(formatter):
    assert formatter._infer_review_sections(["⑩ x", "1. y"]) == {}
    assert formatter._infer_review_sections(["①", "x"]) == {}
    out = formatter._infer_review_sections(["① a", "②", "| 评论 | r |"])
    assert out[1] == ["① a", "r"]


# -------------------------------------------------- competitor and overall

def test_competitor_out_of_order(formatter):
    out = formatter._infer_competitor_sections(["综合结论", "A", "产品定位", "B", "C"])
    assert out == {6: ["A"], 1: ["B", "C"]}
    assert list(out) == [6, 1]


def test_competitor_cases(formatter):
    assert formatter._infer_competitor_sections(["无关"]) == {}
    lines = ["我们的机会点在于收纳", "x", "竞品差距", "y"]
    assert formatter._infer_competitor_sections(lines) == {5: ["x", "y"]}
    lines = ["产品定位", "a", "相比竞品，卖点对比不足", "b"]
    assert formatter._infer_competitor_sections(lines) == {1: ["a"], 3: ["b"]}
    assert formatter._infer_competitor_sections(["评论口碑与竞品差距", "z"]) == {5: ["z"]}
    assert formatter._infer_competitor_sections(["产品定位", "综合结论", "q"]) == {6: ["q"]}


def test_overall_full(formatter):
    lines = ["整体", "X", "问题", "P1", "依据", "B1", "建议改为：", "S1", "S2", "改动要点", "D1"]
    assert formatter._infer_overall_sections(lines) == {
        1: ["X"], 2: ["最优先修改项", "首屏转化与信息准确性", "P1\nB1", "S1\nS2"], 3: ["S1", "S2"], 4: ["D1"],
    }


def test_overall_variants(formatter):
    out = formatter._infer_overall_sections(["整体", "X", "问题", "P", "建议改为", "S"])
    assert out[2] == ["最优先修改项", "首屏转化与信息准确性", "", "S"]
    assert out[4] == [OVERALL_SUMMARY]
    assert formatter._infer_overall_sections(["a", "b", "c", "问题", "P", "依据", "B"])[1] == ["a", "b", "c"]
    assert formatter._infer_overall_sections(["问题", "P", "依据", "B"])[1] == ["问题"]
    assert formatter._infer_overall_sections(["a", "问题", "P", "依据", "B"])[1] == ["a"]
    assert formatter._infer_overall_sections(["整体评价", "问题：", "y"]) == {
        1: ["整体评价"], 2: ["最优先修改项", "首屏转化与信息准确性", "", ""], 3: [], 4: [OVERALL_SUMMARY],
    }
    out = formatter._infer_overall_sections(["x", "建议改为：加大主图", "s"])
    assert out[3] == ["s"]
    assert formatter._infer_overall_sections(["x", "建议改为", "s1", "s2"])[3] == ["s1", "s2"]


def test_overall_core_falls_back_to_problem(formatter):
    out = formatter._infer_overall_sections(["整体", "问题", "P", "依据", "B"])
    assert out[1] == ["P"]


@pytest.mark.parametrize("question, shown", [(10**20, "100000000000000000000"), (-3, "-3"), (2.9, "2"), (False, "0")])
def test_placeholder_names_the_question_as_given(formatter, question, shown):
    assert formatter._format_diagnosis_answer(question, None)[0] == f"第 {shown} 题未获取到答案"
