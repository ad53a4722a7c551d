"""A realistic seven-section structured report, read back by a Markdown parser."""

from __future__ import annotations

import copy
import json
import pathlib

import pytest

from tarvok.amazon_rufus.services.lustrane import DIAGNOSIS_SECTION_TITLES, DIAGNOSIS_SUBSECTIONS

SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data" / "lustrane_structured_report.json"


@pytest.fixture
def result():
    return json.loads(SAMPLE.read_text(encoding="utf-8"))


def expected_tables(result):
    """The tables the sample asks for: (header, rows) in report order."""
    from tarvok.amazon_rufus.services.lustrane import DIAGNOSIS_TABLE_SCHEMAS

    tables = []
    for section in result["diagnosis_report"]["sections"]:
        for sub in section["subsections"]:
            key = (section["index"], sub["index"])
            table = sub.get("table") if isinstance(sub.get("table"), dict) else (
                {"rows": sub["rows"]} if isinstance(sub.get("rows"), list) else None)
            if table is None:
                continue
            header = table.get("headers") or DIAGNOSIS_TABLE_SCHEMAS.get(key, {}).get("headers")
            rows = []
            for row in table["rows"]:
                cells = [row.get(h) for h in header] if isinstance(row, dict) else list(row)
                rows.append([str(c).strip() if c else "" for c in cells])
            tables.append((header, rows or [["无"] + [""] * (len(header) - 1)]))
    return tables


def test_structure(formatter, markdown, result):
    before = copy.deepcopy(result)
    text = formatter.format_data(result)
    assert result == before
    assert not text.endswith("\n")
    doc = markdown(text)

    assert doc.headings(1) == ["ASIN B0DX7KQ2LM Listing 优化诊断报告"]
    assert doc.kinds()[0] == "heading" and doc.heading_levels()[0][0] == 1
    assert doc.headings(2) == [f"{i}. {DIAGNOSIS_SECTION_TITLES[i]}" for i in range(1, 8)]
    assert doc.headings(3) == [f"{k}、{title}" for i in range(1, 8) for k, title in DIAGNOSIS_SUBSECTIONS[i].items()]

    kinds = doc.kinds()
    hrs = [i for i, k in enumerate(kinds) if k == "hr"]
    assert len(hrs) == 6
    for i in hrs:
        assert doc.blocks[i + 1][0] == "heading" and doc.blocks[i + 1][1][0] == 2

    tables = doc.tables
    wanted = expected_tables(result)
    assert len(tables) == len(wanted)
    for table, (header, rows) in zip(tables, wanted):
        assert table.headers == header
        assert table.rows == rows
        assert all(len(row) == len(header) for row in table.rows)


def test_no_line_breaks_leak_into_lines(formatter, result):
    text = formatter.format_data(result)
    assert text.splitlines() == text.split("\n")
    assert all(line == line.rstrip() for line in text.split("\n"))
    assert "\n\n\n" not in text


def test_module_tables_are_read_at_call_time(formatter, monkeypatch):
    from tarvok.amazon_rufus.services import lustrane

    data = {"diagnosis_report": {"sections": [{"subsections": [{"table": {"rows": []}}, {}]}]}}
    monkeypatch.setattr(lustrane, "DIAGNOSIS_SECTION_TITLES", {1: "替换标题"})
    monkeypatch.setattr(lustrane, "DIAGNOSIS_SUBSECTIONS", {1: {2: "替换小节"}})
    monkeypatch.setattr(lustrane, "DIAGNOSIS_TABLE_SCHEMAS", {(1, 1): {"headers": ["甲", "乙"], "mode": "fixed"}})
    lines = formatter.format_data(data).split("\n")
    assert "## 1. 替换标题" in lines
    assert "### 1、模块1" in lines and "### 2、替换小节" in lines
    assert "| 甲 | 乙 |" in lines and "| 无 |  |" in lines


def test_threads_share_one_formatter(formatter, result):
    from concurrent.futures import ThreadPoolExecutor

    expected = formatter.format_data(result)
    with ThreadPoolExecutor(max_workers=8) as pool:
        outputs = list(pool.map(lambda _: formatter.format_data(result), range(64)))
    assert outputs == [expected] * 64


BOUNDARIES = ["\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


@pytest.mark.parametrize("kind", ["structured", "free text"])
class TestAsinOnOneLine:
    """Every line boundary the host knows inside the ASIN becomes one space, in
    both report kinds, so the ASIN cannot add lines (or headings) to the report."""

    @staticmethod
    def title(kind, asin):
        from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

        if kind == "structured":
            data = {"diagnosis_report": {"asin": asin, "sections": [{"title": "s"}]}}
        else:
            data = {"asin": asin, "answers": [None]}
        return AnswerReportFormatter().format_data(data).split("\n")[0]

    @pytest.mark.parametrize("boundary", BOUNDARIES)
    def test_each_boundary_is_one_space(self, kind, boundary):
        assert self.title(kind, f" b0{boundary}x ") == "# ASIN B0 X Listing 优化诊断报告"

    @pytest.mark.parametrize("asin,shown", [
        ("b0\nx\u2028## fake", "B0 X ## FAKE"), ("a\n\nb", "A  B"), ("a \t b", "A \t B"), ("\n\u2028", "UNKNOWN"),
    ])
    def test_asins(self, kind, asin, shown, markdown):
        line = self.title(kind, asin)
        assert line == f"# ASIN {shown} Listing 优化诊断报告"
        assert markdown(line).headings() == [line[2:]]
