"""Formats a bundled Rufus listing-diagnosis result that has only free-text
answers (no structured report): every section is inferred from the answers."""

import json
import pathlib

from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

result_path = pathlib.Path(__file__).resolve().parent / "data" / "lustrane_freetext_result.json"
result = json.loads(result_path.read_text(encoding="utf-8"))
report = AnswerReportFormatter().format_data(result)
print(report)
