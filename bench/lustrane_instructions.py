"""Instructions per call of the formatter and of its plain-Python model, the
steady figure on a shared machine where timings move by half between runs.
Each case runs under `valgrind --tool=callgrind` in a fresh interpreter making
N calls and again making none; the difference over N is one call's cost.
The cases are bench/lustrane_compare.py's. Run from the repository's root:

    python bench/lustrane_instructions.py [--calls N] [--only SUBSTR]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def child(index: int, side: int, calls: int) -> None:
    sys.path.insert(0, str(HERE))
    import lustrane_compare

    fn = lustrane_compare.cases()[index][side]
    fn()  # first use: lazy patterns and caches are not a call's cost
    for _ in range(calls):
        fn()


def collected(index: int, side: int, calls: int) -> int:
    # A fixed hash seed keeps dict and set layouts alike between the two runs.
    env = dict(os.environ, PYTHONHASHSEED="0")
    run = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, __file__,
         "--child", str(index), str(side), str(calls)],
        capture_output=True, text=True, env=env, check=True)
    for line in run.stderr.splitlines():
        if "Collected" in line:
            return int(line.split()[-1])
    raise RuntimeError("no instruction count in valgrind's output")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--child", nargs=3, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    sys.path.insert(0, str(HERE))
    import lustrane_compare

    print(f"{'case':38s} {'plain':>12s} {'native':>10s} {'ratio':>6s}")
    for index, (name, _, _) in enumerate(lustrane_compare.cases()):
        if args.only and not any(part in name for part in args.only):
            continue
        per_call = []
        for side in (1, 2):
            per_call.append((collected(index, side, args.calls) - collected(index, side, 0)) / args.calls)
        plain, native = per_call
        print(f"{name:38s} {plain:12.0f} {native:10.0f} {plain / native:6.2f}", flush=True)


if __name__ == "__main__":
    main()
