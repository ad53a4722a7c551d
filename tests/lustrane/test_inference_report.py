"""The report built from free-text answers, read back with a Markdown parser."""

from __future__ import annotations

import collections

import pytest

from tarvok.amazon_rufus.services import lustrane
from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

from inference_samples import load_result
from markdown_reader import parse_report

SECTION_TITLES = [
    "1. 标题清晰度与点击意愿分析",
    "2. 五点卖点表达优化分析",
    "3. 图片购买疑问解决能力分析",
    "4. A+ 内容信任增强分析",
    "5. 买家评论高频夸赞与抱怨分析",
    "6. 最高评分竞品完整对比分析",
    "7. 最优先修改项综合判断",
]

SUBSECTIONS = {
    1: ["当前标题内容", "问题逐项分析", "建议优化标题", "优化核心逻辑总结"],
    2: ["当前五点内容", "问题逐项分析", "建议优化五点", "优化核心逻辑总结"],
    3: ["当前图片整体问题", "问题逐项分析", "优化优先级总结", "优化核心逻辑总结"],
    4: ["当前A+内容整体问题", "问题逐项分析", "优化优先级总结", "优化核心逻辑总结"],
    5: ["评价整体总结分析", "问题逐项分析", "优化优先级总结", "优化核心逻辑总结"],
    6: ["产品定位", "核心参数全面对比", "卖点优劣势对比", "评论口碑关键对比", "竞品差距与机会点", "综合结论"],
    7: ["核心问题定位", "最优先修改原因", "总体执行修改方案", "优化核心逻辑总结"],
}

LONG_SUGGESTION = (
    "把安装图改成六步分解图，每一步标注所需零件编号、工具和预计用时，并在最后一张图给出两人协作"
    "完成的总时长与常见错误提示，减少买家对安装难度的担忧，同时附上安装视频二维码方便扫码观看"
)
TARGET_APLUS = "补充关键信息并增强购买信任"
MISMATCH = "表达与决策路径不匹配"
REVIEW_2 = "② 安装说明不清晰，多位买家表示需要两个人花三个小时以上才能完成安装 ⚠"


@pytest.fixture(scope="module")
def formatter():
    return AnswerReportFormatter()


@pytest.fixture(scope="module")
def marker_report(formatter):
    return formatter.format_data(load_result("marker"))


@pytest.fixture(scope="module")
def numbered_report(formatter):
    return formatter.format_data(load_result("numbered"))


def cell_separators(line: str) -> int:
    """Unescaped bars of a table line (a bar after an odd run of backslashes is text)."""
    count = 0
    backslashes = 0
    for ch in line:
        if ch == "|" and backslashes % 2 == 0:
            count += 1
        backslashes = backslashes + 1 if ch == "\\" else 0
    return count


def assert_layout(text: str) -> None:
    lines = text.split("\n")
    tables = 0
    for i, line in enumerate(lines):
        if line.startswith("| ") and not lines[i - 1].startswith("| "):
            tables += 1
            width = cell_separators(line)
            j = i
            while j < len(lines) and lines[j].startswith("| "):
                assert cell_separators(lines[j]) == width, lines[j]
                j += 1
            assert lines[i + 1] == "| " + " | ".join(["---"] * (width - 1)) + " |"
    assert tables >= 8
    assert not text.endswith("\n")
    assert all(line == line.rstrip() for line in lines)
    assert all(not (a == "" and b == "") for a, b in zip(lines, lines[1:]))
    for i, line in enumerate(lines):
        if line.startswith("### "):
            assert lines[i - 1] == "" and lines[i + 1] == "", line


class TestMarkerStyleReport:
    def test_skeleton(self, marker_report):
        report = parse_report(marker_report)
        assert report.title == "ASIN B0MARKER01 Listing 优化诊断报告"
        assert [s.heading for s in report.sections] == SECTION_TITLES
        assert report.hr_count == 6
        for number, section in enumerate(report.sections, start=1):
            expected = [f"{k}、{title}" for k, title in enumerate(SUBSECTIONS[number], start=1)]
            assert [s.heading for s in section.subsections] == expected
            assert section.intro == []  # inferred answers print no intro
        assert_layout(marker_report)

    def test_title_question(self, marker_report):
        report = parse_report(marker_report)
        assert report.sub(1, 1).text[0].startswith("QUELVO Full Size Bed Frame with Storage Drawers")
        assert "**共约 150 字符**" in report.sub(1, 1).text
        issues = report.table(1, 2)
        assert issues.headers == ["问题类型", "具体问题", "问题依据", "建议修改"]
        assert issues.rows == [
            ["关键词堆砌", "前 80 字符重复出现 Bed Frame", "搜索词报告显示点击率偏低", "合并重复词，把抽屉收纳前置"],
            ["卖点缺失", "没有写承重", "买家问答频繁询问承重", "补充“承重 800 磅”"],
        ]
        assert report.sub(1, 3).text[0].startswith("**QUELVO Full Bed Frame with 4 Storage Drawers")
        logic = report.table(1, 4)
        assert logic.headers == ["逻辑维度", "说明"]
        assert logic.rows == [
            ["关键词前置", "把 Storage Drawers 放到前 80 字符"],
            ["数据支撑", "补充承重数字"],
            ["优化点", "突出差异"],
        ]

    def test_bullet_question(self, marker_report):
        report = parse_report(marker_report)
        table = report.table(2, 2)
        assert table.headers == ["五点序号", "问题类型", "具体问题", "问题依据", "建议修改方向"]
        assert table.rows == [
            ["Bullet 1", MISMATCH, "没有给出抽屉尺寸", "买家问答多次询问抽屉深度", "4 个 20 英寸深抽屉，可放下换季被褥"],
            ["Bullet 2", MISMATCH, "未说明中间支撑腿数量", "差评提到床板下沉", "实木框架加 6 条中央支撑腿，承重 800 磅不晃动"],
            ["Bullet 3", MISMATCH, "无", "评论称灯光是惊喜点", "RGB 灯带支持 APP 调光，夜间起床更方便"],
            ["Bullet 4", MISMATCH, "整体写得太长<br>放在第四位不合适", "无", "无"],
            ["Bullet 5", MISMATCH, "综合优化<br>先讲空间与安全", "无", "无"],
        ]
        current = " ".join(report.sub(2, 1).text)
        for heading in ["Bullet 1：空间与收纳", "Bullet 2：安全稳固", "Bullet 3：LED 灯光", "Bullet 4：充电"]:
            assert heading in current
        summary = " ".join(report.sub(2, 4).text)
        assert "先讲空间与安全" in summary and "再讲灯光与充电" in summary

    def test_image_question_keeps_every_cell_in_its_column(self, marker_report):
        report = parse_report(marker_report)
        assert report.sub(3, 1).text == ["图片整体问题：主图清晰，但缺少尺寸参照和安装说明。"]
        issues = report.table(3, 2)
        assert issues.headers == ["图片序号", "目标", "具体问题", "核心依据", "优化方案"]
        assert issues.rows == [
            ["图1", "主图 白底展示", "缺少尺寸参照", "买家询问尺寸", "加入人物对比，标注长宽高"],
            ["图2", "图片信息表达", "场景图光线偏暗", "评论提到实物比图片亮", "无"],
            # A problem that itself begins with an image number stays a cell.
            ["图3", "抽屉细节", "图2与图3都没有展示抽屉打开的状态", "无", "展示抽屉全开并放入被褥"],
            ["图4", "— 安装", "无", "差评集中在安装困难", LONG_SUGGESTION],
        ]
        priorities = report.table(3, 3)
        assert priorities.headers == ["优先级", "图片序号", "核心价值"]
        assert priorities.rows == [
            ["P0", "图1", "加入人物对比，标注长宽高"],
            ["P1", "图2", "场景图光线偏暗"],
            ["P2", "图3", "展示抽屉全开并放入被褥"],
            ["P3", "图4", LONG_SUGGESTION[:79] + "…"],
        ]

    def test_aplus_question_rows_opened_by_image_markers(self, marker_report):
        report = parse_report(marker_report)
        assert report.sub(4, 1).text == ["A+ 整体：模块顺序合理，但缺少对比和售后承诺。"]
        assert report.table(4, 2).rows == [
            ["模块1 品牌故事", TARGET_APLUS, "文字过多，没有图片", "移动端阅读体验差", "压缩为一句品牌承诺加工坊图"],
            ["图3 安装细节", TARGET_APLUS, "只有零件图", "无", "加入分步安装图和所需时间"],
            ["模块 2 对比表", TARGET_APLUS, "无", "无", "加入与普通床架的承重和收纳对比"],
        ]
        assert report.table(4, 3).rows == [
            ["P0", "模块1 品牌故事", "压缩为一句品牌承诺加工坊图"],
            ["P1", "图3 安装细节", "加入分步安装图和所需时间"],
            ["P2", "模块 2 对比表", "加入与普通床架的承重和收纳对比"],
        ]

    def test_review_question_long_title_opens_its_own_row(self, marker_report):
        report = parse_report(marker_report)
        assert report.table(5, 1).rows == [
            ["① 外观与收纳", "正向：颜值高、抽屉很能装"],
            [REVIEW_2, "负向：说明书看不懂"],
            ["③ 五金易松动", "有买家抱怨螺丝滑丝"],
        ]
        issues = report.table(5, 2)
        assert len(issues.headers) == 6
        assert issues.rows == [
            ["① 外观与收纳", "中", "转化信任与卖点强化", "正向：颜值高、抽屉很能装", "页面没有展示抽屉装满的效果",
             "增加抽屉装满被褥的场景图"],
            [REVIEW_2, "高", "差评与退货风险", "负向：说明书看不懂", "页面没有安装时长和所需人数",
             "标注“两人 60 分钟完成”，附安装视频二维码"],
            ["③ 五金易松动", "高", "差评与退货风险", "有买家抱怨螺丝滑丝", "未说明五金材质", "强调加厚钢制五金并附赠备用螺丝"],
        ]
        assert report.table(5, 3).rows == [
            ["P0", REVIEW_2, "标注“两人 60 分钟完成”，附安装视频二维码"],
            ["P1", "③ 五金易松动", "强调加厚钢制五金并附赠备用螺丝"],
        ]
        assert "评论优化的核心是放大真实优势" in " ".join(report.sub(5, 4).text)

    def test_competitor_and_overall_questions(self, marker_report):
        report = parse_report(marker_report)
        competitor = [report.sub(6, k).text for k in range(1, 7)]
        assert competitor == [
            ["竞品主打平价实木，我们主打灯光与收纳。"],
            ["承重：我们 800 磅，竞品 600 磅\n抽屉：我们 4 个，竞品 2 个"],
            ["优势：LED 与充电口\n劣势：安装更复杂"],
            ["竞品好评率 92%，我们 88%"],
            ["强调承重与收纳，补齐安装体验"],
            ["保持价格，补强安装说明。"],
        ]
        assert report.sub(7, 1).text == ["首屏信息无法让买家快速判断尺寸与承重。"]
        reason = report.table(7, 2)
        assert reason.headers == ["问题维度", "影响范围", "具体分析", "建议方案"]
        assert reason.rows == [[
            "最优先修改项",
            "首屏转化与信息准确性",
            "标题与五点没有承重和抽屉尺寸<br>主图缺少尺寸参照<br>买家问答中 40% 询问尺寸",
            "标题前置 Storage Drawers 与承重<br>主图加入尺寸标注",
        ]]
        assert report.sub(7, 3).text == ["标题前置 Storage Drawers 与承重\n主图加入尺寸标注"]
        assert "先改标题" in " ".join(report.sub(7, 4).text)

    def test_report_is_stable_and_questions_are_ignored(self, formatter, marker_report):
        data = load_result("marker")
        data["questions"] = ["完全不同的问题"] * 7
        assert formatter.format_data(data) == marker_report


class TestNumberedStyleReport:
    def test_skeleton_with_degraded_records(self, numbered_report):
        report = parse_report(numbered_report)
        assert report.title == "ASIN UNKNOWN Listing 优化诊断报告"
        assert [s.heading for s in report.sections] == SECTION_TITLES + ["8. 模块8"]
        assert report.hr_count == 7
        headings = [[s.heading for s in section.subsections] for section in report.sections]
        for number in range(1, 8):
            assert headings[number - 1] == [f"{k}、{t}" for k, t in enumerate(SUBSECTIONS[number], start=1)]
        assert headings[7] == ["1、模块1", "2、模块2", "3、模块3", "4、模块4"]
        assert_layout(numbered_report)

    def test_numbered_sections_with_crlf_and_ideographic_space(self, numbered_report):
        report = parse_report(numbered_report)
        assert report.sections[0].intro == []  # text before "1、" is not printed
        assert report.table(1, 2).rows == [["标题过短", "没有核心卖点", "搜索曝光低", "补充抽屉与灯光"]]
        assert report.table(1, 4).rows == [["关键词", "前置 Storage"]]

    def test_failed_answer_with_summary_only(self, numbered_report):
        report = parse_report(numbered_report)
        assert report.sections[1].intro == ["五点分析超时，仅返回摘要：建议先讲收纳再讲灯光。"]
        table = report.table(2, 2)
        assert table.rows == [["无", "", "", "", ""]]
        assert report.sub(2, 1).text == ["无"]

    def test_product_links_and_missing_answer(self, numbered_report):
        report = parse_report(numbered_report)
        links = report.sections[2].intro
        assert "B0LINK0001 - Storage Bed Frame" in links[0]
        assert "https://www.amazon.com/dp/B0LINK0001" in links[0]
        assert "Wooden Platform Bed" in links[-1]
        assert report.sections[3].intro == ["第 4 题未获取到答案"]
        assert report.table(4, 3).rows == [["无", "", ""]]

    def test_only_ascii_number_and_comma_open_subsections(self, numbered_report):
        report = parse_report(numbered_report)
        assert report.table(5, 1).rows == [["好评率", "88%"], ["差评主因", "安装难"]]
        issue = report.table(5, 2).rows
        assert len(issue) == 1 and len(issue[0]) == 6
        assert issue[0][5] == "补充安装视频<br>１、全角数字不是标题<br>0、零号也不是标题<br>1.点号也不是标题"
        assert report.table(5, 3).rows == [["P0", "安装视频", "降低差评"]]

    def test_missing_numbers_and_repeated_number(self, numbered_report):
        report = parse_report(numbered_report)
        assert [report.sub(6, k).text for k in range(1, 7)] == [
            ["竞品偏平价"], ["承重 600 磅"], ["无"], ["无"], ["收纳更大"], ["无"],
        ]
        assert report.sub(7, 1).text == ["首屏缺少尺寸\n同时补充承重"]
        assert report.table(7, 2).rows == [["尺寸", "全部流量", "买家无法判断是否放得下", "标题与主图补尺寸"]]

    def test_huge_heading_number_opens_no_subsection(self, numbered_report):
        report = parse_report(numbered_report)
        assert len(report.sections[7].subsections) == 4
        assert report.sub(8, 1).text == ["这是第八个回答\n99999999、超大编号不是小节"]


class TestOfficialReportAssembly:
    @pytest.mark.parametrize(
        "asin, shown",
        [(" b0abc12345 ", "B0ABC12345"), ("   ", "UNKNOWN"), (None, "UNKNOWN"), (0, "UNKNOWN"), (12345, "12345")],
    )
    def test_asin_in_title(self, formatter, asin, shown):
        text = formatter._format_official_report({"asin": asin}, [], [])
        assert text == f"# ASIN {shown} Listing 优化诊断报告"

    def test_missing_asin_key(self, formatter):
        assert formatter._format_official_report({}, [], []).startswith("# ASIN UNKNOWN ")

    @pytest.mark.parametrize("count, rules", [(1, 0), (3, 2)])
    def test_separators_between_sections(self, formatter, count, rules):
        text = formatter._format_official_report({}, [{"answer": "1、x"}] * count, [])
        lines = text.split("\n")
        assert lines.count("---") == rules
        for i, line in enumerate(lines):
            if line == "---":
                assert lines[i - 1] == "" and lines[i + 1] == "" and lines[i + 2].startswith("## ")
                assert lines[i - 2] != ""
        assert lines[2] == "## 1. 标题清晰度与点击意愿分析"

    def test_eighth_answer(self, formatter):
        lines = formatter._format_official_report({}, [{"answer": "x"}] * 8, []).split("\n")
        start = lines.index("## 8. 模块8")
        assert [l for l in lines[start:] if l.startswith("### ")] == [
            "### 1、模块1", "### 2、模块2", "### 3、模块3", "### 4、模块4"]
        assert lines[start + 2] == "x"

    @pytest.mark.parametrize("third", [None, {"answer": "", "productLinks": [], "text": "", "summary": ""}, "text"])
    def test_missing_answer_in_third_place(self, formatter, third):
        lines = formatter._format_official_report({}, [{"answer": "a"}, {"answer": "b"}, third], []).split("\n")
        start = lines.index("## 3. 图片购买疑问解决能力分析")
        assert lines[start:start + 8] == [
            "## 3. 图片购买疑问解决能力分析", "", "第 3 题未获取到答案", "", "### 1、当前图片整体问题", "", "无", ""]
        headings = [line for line in lines[start:] if line.startswith("### ")]
        assert headings == ["### 1、当前图片整体问题", "### 2、问题逐项分析", "### 3、优化优先级总结", "### 4、优化核心逻辑总结"]
        assert "| 图片序号 | 目标 | 具体问题 | 核心依据 | 优化方案 |" in lines
        assert "| 无 |  |  |  |  |" in lines

    @pytest.mark.parametrize("question, shown",
                             [(10**20, "100000000000000000000"), (-3, "-3"), (2.9, "2"), (False, "0")])
    def test_placeholder_names_the_question_as_given(self, formatter, question, shown):
        assert formatter._format_diagnosis_answer(question, None)[0] == f"第 {shown} 题未获取到答案"

    def test_numbered_headings_leave_gaps_empty(self, formatter):
        lines = formatter._format_diagnosis_answer(2, {"answer": "1、现状\n内容A\n3、建议\n内容B"})
        assert lines == [
            "### 1、当前五点内容", "", "内容A", "",
            "### 2、问题逐项分析", "",
            "| 五点序号 | 问题类型 | 具体问题 | 问题依据 | 建议修改方向 |",
            "| --- | --- | --- | --- | --- |",
            "| 无 |  |  |  |  |", "",
            "### 3、建议优化五点", "", "内容B", "",
            "### 4、优化核心逻辑总结", "", "无", "",
        ]

    def test_headings_beyond_titles(self, formatter):
        lines = formatter._format_diagnosis_answer(1, {"answer": "1、a\nx\n6、b\ny"})
        headings = [line for line in lines if line.startswith("### ")]
        assert headings[4:] == ["### 5、模块5", "### 6、模块6"]
        assert lines[-2:] == ["y", ""]

    def test_intro_printed_only_without_sections(self, formatter):
        lines = formatter._format_diagnosis_answer(6, {"answer": "随便说说\nStep 1 看看"})
        assert lines[:4] == ["随便说说", "", "#### Step 1 看看", ""]
        lines = formatter._format_diagnosis_answer(6, {"answer": "前言\n1、x\ny"})
        assert lines[:4] == ["### 1、产品定位", "", "y", ""]

    def test_layout_of_degraded_answers(self, formatter):
        answers = [{"answer": "当前标题：X\n\n\n问题逐项分析\na\nb  "}, {"answer": "第一点：A"}] + [None] * 5
        text = formatter._format_official_report({"asin": "x"}, answers, [])
        assert not text.endswith("\n")
        assert "\n\n\n" not in text
        lines = text.split("\n")
        assert all(l == l.rstrip() for l in lines)
        for i, l in enumerate(lines):
            if l.startswith("### "):
                assert lines[i - 1] == "" and lines[i + 1] == "" and lines[i + 2] != ""

    def test_year_heading_prints_every_subsection_up_to_it(self, formatter):
        lines = formatter._format_diagnosis_answer(1, {"answer": "2024、年度目标\n目标内容"})
        headings = [line for line in lines if line.startswith("### ")]
        assert len(headings) == 2024
        assert headings[-1] == "### 2024、模块2024"
        assert lines[-2] == "目标内容"

    @pytest.mark.parametrize("number", ["10000", "99999999", "9" * 5000])
    def test_numbers_past_four_digits_are_plain_lines(self, formatter, number):
        lines = formatter._format_diagnosis_answer(1, {"answer": f"1、a\n保留\n{number}、x"})
        headings = [line for line in lines if line.startswith("### ")]
        assert len(headings) == 4
        assert formatter._split_numbered_sections(f"1、a\n{number}、x") == ([], {1: [f"{number}、x"]})

    def test_infer_dispatch_skips_unknown_questions(self, formatter):
        assert formatter._infer_diagnosis_sections(8, "图1 主图\n问题：x") == {}
        assert formatter._infer_diagnosis_sections(3, " \n\t\n") == {}

    def test_subclass_override_is_used_by_the_report(self):
        class Custom(AnswerReportFormatter):
            def _answer_text(self, index, answer):
                return f"1、x\n自定义 {index}"

        text = Custom()._format_official_report({}, [{}, {}], [])
        assert "自定义 1" in text and "自定义 2" in text

    def test_table_width_follows_the_module_table(self, formatter, monkeypatch):
        # The inferred table reads its headers from the module table at call time.
        schemas = dict(lustrane.DIAGNOSIS_TABLE_SCHEMAS)
        schemas[(7, 2)] = {"headers": ["A", "B"], "mode": "issue"}
        monkeypatch.setattr(lustrane, "DIAGNOSIS_TABLE_SCHEMAS", schemas)
        lines = formatter._format_diagnosis_answer(7, {"answer": "整体\nX\n问题\nP\n依据\nB"})
        i = lines.index("| A | B |")
        assert lines[i + 2:i + 4] == ["| 最优先修改项 | 首屏转化与信息准确性 |", "| P | 无 |"]


class TestInferredTablesKeepTheirCells:
    """Every row an inferrer writes is one table row, each cell in its column."""

    def test_empty_cells_show_the_placeholder(self, formatter):
        answer = {"answer": "图1｜主图 白底展示\n问题：缺少尺寸参照\n依据：买家询问尺寸\n建议改为：加入人物对比\n图 2"}
        report = parse_report("## 3. x\n\n" + "\n".join(formatter._format_diagnosis_answer(3, answer)))
        assert report.table(1, 2).rows == [
            ["图1", "主图 白底展示", "缺少尺寸参照", "买家询问尺寸", "加入人物对比"],
            ["图2", "图片信息表达", "无", "无", "无"],
        ]
        assert report.table(1, 3).rows == [["P0", "图1", "加入人物对比"], ["P1", "图2", "无"]]

    def test_cells_that_look_like_titles_or_headers_stay(self, formatter):
        # Cell texts that the free-text cleaning would drop (a subsection title,
        # a header word at the top) are still cells of their row.
        answer = {"answer": "图1｜优先级\n问题：产品定位\n图2\n问题：优先级"}
        report = parse_report("## 3. x\n\n" + "\n".join(formatter._format_diagnosis_answer(3, answer)))
        assert report.table(1, 2).rows == [
            ["图1", "优先级", "产品定位", "无", "无"],
            ["图2", "图片信息表达", "优先级", "无", "无"],
        ]

    def test_numbered_answers_keep_the_free_text_cutting(self, formatter):
        lines = formatter._format_diagnosis_answer(3, {"answer": "2、问题逐项分析\n说明\n图1\n目标\n\n问题"})
        i = lines.index("| 图片序号 | 目标 | 具体问题 | 核心依据 | 优化方案 |")
        assert lines[i + 2] == "| 图1 | 目标 | 问题 |  |  |"


def test_concurrent_first_use_gives_identical_reports(tmp_path):
    # Patterns are compiled on first use; threads racing on it must agree.
    script = tmp_path / "race.py"
    script.write_text(
        "import json, sys, threading\n"
        "from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter\n"
        "data = json.loads(open(sys.argv[1], encoding='utf-8').read())\n"
        "barrier = threading.Barrier(8)\n"
        "out = []\n"
        "def run():\n"
        "    barrier.wait()\n"
        "    out.append(AnswerReportFormatter().format_data(data))\n"
        "threads = [threading.Thread(target=run) for _ in range(8)]\n"
        "[t.start() for t in threads]\n"
        "[t.join() for t in threads]\n"
        "print(len(out), len(set(out)), len(out[0]))\n",
        encoding="utf-8",
    )
    import subprocess
    import sys

    from inference_samples import DATA

    done = subprocess.run([sys.executable, str(script), str(DATA / "inference_marker.json")],
                          capture_output=True, text=True, timeout=60, check=True)
    count, distinct, size = map(int, done.stdout.split())
    assert (count, distinct) == (8, 1) and size > 1000


IMAGE_ANSWER = {"answer": "图1 主图\n问题：看不出尺寸\n依据：问答\n建议改为：加尺寸图"}
TABLE_STEPS = ["_render_diagnosis_subsection", "_render_schema_table", "_parse_schema_rows", "_drop_intro_and_headers"]


class TestInferredTablesThroughTheInstance:
    """Inferred cells are laid out in their columns, but a class or instance that
    replaces one of the subsection's table steps has it called for every
    subsection, as for numbered answers."""

    @pytest.mark.parametrize("name", TABLE_STEPS)
    def test_replaced_on_a_derived_class(self, name):
        calls = []

        def recorded(self, *args):
            calls.append(args)
            return getattr(AnswerReportFormatter, name)(self, *args)

        derived = type("Derived", (AnswerReportFormatter,), {name: recorded})()
        derived._format_diagnosis_answer(3, IMAGE_ANSWER)
        assert calls, name
        if name in ("_render_diagnosis_subsection", "_drop_intro_and_headers"):
            assert [args[:2] for args in calls] == [(3, k) for k in range(1, 5)]

    def test_replaced_on_the_instance(self):
        formatter = AnswerReportFormatter()
        formatter._parse_schema_rows = lambda schema, lines: [["R"] * len(schema["headers"])]
        lines = formatter._format_diagnosis_answer(3, IMAGE_ANSWER)
        assert "| R | R | R | R | R |" in lines and "| R | R | R |" in lines

    def test_unreplaced_steps_keep_cells_in_columns(self):
        class Unrelated(AnswerReportFormatter):
            def _render_plain_lines(self, lines):
                return super()._render_plain_lines(lines)

        lines = Unrelated()._format_diagnosis_answer(3, IMAGE_ANSWER)
        assert "| 图1 | 主图 | 看不出尺寸 | 问答 | 加尺寸图 |" in lines


# One answer per inferrer that fills tables, each with a cell the free-text
# row cutting would move: an empty cell, or one that reads like a header.
INFERRED_TABLE_ANSWERS = {
    1: "当前标题：T\n问题逐项分析\n堆砌\n重复\n点击率低\n合并\n建议优化标题\nT2\n优化核心逻辑\n逻辑维度：关键词前置\n数据支撑：",
    2: "第一点：A\n问题：p1\n建议改为：s1\n第二点：B\n依据：b2",
    3: "概述\n图1｜主图\n依据：评论\n图2｜副图\n问题：p\n建议改为：s",
    4: "模块1 品牌\n依据：b\n模块2 对比\n问题：p\n建议改为：s",
    5: "① 外观\n| 评论 | 正向：好看 |\n| 建议改为 | 加场景图 |\n② 安装\n| 问题 | 没有时长 |",
    7: "整体\nX\n建议改为：\nS",
}


def pass_through(name):
    """A class whose operation `name` only calls the one it replaces."""
    def step(self, *args):
        return getattr(super(cls, self), name)(*args)

    cls = type("PassThrough", (AnswerReportFormatter,), {name: step})
    return cls


class TestPassThroughOverrides:
    """A replaced table step that changes nothing changes nothing: the class's
    own steps lay out the cells they receive from the inferrer in their
    columns. Cells an override changes are read as numbered text."""

    @pytest.mark.parametrize("question", sorted(INFERRED_TABLE_ANSWERS))
    @pytest.mark.parametrize("name", TABLE_STEPS)
    def test_on_a_derived_class(self, formatter, name, question):
        answer = {"answer": INFERRED_TABLE_ANSWERS[question]}
        expected = formatter._format_diagnosis_answer(question, answer)
        assert pass_through(name)()._format_diagnosis_answer(question, answer) == expected

    @pytest.mark.parametrize("name", TABLE_STEPS)
    def test_on_the_instance(self, formatter, name):
        data = {"asin": "x", "answers": [{"answer": INFERRED_TABLE_ANSWERS.get(q, "")} for q in range(1, 8)]}
        instance = AnswerReportFormatter()
        setattr(instance, name, getattr(instance, name))
        assert instance.format_data(data) == formatter.format_data(data)

    def test_image_cells_stay_in_their_columns(self):
        text = pass_through("_render_diagnosis_subsection")().format_data(
            {"answers": [None, None, {"answer": INFERRED_TABLE_ANSWERS[3]}]})
        report = parse_report(text)
        assert report.table(3, 2).rows == [["图1", "主图", "无", "评论", "无"], ["图2", "副图", "p", "无", "s"]]
        assert report.table(3, 3).rows == [["P0", "图1", "无"], ["P1", "图2", "s"]]

    @pytest.mark.parametrize("edit", ["new list", "in place"])
    def test_changed_cells_are_read_as_numbered_text(self, formatter, edit):
        class Edited(AnswerReportFormatter):
            def _render_diagnosis_subsection(self, question_index, section_index, lines):
                if edit == "new list":
                    lines = [line for line in lines if line != "主图"]
                elif "主图" in lines:
                    lines.remove("主图")
                return super()._render_diagnosis_subsection(question_index, section_index, lines)

        answer = {"answer": INFERRED_TABLE_ANSWERS[3]}
        cells = [line for line in formatter._infer_diagnosis_sections(3, answer["answer"])[2] if line != "主图"]
        table = formatter._render_diagnosis_subsection(3, 2, cells)
        lines = Edited()._format_diagnosis_answer(3, answer)
        start = lines.index("### 2、问题逐项分析") + 2
        assert lines[start:start + len(table)] == table
        assert table != formatter._format_diagnosis_answer(3, answer)[start:start + len(table)]


class TestReplacedStepsAreFound:
    """A replaced table step is called however the instance finds it, and
    from the moment it is in place."""

    @staticmethod
    def recording(calls):
        def rows(self, schema, lines):
            calls.append(len(lines))
            return [["R"] * len(schema["headers"])]
        return rows

    def test_through_getattribute_as_through_the_class(self):
        answer = {"answer": INFERRED_TABLE_ANSWERS[3]}
        by_class, by_lookup = [], []

        class ByClass(AnswerReportFormatter):
            _parse_schema_rows = self.recording(by_class)

        rows = self.recording(by_lookup)

        class ByLookup(AnswerReportFormatter):
            def __getattribute__(self, name):
                if name == "_parse_schema_rows":
                    return rows.__get__(self)
                return object.__getattribute__(self, name)

        expected = ByClass()._format_diagnosis_answer(3, answer)
        assert ByLookup()._format_diagnosis_answer(3, answer) == expected
        assert by_lookup == by_class != []

    def test_replaced_while_the_answer_is_written(self):
        calls = []
        rows = self.recording(calls)

        class Late(AnswerReportFormatter):
            def _markdown_table(self, headers, table_rows):
                type(self)._parse_schema_rows = rows
                return super()._markdown_table(headers, table_rows)

        Late()._format_diagnosis_answer(3, {"answer": INFERRED_TABLE_ANSWERS[3]})
        assert len(calls) == 1  # the first table was written before; the second meets the replacement


class TestAnswerSubclasses:
    """A dict subclass as an answer, and a list subclass under its "blocks", are
    read as plain copies of themselves instead of failing the report."""

    class Blocks(list):
        pass

    @pytest.mark.parametrize("answer,shown", [
        (collections.OrderedDict(summary="s"), "s"),
        (collections.OrderedDict(text="t", blocks=Blocks([{"type": "paragraph", "text": "para"}])), "para"),
        ({"blocks": Blocks([{"type": "heading", "text": "H"}, {"type": "list_item", "text": "i"}])}, "#### H\n- i"),
    ])
    def test_answers(self, formatter, answer, shown):
        report = formatter.format_data({"answers": [None, None, answer]})
        assert f"\n{shown}\n" in report
