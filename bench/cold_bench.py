"""What a user of the command feels: a fresh process's import of a module plus
its first call, against the same work done another way.

    python bench/cold_bench.py [--runs N] [--baseline OTHER_PYTHON]

- formatter, structured report and free-text answers: `import
  tarvok.amazon_rufus.services.lustrane` and the first
  `AnswerReportFormatter().format_data(result)` on examples/data's two
  reports, against the plain-Python model tests/lustrane/reference_model.py
  doing the same (the model borrows the module's table writer, so its side
  imports the module too). Both sides must give the same text.
- planner: `import tarvok.query.services.planner.tolvane` and the first
  `build_model_tolvane` on examples/data/planner_metadata.json, with
  examples/demo_planner.py's first request and enum_fn, against OTHER_PYTHON:
  another environment with an earlier build of this package installed. Made
  from a revision REV with

      git worktree add /tmp/tarvok-base REV
      TARVOK_VENV=/tmp/tarvok-base/.venv /tmp/tarvok-base/scripts/setup.sh
      python bench/cold_bench.py --baseline /tmp/tarvok-base/.venv/bin/python

  Without --baseline the planner's figures are this build's alone.

Every measured run is a new process; the two sides alternate, after one
unmeasured run each (it writes the bytecode caches and warms the file cache).
The child reads and decodes its input before its clock starts, as the tool
has by then, times the import and the call with time.perf_counter and prints
the figures as JSON. The parent also times the whole process, interpreter
start-up and exit included: that is what the user waits for, but start-up's
noise is the same on both sides and hides part of the difference. Medians
and minimums in ms; the ratio is the other side's over this build's.
"""

from __future__ import annotations

import json
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "examples" / "data"
INPUTS = {
    "structured": DATA / "lustrane_structured_report.json",
    "freetext": DATA / "lustrane_freetext_result.json",
    "planner": DATA / "planner_metadata.json",
}


def child(case: str, side: str) -> None:
    """One fresh process's import and first call, printed as JSON."""
    data = json.loads(INPUTS[case].read_text(encoding="utf-8"))
    if case == "planner":
        sys.path.insert(0, str(ROOT / "examples"))
        start = time.perf_counter()
        from tarvok.query.services.planner import tolvane
        imported = time.perf_counter()
        import demo_planner as demo  # its requests and enum_fn; tolvane is imported already

        adapter = tolvane.MetadataAdapter(data)
        result = tolvane.build_model_tolvane(adapter, demo.REQUESTS[0], enum_fn=demo.enum_fn)
        done = time.perf_counter()
        text = json.dumps(result, ensure_ascii=False)
    elif side == "plain":
        sys.path.insert(0, str(ROOT / "tests" / "lustrane"))
        start = time.perf_counter()
        import reference_model as model
        imported = time.perf_counter()
        if case == "structured":
            text = model.structured_report(data, data["diagnosis_report"])
        else:
            text = model.official_report(data, data["answers"])
        done = time.perf_counter()
    else:
        start = time.perf_counter()
        from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter
        imported = time.perf_counter()
        text = AnswerReportFormatter().format_data(data)
        done = time.perf_counter()
    import hashlib

    print(json.dumps({"total_ms": (done - start) * 1e3, "import_ms": (imported - start) * 1e3,
                      "digest": hashlib.sha256(text.encode("utf-8")).hexdigest()}))


def main() -> None:
    import argparse
    import os
    import statistics
    import subprocess

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15, help="measured runs per side and case")
    parser.add_argument("--baseline", help="another environment's python with an earlier build (planner case)")
    args = parser.parse_args()

    # An installed tool runs from bytecode caches; so do the plain model and the
    # harness here, once the unmeasured run has written them.
    env = {name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"}

    def run(python: str, case: str, side: str) -> dict:
        # Imported rather than run as a script, the harness comes from its bytecode cache.
        code = f"import sys; sys.path.insert(0, {str(ROOT / 'bench')!r}); import cold_bench; cold_bench.child{(case, side)!r}"
        start = time.perf_counter()
        out = subprocess.run([python, "-c", code], capture_output=True, text=True, check=True, env=env)
        wall = (time.perf_counter() - start) * 1e3
        return dict(json.loads(out.stdout), wall_ms=wall)

    # (title, [(label, python, child side)], the first side is the one compared with this build)
    cases = [
        ("formatter, structured report", "structured",
         [("plain model", sys.executable, "plain"), ("native", sys.executable, "native")]),
        ("formatter, free-text answers", "freetext",
         [("plain model", sys.executable, "plain"), ("native", sys.executable, "native")]),
        ("planner, first request of the demo", "planner",
         ([("baseline", args.baseline, "native")] if args.baseline else []) + [("this build", sys.executable, "native")]),
    ]

    columns = ("import med", "import+call med", "min", "process med", "min")
    print(f"cold start: a fresh process's import + first call, ms; {args.runs} runs per side, alternating")
    print(f"{'':<34}" + "".join(f"{c:>16}" for c in columns))
    for title, case, sides in cases:
        samples = {label: [] for label, _, _ in sides}
        digests = {}
        for label, python, side in sides:
            digests[label] = run(python, case, side)["digest"]
        for index in range(args.runs):
            for label, python, side in (sides if index % 2 == 0 else sides[::-1]):
                samples[label].append(run(python, case, side))
        if len(set(digests.values())) > 1:
            message = f"{title}: the two sides' results differ"
            if case != "planner":
                sys.exit(message)
            print(f"  ({message})")
        print(title)
        figures = {}
        for label, _, _ in sides:
            rows = samples[label]
            figures[label] = [
                statistics.median(r["import_ms"] for r in rows),
                statistics.median(r["total_ms"] for r in rows), min(r["total_ms"] for r in rows),
                statistics.median(r["wall_ms"] for r in rows), min(r["wall_ms"] for r in rows),
            ]
            print(f"  {label:<32}" + "".join(f"{v:16.2f}" for v in figures[label]))
        if len(sides) == 2:
            other, ours = figures[sides[0][0]], figures[sides[1][0]]
            print(f"  {sides[0][0] + ' / ' + sides[1][0]:<32}"
                  + "".join(f"{a / b:16.2f}" for a, b in zip(other, ours)))
    if args.baseline:
        print(f"baseline: {args.baseline}")


if __name__ == "__main__":
    main()
