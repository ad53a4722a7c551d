"""Median time of AnswerReportFormatter.format_data on free-text results
(the marker-style seven answers the inferrers read, and the numbered style),
plus the module's import time. Run: python bench/lustrane_freetext_bench.py"""

from __future__ import annotations

import json
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "lustrane" / "data"
MODULE = "tarvok.amazon_rufus.services.lustrane"


def median_seconds(fn, repeat: int = 7, number: int = 20) -> float:
    fn()  # warm the host's pattern caches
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


def main() -> None:
    from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

    formatter = AnswerReportFormatter()
    rows = []
    for name in ("marker", "numbered"):
        result = json.loads((DATA / f"inference_{name}.json").read_text(encoding="utf-8"))
        seconds = median_seconds(lambda: formatter.format_data(result))
        rows.append((f"format_data ({name} style, {len(result['answers'])} answers)", seconds))
    rows.append(("import " + MODULE.rsplit(".", 1)[1], import_seconds()))

    width = max(len(label) for label, _ in rows)
    print(f"{'case':<{width}}  median")
    for label, seconds in rows:
        print(f"{label:<{width}}  {seconds * 1e3:8.3f} ms")


if __name__ == "__main__":
    main()
