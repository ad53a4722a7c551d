"""Adapter over the account's authorized query metadata.

The backend returns one payload per account: its dataset rows and field rows
(see ``examples/data/planner_metadata.json`` for the shape). The adapter only
hands them out and identifies them; it caches nothing beyond the payload.
"""

from __future__ import annotations

import hashlib
import json
from typing import Any


class MetadataAdapter:
    """Reads a metadata payload: ``{"datasets": [...], "fields": [...]}``."""

    def __init__(self, payload: Any = None) -> None:
        if payload is None:
            payload = {}
        if not isinstance(payload, dict):
            raise TypeError(f"metadata payload must be a dict, not {type(payload).__name__}")
        self._datasets = list(payload.get("datasets") or [])
        self._fields = list(payload.get("fields") or [])
        self._version = str(payload.get("version") or "")
        self._fingerprint: str | None = None
        self._by_alias = {row.get("dataset_alias"): row for row in self._datasets}
        self._fields_by_alias: dict[Any, list[dict]] = {}
        for row in self._fields:
            self._fields_by_alias.setdefault(row.get("dataset_alias"), []).append(row)

    def datasets_rows(self) -> list[dict]:
        return list(self._datasets)

    def fields_rows(self) -> list[dict]:
        return list(self._fields)

    def fingerprint(self) -> str:
        if self._fingerprint is None:
            self._fingerprint = self._digest()
        return self._fingerprint

    def _digest(self) -> str:
        digest = hashlib.sha256()
        for rows in (self._datasets, self._fields):
            digest.update(json.dumps(rows, ensure_ascii=False, sort_keys=True).encode("utf-8"))
        return "sha256:" + digest.hexdigest()[:32]

    # Lookups for the sibling planner modules.
    def dataset(self, alias: Any) -> dict | None:
        return self._by_alias.get(alias)

    def dataset_fields(self, alias: Any) -> list[dict]:
        return list(self._fields_by_alias.get(alias, []))
