"""Fixtures of the formatter tests: the formatter and a Markdown reader."""

from __future__ import annotations

import pytest

from markdown_reader import parse_markdown
from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter


@pytest.fixture
def formatter():
    return AnswerReportFormatter()


@pytest.fixture
def markdown():
    """Parses a Markdown text into a markdown_reader.Document."""
    return parse_markdown
