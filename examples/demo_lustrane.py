"""Formats the bundled structured seven-section diagnosis into the Markdown report."""

import json
import pathlib

from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

sample = pathlib.Path(__file__).resolve().parent / "data" / "lustrane_structured_report.json"
result = json.loads(sample.read_text(encoding="utf-8"))
report = AnswerReportFormatter().format_data(result)
lines = report.split("\n")
print(f"sample       : {sample.name} ({len(result['diagnosis_report']['sections'])} structured sections)")
print(f"report       : {len(lines)} lines, {sum(l.startswith('| --- ') for l in lines)} tables")
print()
print(report)
