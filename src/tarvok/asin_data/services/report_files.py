"""Where the platform's report-file API lives."""

from __future__ import annotations


def _report_files_base_url(url: str) -> str:
    """The report-file API's base URL for the platform root `url`; paths starting with "/" follow it."""
    return str(url).rstrip("/")
