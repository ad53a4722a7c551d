"""Reads a Markdown text back the way any Markdown viewer would: markdown-it-py
(CommonMark with its table extension), reduced to the top-level blocks."""

from __future__ import annotations

from dataclasses import dataclass, field

from markdown_it import MarkdownIt


@dataclass
class Table:
    header: list[str]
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
            table, i = _read_table(tokens, i)
            depth -= 1
            doc.blocks.append(("table", table))
            continue
        i += 1
    return doc


def _read_table(tokens, i):
    header: list[str] = []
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
                header = current or []
            else:
                rows.append(current or [])
        elif tok.type == "inline" and current is not None:
            current.append(inline_text(tok))
        i += 1
    return Table(header, rows), i + 1
