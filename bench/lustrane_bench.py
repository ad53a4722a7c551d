"""Median time of AnswerReportFormatter.format_data on a structured seven-section
diagnosis report (the bundled examples/data sample), a derived class that
replaces one operation (every call then goes through the attribute), and the
module's import time. Run: python bench/lustrane_bench.py"""

from __future__ import annotations

import json
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "data" / "lustrane_structured_report.json"
MODULE = "tarvok.amazon_rufus.services.lustrane"


def median_seconds(fn, repeat: int = 7, number: int = 50) -> float:
    fn()  # warm the host's caches
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


def import_seconds() -> float:
    code = f"import time; t = time.perf_counter(); import {MODULE}; print(time.perf_counter() - t)"
    runs = [float(subprocess.check_output([sys.executable, "-c", code], text=True)) for _ in range(5)]
    return statistics.median(runs)


def print_table(rows: list[tuple[str, float]]) -> None:
    width = max(len(label) for label, _ in rows)
    print(f"{'case':<{width}}  median")
    for label, seconds in rows:
        print(f"{label:<{width}}  {seconds * 1e3:8.3f} ms")


def main() -> None:
    from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

    class Derived(AnswerReportFormatter):
        def _md_cell(self, value):
            return super()._md_cell(value)

    result = json.loads(SAMPLE.read_text(encoding="utf-8"))
    sections = len(result["diagnosis_report"]["sections"])
    rows = [
        (f"format_data (structured, {sections} sections)", median_seconds(lambda: AnswerReportFormatter().format_data(result))),
        ("format_data (derived class, same report)", median_seconds(lambda: Derived().format_data(result))),
        ("import " + MODULE.rsplit(".", 1)[1], import_seconds()),
    ]
    print_table(rows)


if __name__ == "__main__":
    main()
