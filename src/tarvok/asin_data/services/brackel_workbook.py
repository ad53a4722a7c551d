"""Writes a category-top run's workbook with openpyxl.

Sheets: "summary" (the run's request, run and summary fields), one sheet per
dataset source key holding every item's rows for it (an "asin" column first),
and "diagnostics". Every text from the data is stored as text: a value that
begins with "=" never becomes a formula, and characters a workbook cannot
hold are dropped. The file is saved beside its target and renamed into place,
so a failed save never leaves a torn workbook at the path.
"""

from __future__ import annotations

import json
import os
import re
from pathlib import Path
from typing import Any, Mapping

from openpyxl import Workbook
from openpyxl.cell.cell import TYPE_STRING, Cell

DATASET_SHEETS = ("brackel", "listing_basic", "crawler_details")
DIAGNOSTIC_COLUMNS = ("asin", "level", "code", "message", "source_key", "action")
# Every character outside XML 1.0's Char production: the control characters,
# the surrogates (no UTF-8 form) and U+FFFE/U+FFFF. The saved sheet would hold
# them, and no reader accepts the file.
_NOT_XML_CHAR_RE = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _cell_value(value: Any) -> Any:
    if value is None or isinstance(value, (bool, int, float)):
        return value
    if isinstance(value, (dict, list, tuple)):
        value = json.dumps(value, ensure_ascii=False)
    return _NOT_XML_CHAR_RE.sub("", str(value))


def _cell(sheet: Any, value: Any) -> Any:
    value = _cell_value(value)
    if not isinstance(value, str):
        return value
    cell = Cell(sheet, value=value)
    cell.data_type = TYPE_STRING  # keeps "=..." from turning into a formula
    return cell


def _append(sheet: Any, values: list[Any]) -> None:
    # Text goes in as cells already typed: finding the appended row again
    # (sheet.max_row) scans every cell, for each row.
    sheet.append([_cell(sheet, value) for value in values])


def _summary_rows(document: Mapping[str, Any]) -> list[tuple[str, Any]]:
    metadata = document.get("metadata") or {}
    rows: list[tuple[str, Any]] = []
    for section, record in (
        ("request", metadata.get("request") or {}),
        ("run", document.get("run") or {}),
        ("summary", document.get("summary") or {}),
    ):
        for key, value in record.items():
            rows.append((f"{section}.{key}", value))
    return rows


def write_brackel_workbook(path: str | Path, document: Mapping[str, Any]) -> Path:
    """Writes the workbook at `path`, creating its directory; returns the path."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    workbook = Workbook()
    summary = workbook.active
    summary.title = "summary"
    _append(summary, ["field", "value"])
    for key, value in _summary_rows(document):
        _append(summary, [key, value])

    items = [item for item in document.get("items") or [] if isinstance(item, dict)]
    for source_key in DATASET_SHEETS:
        rows: list[tuple[str, dict[str, Any]]] = []
        columns: dict[str, None] = {}
        for item in items:
            for dataset in item.get("datasets") or []:
                if isinstance(dataset, dict) and dataset.get("source_key") == source_key:
                    for row in dataset.get("rows") or []:
                        if isinstance(row, dict):
                            rows.append((str(item.get("asin", "")), row))
                            columns.update((str(key), None) for key in row)
        sheet = workbook.create_sheet(source_key)
        header = ["asin", *[column for column in columns if column != "asin"]]
        _append(sheet, header)
        for asin, row in rows:
            by_text = {str(key): value for key, value in row.items()}
            _append(sheet, [asin, *[by_text.get(column) for column in header[1:]]])

    diagnostics = workbook.create_sheet("diagnostics")
    _append(diagnostics, list(DIAGNOSTIC_COLUMNS))
    # The document-wide list repeats the items' entries; those rows name their ASIN.
    owned = []
    for item in items:
        for entry in item.get("diagnostics") or []:
            if isinstance(entry, dict):
                owned.append((str(item.get("asin", "")), entry))
    owned_ids = {id(entry) for _, entry in owned}
    run_wide = [("", entry) for entry in document.get("diagnostics") or []
                if isinstance(entry, dict) and id(entry) not in owned_ids]
    for asin, entry in run_wide + owned:
        _append(diagnostics, [asin] + [entry.get(key) for key in DIAGNOSTIC_COLUMNS[1:]])
    staging = path.with_name(f".{path.name}.{os.urandom(8).hex()}.tmp")
    try:
        workbook.save(staging)
        os.replace(staging, path)
    except BaseException:
        staging.unlink(missing_ok=True)
        raise
    return path
