"""Integrity digest of a planned contract: lets the executing side check that
the contract it runs is the one the planner produced."""

from __future__ import annotations

import hashlib
import json
from typing import Any

ALGORITHM = "sha256"


def digest(contract: dict) -> str:
    body = {key: value for key, value in contract.items() if key != "plan_integrity"}
    text = json.dumps(body, ensure_ascii=False, separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def attach(contract: Any) -> dict:
    """Adds ``plan_integrity`` to the contract in place and returns it."""
    if not isinstance(contract, dict):
        raise TypeError(f"contract must be a dict, not {type(contract).__name__}")
    contract["plan_integrity"] = {"algorithm": ALGORITHM, "digest": digest(contract)}
    return contract


def verify(contract: dict) -> bool:
    record = contract.get("plan_integrity") or {}
    return record.get("algorithm") == ALGORITHM and record.get("digest") == digest(contract)
