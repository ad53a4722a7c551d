"""Median time of AnswerReportFormatter.format_data on free-text results
(the marker-style seven answers the inferrers read, and the numbered style),
plus the module's import time. Run: python bench/lustrane_freetext_bench.py"""

from __future__ import annotations

import json
import pathlib

# The timing helpers are the structured report benchmark's (this directory is
# on the path when the script runs).
from lustrane_bench import MODULE, import_seconds, median_seconds, print_table

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "lustrane" / "data"


def main() -> None:
    from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

    formatter = AnswerReportFormatter()
    rows = []
    for name in ("marker", "numbered"):
        result = json.loads((DATA / f"inference_{name}.json").read_text(encoding="utf-8"))
        seconds = median_seconds(lambda: formatter.format_data(result), number=20)
        rows.append((f"format_data ({name} style, {len(result['answers'])} answers)", seconds))
    rows.append(("import " + MODULE.rsplit(".", 1)[1], import_seconds()))

    print_table(rows)


if __name__ == "__main__":
    main()
