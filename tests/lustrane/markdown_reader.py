"""Reads a Markdown text back the way any Markdown viewer would: markdown-it-py
(CommonMark with its table extension), reduced to the top-level blocks, or
grouped into a report's sections and subsections."""

from __future__ import annotations

from dataclasses import dataclass, field

from markdown_it import MarkdownIt


@dataclass
class Table:
    headers: list[str]
    rows: list[list[str]]


@dataclass
class Document:
    """The top-level structure of a parsed Markdown text.

    `blocks` is the sequence of top-level blocks as (kind, value) pairs:
    ("heading", (level, text)), ("hr", None), ("table", Table),
    ("paragraph", text), ("list", None), ("blockquote", None), ("code", text).
    """

    blocks: list[tuple[str, object]] = field(default_factory=list)

    def headings(self, level: int | None = None) -> list[str]:
        return [text for kind, (lvl, text) in self._of("heading") if level is None or lvl == level]

    def heading_levels(self) -> list[tuple[int, str]]:
        return [value for _, value in self._of("heading")]

    @property
    def tables(self) -> list[Table]:
        return [value for _, value in self._of("table")]

    def kinds(self) -> list[str]:
        return [kind for kind, _ in self.blocks]

    def _of(self, kind):
        return [(k, v) for k, v in self.blocks if k == kind]


def inline_text(token) -> str:
    """The text of an inline token, with "<br>" and soft breaks read as "\\n"."""
    parts = []
    for child in token.children or []:
        if child.type == "html_inline" and child.content.lower().startswith("<br"):
            parts.append("\n")
        elif child.type in ("softbreak", "hardbreak"):
            parts.append("\n")
        else:
            parts.append(child.content)
    return "".join(parts)


def parse_markdown(text: str) -> Document:
    md = MarkdownIt("commonmark").enable("table")
    tokens = md.parse(text)
    doc = Document()
    i = 0
    depth = 0
    while i < len(tokens):
        tok = tokens[i]
        top = depth == 0
        if tok.nesting == 1:
            depth += 1
        elif tok.nesting == -1:
            depth -= 1
        if not top:
            i += 1
            continue
        if tok.type == "heading_open":
            doc.blocks.append(("heading", (int(tok.tag[1]), inline_text(tokens[i + 1]))))
        elif tok.type == "hr":
            doc.blocks.append(("hr", None))
        elif tok.type == "paragraph_open":
            doc.blocks.append(("paragraph", inline_text(tokens[i + 1])))
        elif tok.type in ("bullet_list_open", "ordered_list_open"):
            doc.blocks.append(("list", None))
        elif tok.type == "blockquote_open":
            doc.blocks.append(("blockquote", None))
        elif tok.type in ("fence", "code_block"):
            doc.blocks.append(("code", tok.content))
        elif tok.type == "table_open":
            table, i = read_table(tokens, i)
            depth -= 1
            doc.blocks.append(("table", table))
            continue
        i += 1
    return doc


def raw_text(token) -> str:
    """The Markdown source of an inline token, as written."""
    return token.content


def read_table(tokens, i, cell_text=inline_text):
    """The table opening at tokens[i], and the index just past its end."""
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
                headers = current or []
            else:
                rows.append(current or [])
        elif tok.type == "inline" and current is not None:
            current.append(cell_text(tok))
        i += 1
    return Table(headers, rows), i + 1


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
            table, i = read_table(tokens, i, cell_text=raw_text)
            sections[-1].subsections[-1].tables.append(table)
            continue
        elif tok.type == "inline":
            _target_texts(sections).append(tok.content)
        i += 1
    return Report(title, sections, hr_count)


def _target_texts(sections: list[Section]) -> list[str]:
    section = sections[-1]
    return section.subsections[-1].text if section.subsections else section.intro
