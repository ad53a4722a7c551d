"""Benchmark of one enriched category-top run against a loopback platform
whose two enrichment sources each answer after the same delay.

Prints medians over a few runs: the enrichment's wall time over that delay
(goal: at most 1.2, i.e. the sources truly overlap), the run's total time
minus the delay, and the module's import time (in a fresh interpreter).
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from brackel_sample_platform import SamplePlatform  # noqa: E402

from tarvok.asin_data.services import brackel  # noqa: E402

DELAY = 0.25
RUNS = 5


class TimedService(brackel.AsinCategoryTopService):
    enrichment_times: list[float] = []

    def _fetch_enrichment(self, **kwargs):
        started = time.perf_counter()
        try:
            return super()._fetch_enrichment(**kwargs)
        finally:
            self.enrichment_times.append(time.perf_counter() - started)


def import_time() -> float:
    code = ("import time; t = time.perf_counter(); import tarvok.asin_data.services.brackel; "
            "print(time.perf_counter() - t)")
    samples = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                    check=True).stdout) for _ in range(3)]
    return statistics.median(samples)


def main() -> None:
    totals = []
    with SamplePlatform(delay=DELAY) as platform, tempfile.TemporaryDirectory() as tmp:
        service = platform.service(TimedService)
        for i in range(RUNS):
            started = time.perf_counter()
            service.run(category="Home & Kitchen", output_dir=tmp, run_id=f"bench-{i}", upload=True)
            totals.append(time.perf_counter() - started)
    ratio = statistics.median(TimedService.enrichment_times) / DELAY
    rows = [
        ("source delay (each of 2)", f"{DELAY * 1000:.0f} ms"),
        ("enrichment wall / delay", f"{ratio:.2f}  (goal <= 1.20: {'met' if ratio <= 1.2 else 'MISSED'})"),
        ("run total - delay", f"{(statistics.median(totals) - DELAY) * 1000:.1f} ms"),
        ("import time", f"{import_time() * 1000:.1f} ms"),
    ]
    width = max(len(name) for name, _ in rows)
    print(f"brackel benchmark, median of {RUNS} runs")
    for name, value in rows:
        print(f"  {name:<{width}}  {value}")


if __name__ == "__main__":
    main()
