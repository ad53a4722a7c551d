"""Runs a category-top run against a loopback platform serving the bundled
sample rows, then prints the compact response and the files it wrote."""

import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from brackel_sample_platform import SamplePlatform  # noqa: E402

with SamplePlatform() as platform, tempfile.TemporaryDirectory() as tmp:
    compact = platform.service().run(category="Home & Kitchen", date_from="2026-11-01", date_to="2026-11-30",
                                     limit=10, output_dir=tmp, run_id="demo-run")
    print(json.dumps(compact, ensure_ascii=False, indent=2))
    run_dir = Path(tmp) / "demo-run"
    for path in sorted(run_dir.iterdir()):
        print(f"wrote {path.name}: {path.stat().st_size} bytes")
