"""The seven per-question inferrers on answers without numbered headings."""

from __future__ import annotations

import pytest

from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

F = AnswerReportFormatter()
TARGET_APLUS = "补充关键信息并增强购买信任"
IMAGE_SUMMARY = "围绕买家决策疑问重建图片顺序：先讲清产品结构，再解释功能细节，最后用尺寸、安装和变体信息降低购买不确定性。"
APLUS_SUMMARY = "A+ 不应只复述参数，应承担场景代入、细节证明和风险消除的作用，让买家在下单前确认尺寸、功能、安装与耐用性。"
REVIEW_SUMMARY = "评论优化的核心是放大真实优势，同时把已暴露的安装、五金、耐用性和抽屉体验风险提前解释清楚，降低期望落差。"
OVERALL_SUMMARY = "优先处理最影响买家快速判断和下单信心的页面信息，先解决描述准确性，再补充场景化与证据型表达。"
LONG_TITLE = "QUELVO Queen Bed Frame with Storage Drawers and LED Headboard, Wood"


def rows(cells, width):
    assert len(cells) % width == 0
    return [cells[i:i + width] for i in range(0, len(cells), width)]


class TestTitle:
    def test_all_four_markers(self):
        lines = ["当前标题：Wooden Bed Frame with Storage", "问题逐项分析", "a1", "a2", "a3", "建议优化标题", "T1", "T2",
                 "优化核心逻辑", "关键词前置：提升搜索曝光"]
        assert F._infer_title_sections(lines) == {
            1: ["Wooden Bed Frame with Storage"],
            2: ["a1", "a2", "a3"],
            3: ["T1", "T2"],
            4: ["关键词前置", "提升搜索曝光"],
        }

    def test_no_marker_at_all(self):
        lines = ["维度", "问题", LONG_TITLE, "x"]
        # "维度" is the analysis marker; the header word "问题" after it goes.
        assert F._infer_title_sections(lines) == {1: [LONG_TITLE], 2: [LONG_TITLE, "x"]}
        assert F._infer_title_sections(["问题", "依据", "short"]) == {2: ["short"]}

    def test_empty_current_title_is_not_guessed(self):
        lines = ["当前标题：", "分析结果", LONG_TITLE]
        assert F._infer_title_sections(lines) == {1: ["无"], 2: [LONG_TITLE]}

    def test_one_line_holds_two_markers(self):
        lines = ["当前标题与维度：旧标题", "x", "综合建议标题", "以下为建议优化标题", "新标题"]
        sections = F._infer_title_sections(lines)
        assert sections[1] == ["与维度：旧标题"]
        assert sections[2] == ["x"]
        assert sections[3] == ["新标题"]
        assert 4 not in sections

    def test_without_suggested_title_the_analysis_runs_to_the_end(self):
        lines = ["分析结果", "a", "优化核心逻辑", "- 突出尺寸"]
        assert F._infer_title_sections(lines) == {2: ["a", "优化核心逻辑", "- 突出尺寸"], 4: ["优化点", "突出尺寸"]}
        lines = ["问题逐项分析", "a", "优化说明", "突出尺寸"]
        assert F._infer_title_sections(lines) == {2: ["a", "优化说明", "突出尺寸"], 4: ["优化点", "突出尺寸"]}


class TestBullets:
    def test_no_marker(self):
        assert F._infer_bullet_sections(["五点都不错", "1. 第一条"]) == {}
        assert F._infer_bullet_sections(["一点", "Bullet"]) == {}

    def test_labels_and_titles(self):
        lines = ["第一点：空间与安全", "现有表达：A", "问题：B", "依据：C", "建议改为：D", "Bullet #4 - no label", "第二点",
                 "x", "y", "z"]
        sections = F._infer_bullet_sections(lines)
        assert sections[1] == ["Bullet 1：空间与安全", "A", "Bullet 2：- no label", "", "Bullet 3：第二点", ""]
        assert rows(sections[2], 5) == [
            ["Bullet 1", "表达与决策路径不匹配", "B", "C", "D"],
            ["Bullet 2", "表达与决策路径不匹配", "", "", ""],
            ["Bullet 3", "表达与决策路径不匹配", "x\ny", "", ""],
        ]
        assert sections[3] == ["Bullet 1：空间与安全", "D", "Bullet 2：- no label", "", "Bullet 3：第二点", ""]
        assert sections[4] == ["Bullet 1：空间与安全", "Bullet 2：- no label", "Bullet 3：第二点"]

    @pytest.mark.parametrize("marker", ["第三点", "第 3 点", "第十点", "bullet 7", "BULLET#2", "第3点：标题"])
    def test_group_numbers_count_groups(self, marker):
        sections = F._infer_bullet_sections(["前言", marker])
        assert sections[2][0] == "Bullet 1"

    def test_summary_marker_anywhere(self):
        lines = ["第一点", "问题：核心逻辑不清", "第二点", "x"]
        sections = F._infer_bullet_sections(lines)
        assert sections[4] == ["第二点", "x"]


class TestImagesAndAplus:
    def test_images(self):
        lines = ["图1｜主图 白底展示", "问题：缺少尺寸参照", "依据：买家询问尺寸", "建议改为：加入人物对比", "图 2"]
        sections = F._infer_image_sections(lines)
        assert sections == {
            1: [],
            2: ["图1", "主图 白底展示", "缺少尺寸参照", "买家询问尺寸", "加入人物对比",
                "图2", "图片信息表达", "", "", ""],
            3: ["P0", "图1", "加入人物对比", "P1", "图2", ""],
            4: [IMAGE_SUMMARY],
        }
        assert list(sections) == [1, 2, 3, 4]

    @pytest.mark.parametrize(
        "marker, first, target",
        [
            ("图1 — 主图", "图1", "— 主图"),
            ("图1—主图", "图1", "主图"),
            ("图1|主图", "图1", "主图"),
            ("图 12-  细节", "图12", "细节"),
            ("图 12 - 细节", "图12", "- 细节"),
            ("图1", "图1", "图片信息表达"),
        ],
    )
    def test_image_markers(self, marker, first, target):
        sections = F._infer_image_sections(["概述", marker])
        assert sections[1] == ["概述"]
        assert sections[2][:2] == [first, target]

    def test_image_labels_and_priorities(self):
        lines = ["图片总结"]
        for n in range(1, 6):
            lines += [f"图{n}", f"问题：p{n}"]
        lines += ["优化方案：X", "建议改为：Y"]
        sections = F._infer_image_sections(lines)
        assert sections[1] == ["图片总结"]
        assert [r[0] for r in rows(sections[3], 3)] == ["P0", "P1", "P2", "P3", "P3"]
        assert rows(sections[2], 5)[4] == ["图5", "图片信息表达", "p5", "", "Y"]
        assert rows(sections[3], 3)[0] == ["P0", "图1", "p1"]
        assert F._infer_image_sections(["图片总结", "模块1"]) == {}

    def test_long_suggestion_shortened_only_in_priorities(self):
        long = "很长的建议  \t内容" + "字" * 90
        sections = F._infer_image_sections(["图1", f"建议改为：{long}"])
        assert sections[2][4] == long
        short = sections[3][2]
        assert len(short) == 80 and short.endswith("…") and "  " not in short
        sections = F._infer_aplus_sections(["模块1", "问题：" + "a  b " * 30])
        assert sections[3][2] == ("a b " * 30)[:79] + "…"

    @pytest.mark.parametrize(
        "group, suggestion",
        [(["优化方案：X"], "X"), (["优化方案：X", "建议改为：Y"], "Y"), (["问题：P"], "")],
    )
    def test_image_suggestion_labels(self, group, suggestion):
        assert F._infer_image_sections(["图1"] + group)[2][4] == suggestion

    @pytest.mark.parametrize(
        "marker, module",
        [
            ("模块1 — 品牌故事", "模块1 品牌故事"),
            ("图3 安装细节", "图3 安装细节"),
            ("模块 2", "模块 2"),
            ("图1 — 主图", "图1 主图"),
            ("图1—主图", "图1 主图"),
            ("模块3｜|-对比", "模块3 对比"),
        ],
    )
    def test_aplus_modules(self, marker, module):
        sections = F._infer_aplus_sections([marker])
        assert sections[2] == [module, TARGET_APLUS, "", "", ""]
        assert sections[3] == ["P0", module, ""]
        assert sections[4] == [APLUS_SUMMARY]

    def test_aplus_groups(self):
        lines = ["前言", "模块1 — 品牌故事", "图3 安装细节", "改进建议：Y", "优化方案：Z", "模块 2"]
        assert F._infer_aplus_sections(lines) == {
            1: ["前言"],
            2: [
                "模块1 品牌故事", TARGET_APLUS, "", "", "",
                "图3 安装细节", TARGET_APLUS, "", "", "Y",
                "模块 2", TARGET_APLUS, "", "", "",
            ],
            3: ["P0", "模块1 品牌故事", "", "P1", "图3 安装细节", "Y", "P2", "模块 2", ""],
            4: [APLUS_SUMMARY],
        }

    def test_aplus_suggestion_labels_in_order(self):
        sections = F._infer_aplus_sections(["模块1", "优化方案：Z", "改进建议：Y"])
        assert sections[2][4] == "Y"
        assert F._infer_aplus_sections(["A+ 很好"]) == {}


def review_point(title, **values):
    return [title] + [f"| {k} | {v} |" for k, v in values.items()]


class TestReviews:
    def test_no_points(self):
        assert F._infer_review_sections(["⑩ 第十点", "1. x", "①"]) == {}

    def test_bare_mark_is_no_point(self):
        # "②" alone opens no point, so the row after it stays with ①.
        assert F._infer_review_sections(["① a", "②", "| 评论 | r |"])[1] == ["① a", "r"]

    def test_single_medium_point(self):
        lines = review_point("① 抽屉滑轨易卡", 评论="多位买家反馈抽屉难拉", 问题="页面未说明滑轨类型", 依据="差评集中",
                             建议改为="补充滑轨规格")
        assert F._infer_review_sections(lines) == {
            1: ["① 抽屉滑轨易卡", "多位买家反馈抽屉难拉"],
            2: ["① 抽屉滑轨易卡", "中", "转化信任与卖点强化", "多位买家反馈抽屉难拉", "页面未说明滑轨类型", "补充滑轨规格"],
            3: ["P0", "① 抽屉滑轨易卡", "补充滑轨规格"],
            4: [REVIEW_SUMMARY],
        }

    @pytest.mark.parametrize(
        "title, extra, review, risk",
        [
            ("① 滑轨 ⚠", [], "r", "高"),
            ("① 滑轨", ["买家抱怨很多"], "r", "高"),
            ("① 滑轨", ["| 抱怨 |"], "r", "高"),  # a skipped row still counts
            ("① 滑轨", [], "负向反馈", "高"),
            ("① 滑轨 抱怨", [], "r", "中"),
            ("① 滑轨", ["| 问题 | 负向 |"], "r", "中"),
            ("① 滑轨 ⚠️", [], "r", "高"),
        ],
    )
    def test_risk(self, title, extra, review, risk):
        sections = F._infer_review_sections([title, f"| 评论 | {review} |"] + extra)
        assert sections[2][1] == risk
        assert sections[2][2] == ("差评与退货风险" if risk == "高" else "转化信任与卖点强化")

    def test_priorities_only_for_high_risk_points(self):
        lines = []
        for n, mark in zip("①②③④", ["", " ⚠", "", " ⚠"]):
            lines += review_point(f"{n} 点{mark}", 建议="s" + n)
        sections = F._infer_review_sections(lines)
        assert rows(sections[3], 3) == [["P0", "② 点 ⚠", "s②"], ["P1", "④ 点 ⚠", "s④"]]

    def test_priority_suggestion_falls_back_to_problem(self):
        lines = ["① a", "| 建议 | s1 |", "② b ⚠", "| 建议 | s2 |", "③ c", "④ d", "| 问题 | p4 |", "买家抱怨"]
        assert F._infer_review_sections(lines)[3] == ["P0", "② b ⚠", "s2", "P1", "④ d", "p4"]

    def test_priorities_from_first_three_rows_when_none_is_high(self):
        lines = []
        for n in "①②③④⑤":
            lines += review_point(f"{n} 点", 问题="p" + n, 建议="s" + n if n != "②" else "")
        sections = F._infer_review_sections(lines)
        assert rows(sections[3], 3) == [["P0", "① 点", "s①"], ["P1", "② 点", ""], ["P2", "③ 点", "s③"]]

    def test_value_fallbacks(self):
        lines = review_point("① 点", 问题="p", 依据="b", 建议="x", 建议改为="y", 评论依据="not the review")
        sections = F._infer_review_sections(lines)
        assert sections[1] == ["① 点", "p"]
        assert sections[2][3:] == ["b", "p", "y"]
        sections = F._infer_review_sections(review_point("① x", 建议="X", 依据="B", 评论依据="R"))
        assert sections[1] == ["① x", "B"]
        assert sections[2] == ["① x", "中", "转化信任与卖点强化", "B", "", "X"]


class TestCompetitor:
    def test_no_heading(self):
        assert F._infer_competitor_sections(["竞品很好", "我们也不错"]) == {}

    def test_headings_out_of_order(self):
        sections = F._infer_competitor_sections(["综合结论", "A", "产品定位", "B", "C"])
        assert sections == {6: ["A"], 1: ["B", "C"]}
        assert list(sections) == [6, 1]

    def test_heading_word_in_content(self):
        lines = ["产品定位", "我们的机会点在于收纳", "x", "竞品差距", "y", "卖点对比", "相比竞品，卖点对比不足", "z"]
        sections = F._infer_competitor_sections(lines)
        assert sections == {5: ["x", "y"], 3: ["z"]}

    def test_two_headings_on_one_line(self):
        sections = F._infer_competitor_sections(["评论口碑与竞品差距", "a", "综合结论", "产品定位"])
        assert sections == {5: ["a"]}


class TestOverall:
    def test_all_headings(self):
        lines = ["整体", "X", "问题", "P1", "依据", "B1", "建议改为：", "S1", "S2", "改动要点", "D1"]
        assert F._infer_overall_sections(lines) == {
            1: ["X"],
            2: ["最优先修改项", "首屏转化与信息准确性", "P1\nB1", "S1\nS2"],
            3: ["S1", "S2"],
            4: ["D1"],
        }

    @pytest.mark.parametrize(
        "lines, expected",
        [
            (["整体", "X", "问题", "P", "建议改为", "S"],
             {1: ["X"], 2: ["最优先修改项", "首屏转化与信息准确性", "", "S"], 3: ["S"], 4: [OVERALL_SUMMARY]}),
            (["a", "b", "c", "问题", "P", "依据", "B"],
             {1: ["a", "b", "c"], 2: ["最优先修改项", "首屏转化与信息准确性", "P", ""], 3: [], 4: [OVERALL_SUMMARY]}),
            (["问题", "P", "依据", "B", "建议改为：加大主图", "S"],
             {1: ["问题"], 2: ["最优先修改项", "首屏转化与信息准确性", "P\nB", "S"], 3: ["S"], 4: [OVERALL_SUMMARY]}),
            (["first", "整体评价", "问题："],
             {1: ["first"], 2: ["最优先修改项", "首屏转化与信息准确性", "", ""], 3: [], 4: [OVERALL_SUMMARY]}),
            (["整体评价", "问题：", "y"],
             {1: ["整体评价"], 2: ["最优先修改项", "首屏转化与信息准确性", "", ""], 3: [], 4: [OVERALL_SUMMARY]}),
            # An empty overall part takes the problem as its core.
            (["整体", "问题", "P", "依据", "B"],
             {1: ["P"], 2: ["最优先修改项", "首屏转化与信息准确性", "P", ""], 3: [], 4: [OVERALL_SUMMARY]}),
            (["x", "问题", "y", "依据", "z", "优化核心逻辑", "d"],
             {1: ["x"], 2: ["最优先修改项", "首屏转化与信息准确性", "y", ""], 3: [], 4: ["d"]}),
        ],
    )
    def test_cases(self, lines, expected):
        assert F._infer_overall_sections(lines) == expected


@pytest.mark.parametrize(
    "name",
    ["_infer_title_sections", "_infer_bullet_sections", "_infer_image_sections", "_infer_aplus_sections",
     "_infer_review_sections", "_infer_competitor_sections", "_infer_overall_sections"],
)
def test_inferrers_refuse_non_lists_and_leave_input_alone(name):
    class Lines(list):
        pass

    with pytest.raises(TypeError):
        getattr(F, name)(Lines(["图1"]))
    with pytest.raises(TypeError):
        getattr(F, name)(("图1",))
    lines = ["图1", "问题：x", "① 点", "| 评论 | 抱怨 |", "第一点", "整体", "产品定位", "y"]
    before = list(lines)
    getattr(F, name)(lines)
    assert lines == before
