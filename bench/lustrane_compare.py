"""The formatter against the plain-Python model of its algorithms
(tests/lustrane/reference_model.py), side by side on the bundled examples:
best-of-7 µs per call for each, and the ratio plain / native (how many times
faster the module is). Both sides are checked to give equal results first.
Also the module's own import time (the self column of `python -X importtime`)
against the whole import of the standard `json` package, medians of 5 fresh
interpreters. Run from the repository's root: python bench/lustrane_compare.py

The model renders its tables with the module's own table writer, so the
structured-report row understates the gap; the free-text row is all Python on
the plain side."""

from __future__ import annotations

import json
import math
import pathlib
import statistics
import subprocess
import sys
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT / "examples" / "data"
MODULE = "tarvok.amazon_rufus.services.lustrane"

sys.path.insert(0, str(ROOT / "tests" / "lustrane"))

import reference_model as M  # noqa: E402
from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter  # noqa: E402


def best_us(fn) -> float:
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(7, number)) / number * 1e6


def cases():
    f = AnswerReportFormatter()
    structured = json.loads((DATA / "lustrane_structured_report.json").read_text(encoding="utf-8"))
    freetext = json.loads((DATA / "lustrane_freetext_result.json").read_text(encoding="utf-8"))
    report = structured["diagnosis_report"]
    # The structured report's text before its blank lines are collapsed.
    loose = f.format_data(structured).replace("\n\n", "\n \n\n\t\n")
    cell = "核心词 tumbler | straw \\ lid\r\n\n\n\u2028 移动端只显示前 70 个字符 "
    lines = ["", "  "] + f.format_data(structured).splitlines()[:40] + ["\u3000", ""]
    # Sliced once here: the slice is not part of the call being measured.
    row = lines[:8]
    return [
        ("format_data (structured report)",
         lambda: M.structured_report(structured, report), lambda: f.format_data(structured)),
        ("format_data (free-text answers)",
         lambda: M.official_report(freetext, freetext["answers"]), lambda: f.format_data(freetext)),
        ("_collapse_blank_lines (report text)", lambda: M.collapse(loose), lambda: f._collapse_blank_lines(loose)),
        ("_md_cell (messy cell)", lambda: M.md_cell(cell), lambda: f._md_cell(cell)),
        ("_trim_blank (44 lines)", lambda: M.trim_blank(lines), lambda: f._trim_blank(lines)),
        ("_pad_row (fold 8 to 5)", lambda: M.pad(row, 5), lambda: f._pad_row(row, 5)),
        ("_int_value (' 07 ')", lambda: M.int_value(" 07 ", 1), lambda: f._int_value(" 07 ", 1)),
    ]


def import_ms(module: str, line: str, column: int) -> float:
    runs = []
    for _ in range(5):
        err = subprocess.run([sys.executable, "-X", "importtime", "-c", f"import {module}"],
                             capture_output=True, text=True, check=True).stderr
        for row in err.splitlines():
            parts = [p.strip() for p in row.split("|")]
            if len(parts) == 3 and parts[2] == line:
                runs.append(int(parts[column].split(":")[-1]) / 1e3)
    return statistics.median(runs)


def main() -> None:
    rows = []
    for name, plain, native in cases():
        if plain() != native():
            print(f"{name}: results differ", file=sys.stderr)
            sys.exit(1)
        p, n = best_us(plain), best_us(native)
        rows.append((name, p, n, p / n))
    width = max(len(r[0]) for r in rows)
    print(f"{'case':<{width}}  {'plain µs':>10}  {'native µs':>10}  {'ratio':>6}")
    for name, p, n, ratio in rows:
        print(f"{name:<{width}}  {p:10.2f}  {n:10.2f}  {ratio:6.2f}")
    mean = math.exp(sum(math.log(r[3]) for r in rows) / len(rows))
    print(f"geometric mean {mean:.2f}, min {min(r[3] for r in rows):.2f}")

    own = import_ms(MODULE, MODULE, 0)
    json_total = import_ms("json", "json", 1)
    print(f"import: lustrane self {own:.2f} ms, json cumulative {json_total:.2f} ms, "
          f"ratio {own / json_total:.2f}")


if __name__ == "__main__":
    main()
