"""The planner's text helpers and field suggestions, native against plain
Python (bench/planner_plain.py) on the same inputs: per-call times and the
native/plain speed ratio of each case, with their geometric mean.

    python bench/planner_compare.py [--repeat N]

Every case first checks that both sides return equal results. Times are the
best of N repeats of a timeit loop of at least 0.2 s.
"""

from __future__ import annotations

import argparse
import json
import math
import pathlib
import sys
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import planner_plain as plain  # noqa: E402

from tarvok.query.services.planner import tolvane as native  # noqa: E402

SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "data" / "planner_metadata.json"


def inputs():
    fields = json.loads(SAMPLE.read_text(encoding="utf-8"))["fields"]
    labels = {"dimensions": [], "metrics": []}
    for row in fields:
        kind = "dimensions" if row["field_type"] == "dimension" else "metrics"
        labels[kind].append({"field_name": row["field_name"], "verbose_name": row["verbose_name"]})
    values = [row["verbose_name"] for row in fields] + ["", None, "销售额", "Ａｍａｚｏｎ"] * 10
    requested = ["销量额", "广告花费率", "退款金额", "Ａｍａｚｏｎ 订单", "库存周转天", "毛利润率",
                 "点击转化", "客单价格", "退货率", "店铺名字"]
    return [
        ("_normalize[label]", "_normalize", ("　近30天 ＦＢＡ 销售额（美元） ",)),
        ("_normalize[query]", "_normalize",
         ("帮我查一下　Ａｍａｚｏｎ 美国站 近30天 各店铺的广告销售额、ＡＣｏＳ 和点击率，按周汇总，Straße 店铺除外  ",)),
        ("_normalize[ascii]", "_normalize", ("  Amazon SC Sales Report  ",)),
        ("_normalize_enum", "_normalize_enum", ("Ａｍａｚｏｎ　ＳＣ\t(US) ",)),
        ("_deduplicate[%d values]" % len(values), "_deduplicate", (values,)),
        ("_bigrams[label]", "_bigrams", ("　近30天 ＦＢＡ 销售额（美元） ",)),
        ("_field_suggestions[%d names x %d labels]" % (len(requested), len(fields)), "_field_suggestions",
         (requested, labels)),
    ]


def best_us(call, repeat):
    timer = timeit.Timer(call)
    number, _ = timer.autorange()
    number = max(number, 1)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    repeat = parser.parse_args().repeat
    print(f"{'case':<44}{'plain µs':>12}{'native µs':>12}{'ratio':>8}")
    ratios = []
    for name, attribute, args in inputs():
        ours, theirs = getattr(native, attribute), getattr(plain, attribute)
        if ours(*args) != theirs(*args):
            print(f"{name:<44}  results differ")
            continue
        plain_us = best_us(lambda: theirs(*args), repeat)
        native_us = best_us(lambda: ours(*args), repeat)
        ratios.append(plain_us / native_us)
        print(f"{name:<44}{plain_us:12.2f}{native_us:12.2f}{ratios[-1]:8.2f}")
    mean = math.exp(sum(map(math.log, ratios)) / len(ratios))
    print(f"geometric mean of {len(ratios)} ratios: {mean:.2f} (lowest {min(ratios):.2f})")


if __name__ == "__main__":
    main()
