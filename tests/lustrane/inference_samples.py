"""Free-text diagnosis results for the inference tests."""

from __future__ import annotations

import copy
import json
import pathlib

DATA = pathlib.Path(__file__).resolve().parent / "data"


def load_result(name: str) -> dict:
    """A fresh copy of a bundled seven-answer result (tests may change it)."""
    return copy.deepcopy(json.loads((DATA / f"inference_{name}.json").read_text(encoding="utf-8")))
