"""Runs every demonstration in this folder (demo_*.py), in name order."""

import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
for script in sorted(here.glob("demo_*.py")):
    print(f"==== {script.stem[len('demo_'):]} ====")
    runpy.run_path(str(script), run_name="__main__")
    print()
