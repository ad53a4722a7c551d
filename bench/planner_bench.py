"""Planner benchmark: per-call medians of build_tolvane and build_model_tolvane
on the bundled sample metadata, the time spent inside the sibling planner
modules beside the planner's own share, the contracts' compact JSON sizes, the module's import time and the first
call of a fresh process (the tool plans once per command).

    python bench/planner_bench.py [--repeat N]
    python bench/planner_bench.py --baseline OTHER_PYTHON [--rounds R]

With --baseline, the build_model_tolvane split is measured in fresh processes
of this interpreter and of OTHER_PYTHON (an environment with another build of
the package, e.g. one made from an earlier commit), alternating for R rounds;
each side keeps its lowest median per request (the machine's noise only adds
time), and the planner columns are printed side by side with their ratio.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import statistics
import subprocess
import sys
import time

from tarvok.query.services.planner import tolvane as tv

SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "data" / "planner_metadata.json"

INTERNAL_REQUESTS = [
    "查询销售日报本月亚马逊的销售额和订单量",
    "上月广告花费和ACOS",
    "近7天FBA库存的可售库存",
    "利润分析 毛利",
    "评论分析里亚马逊的差评数",
]
MODEL_REQUESTS = [
    "查询销售日报本月亚马逊的销售额和订单量",
    "查看销售日报项目九部上月的销售额，环比",
    "本月的销售额",
    "利润分析 毛利",
    "导出图表 1b4e28ba-2fa1-11d2-883f-0016d3cca427 的数据",
]


def enum_fn(table_id, field_name, *, limit):
    return {"platform_name": ["Amazon SC", "Amazon VC"], "dept_name": ["项目9部", "十二部"]}.get(field_name, [])


class SiblingClock:
    """Wraps the sibling modules' entry points and sums the time spent in them.
    A sibling called by another sibling (build_guidance reads the field rows
    and calls _compact_field) is already inside its caller's time: only the
    outermost call is timed, so no time is subtracted twice."""

    TARGETS = [
        (tv.planner, "load_authorized_cards"), (tv.planner, "plan_query"), (tv.schema, "validate_rules"),
        (tv.dataset_guidance, "build_guidance"), (tv.dataset_guidance, "_compact_field"),
        (tv.time_scope, "parse"), (tv.plan_integrity, "attach"),
        (tv.MetadataAdapter, "datasets_rows"), (tv.MetadataAdapter, "fields_rows"),
        (tv.MetadataAdapter, "fingerprint"),
    ]

    def __init__(self):
        self.spent = 0.0
        self._saved = []
        self._inside = False

    def _wrap(self, func):
        def timed(*args, **kwargs):
            if self._inside:
                return func(*args, **kwargs)
            self._inside = True
            start = time.perf_counter()
            try:
                return func(*args, **kwargs)
            finally:
                self.spent += time.perf_counter() - start
                self._inside = False
        return timed

    def __enter__(self):
        for owner, name in self.TARGETS:
            original = getattr(owner, name)
            self._saved.append((owner, name, original))
            setattr(owner, name, self._wrap(original))
        return self

    def __exit__(self, *exc):
        for owner, name, original in reversed(self._saved):
            setattr(owner, name, original)


def median_ms(call, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples)


def split_ms(call, repeat):
    """Median total and median sibling time of one call, in milliseconds."""
    totals, siblings = [], []
    for _ in range(repeat):
        with SiblingClock() as clock:
            start = time.perf_counter()
            call()
            totals.append((time.perf_counter() - start) * 1000)
        siblings.append(clock.spent * 1000)
    return statistics.median(totals), statistics.median(siblings)


def import_ms(repeat=5):
    code = ("import time; t = time.perf_counter(); "
            "import tarvok.query.services.planner.tolvane; print((time.perf_counter() - t) * 1000)")
    runs = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                 check=True).stdout) for _ in range(repeat)]
    return statistics.median(runs)


FIRST_CALL = """
import json, sys, time
t0 = time.perf_counter()
from tarvok.query.services.planner import tolvane as tv
t1 = time.perf_counter()
with open(sys.argv[1], encoding="utf-8") as f:
    adapter = tv.MetadataAdapter(json.load(f))
enum_fn = lambda table_id, field_name, *, limit: {"platform_name": ["Amazon SC", "Amazon VC"]}.get(field_name, [])
t2 = time.perf_counter()
tv.build_model_tolvane(adapter, sys.argv[2], enum_fn=enum_fn)
t3 = time.perf_counter()
print(json.dumps([(t1 - t0) * 1000, (t3 - t2) * 1000]))
"""


def first_call_ms(query, repeat=9):
    """Medians of (import ms, first build_model_tolvane ms) over fresh interpreters."""
    runs = [json.loads(subprocess.run([sys.executable, "-c", FIRST_CALL, str(SAMPLE), query], capture_output=True,
                                      text=True, check=True).stdout) for _ in range(repeat)]
    return statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)


def model_splits(repeat):
    """{request: [total ms, sibling ms]} of build_model_tolvane, medians."""
    adapter = tv.MetadataAdapter(json.loads(SAMPLE.read_text(encoding="utf-8")))
    rules = tv._load_rules_resource()
    tv.build_model_tolvane(adapter, MODEL_REQUESTS[0], enum_fn=enum_fn)  # warm caches
    splits = {}
    for query in MODEL_REQUESTS:
        splits[query] = split_ms(lambda: tv.build_model_tolvane(adapter, query, enum_fn=enum_fn, rules=rules), repeat)
    return splits


def side_by_side(baseline, repeat, rounds):
    """Planner own time here and under the baseline interpreter, alternating runs."""
    best = {"this": {}, "baseline": {}}
    for _ in range(rounds):
        for side, python in (("baseline", baseline), ("this", sys.executable)):
            out = subprocess.run([python, __file__, "--splits-json", "--repeat", str(repeat)],
                                 capture_output=True, text=True, check=True).stdout
            for query, (total, sibling) in json.loads(out).items():
                own = total - sibling
                best[side][query] = min(best[side].get(query, own), own)
    print(f"build_model_tolvane, planner's own ms (total minus siblings; lowest median of {rounds} runs "
          f"of {repeat} calls per side)")
    print(f"{'request':<44}{'baseline':>10}{'this':>8}{'ratio':>8}")
    for query in MODEL_REQUESTS:
        before, after = best["baseline"][query], best["this"][query]
        print(f"{query:<44}{before:10.3f}{after:8.3f}{before / after:8.2f}")
    print(f"baseline: {baseline}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=30)
    parser.add_argument("--baseline", help="another environment's python to compare the planner's own time with")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--splits-json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    repeat = args.repeat
    if args.splits_json:
        print(json.dumps(model_splits(repeat)))
        return
    if args.baseline:
        side_by_side(args.baseline, repeat, args.rounds)
        return
    adapter = tv.MetadataAdapter(json.loads(SAMPLE.read_text(encoding="utf-8")))
    rules = tv._load_rules_resource()
    tv.build_model_tolvane(adapter, MODEL_REQUESTS[0], enum_fn=enum_fn)  # warm caches

    print(f"build_tolvane (median of {repeat}, intent rules passed in)")
    print(f"{'request':<44}{'ms':>8}")
    for query in INTERNAL_REQUESTS:
        ms = median_ms(lambda: tv.build_tolvane(adapter, query, rules=rules), repeat)
        print(f"{query:<44}{ms:8.2f}")

    print()
    print(f"build_model_tolvane (median of {repeat}, with enum_fn)")
    print(f"{'request':<44}{'total ms':>9}{'siblings':>10}{'planner':>9}{'bytes':>7}")
    for query in MODEL_REQUESTS:
        def call():
            return tv.build_model_tolvane(adapter, query, enum_fn=enum_fn, rules=rules)
        total, sibling = split_ms(call, repeat)
        size = len(json.dumps(call(), ensure_ascii=False, separators=(",", ":")).encode("utf-8"))
        print(f"{query:<44}{total:9.2f}{sibling:10.2f}{total - sibling:9.2f}{size:7d}")

    print()
    print(f"import tarvok.query.services.planner.tolvane: {import_ms():.1f} ms (median of 5 fresh interpreters)")
    print()
    print("first build_model_tolvane of a fresh process (medians of 9 interpreters)")
    print(f"{'request':<44}{'import ms':>10}{'first call ms':>15}")
    for query in MODEL_REQUESTS[:2]:
        imported, first = first_call_ms(query)
        print(f"{query:<44}{imported:10.1f}{first:15.2f}")


if __name__ == "__main__":
    main()
