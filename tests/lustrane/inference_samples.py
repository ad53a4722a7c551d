"""Free-text diagnosis results for the inference tests, and a reader of the
finished report built on markdown-it-py (CommonMark with tables)."""

from __future__ import annotations

import copy
import json
import pathlib
from dataclasses import dataclass, field

from markdown_it import MarkdownIt

DATA = pathlib.Path(__file__).resolve().parent / "data"


def load_result(name: str) -> dict:
    """A fresh copy of a bundled seven-answer result (tests may change it)."""
    return copy.deepcopy(json.loads((DATA / f"inference_{name}.json").read_text(encoding="utf-8")))


@dataclass
class Table:
    headers: list[str]
    rows: list[list[str]]


@dataclass
class Subsection:
    heading: str
    tables: list[Table] = field(default_factory=list)
    text: list[str] = field(default_factory=list)  # inline texts outside tables


@dataclass
class Section:
    heading: str
    subsections: list[Subsection] = field(default_factory=list)
    intro: list[str] = field(default_factory=list)


@dataclass
class Report:
    title: str
    sections: list[Section]
    hr_count: int

    def sub(self, section: int, subsection: int) -> Subsection:
        return self.sections[section - 1].subsections[subsection - 1]

    def table(self, section: int, subsection: int) -> Table:
        tables = self.sub(section, subsection).tables
        assert len(tables) == 1, tables
        return tables[0]


def parse_report(markdown: str) -> Report:
    """Headings, tables and texts of a report as a Markdown parser sees them."""
    tokens = MarkdownIt("commonmark").enable("table").parse(markdown)
    title = None
    sections: list[Section] = []
    hr_count = 0
    i = 0
    while i < len(tokens):
        tok = tokens[i]
        if tok.type == "heading_open":
            content = tokens[i + 1].content
            if tok.tag == "h1":
                title = content
            elif tok.tag == "h2":
                sections.append(Section(content))
            elif tok.tag == "h3":
                sections[-1].subsections.append(Subsection(content))
            else:
                _target_texts(sections).append(content)
            i += 3
            continue
        if tok.type == "hr":
            hr_count += 1
        elif tok.type == "table_open":
            table, i = _read_table(tokens, i)
            sections[-1].subsections[-1].tables.append(table)
            continue
        elif tok.type == "inline":
            _target_texts(sections).append(tok.content)
        i += 1
    return Report(title, sections, hr_count)


def _target_texts(sections: list[Section]) -> list[str]:
    section = sections[-1]
    return section.subsections[-1].text if section.subsections else section.intro


def _read_table(tokens, i):
    headers: list[str] = []
    rows: list[list[str]] = []
    current: list[str] | None = None
    in_head = False
    while tokens[i].type != "table_close":
        tok = tokens[i]
        if tok.type == "thead_open":
            in_head = True
        elif tok.type == "thead_close":
            in_head = False
        elif tok.type == "tr_open":
            current = []
        elif tok.type == "tr_close":
            if in_head:
                headers = current
            else:
                rows.append(current)
        elif tok.type == "inline":
            current.append(tok.content)
        i += 1
    return Table(headers, rows), i + 1
