"""Sample metadata and small doubles for the planner core tests."""

from __future__ import annotations

import copy
import functools
import json
import pathlib

from tarvok.query.services.planner import tolvane as tv

SAMPLE_PATH = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data" / "planner_metadata.json"
RULES_PATH = pathlib.Path(tv.__file__).resolve().parent / "resources" / "intent_rules.json"

INTERNAL_PLAN_KEYS = [
    "contract", "query_execution_allowed", "data_state", "metadata_source", "upgrade_performed_this_call",
    "metadata_fingerprint", "metadata_version", "selection", "selected_dataset_guidance",
    "requested_platform_scope", "next_action",
]
REFRESH_PLAN_KEYS = [
    "contract", "query_execution_allowed", "data_state", "metadata_version", "selection",
    "selected_dataset_guidance", "requested_platform_scope", "next_action", "recovery_state",
    "recovery_command", "recovery_hint_zh",
]
SCOPE_KEYS = [
    "requested_slots", "semantic_members", "requires_permission_enum_validation", "permission_field",
    "component_lookup", "enum_resolution", "authorization_rule",
]
SHORT_RESOLUTION_KEYS = [
    "status", "resolved_filter_values", "resolved_values_are_authorized", "resolved_semantic_members",
    "missing_semantic_members",
]
FULL_RESOLUTION_KEYS = SHORT_RESOLUTION_KEYS + ["ambiguous_values"]


@functools.lru_cache(maxsize=1)
def _sample_text() -> str:
    return SAMPLE_PATH.read_text(encoding="utf-8")


def sample_payload() -> dict:
    """A fresh copy of the bundled account metadata."""
    return json.loads(_sample_text())


def sample_rules() -> dict:
    return json.loads(RULES_PATH.read_text(encoding="utf-8"))


def sample_adapter():
    return tv.MetadataAdapter(sample_payload())


class CountingAdapter:
    """An adapter over given rows that counts how often each is read."""

    def __init__(self, datasets=(), fields=(), fingerprint="fp-1"):
        self._datasets = list(datasets)
        self._fields = list(fields)
        self._fingerprint = fingerprint
        self.calls = {"datasets_rows": 0, "fields_rows": 0, "fingerprint": 0}

    def datasets_rows(self):
        self.calls["datasets_rows"] += 1
        return list(self._datasets)

    def fields_rows(self):
        self.calls["fields_rows"] += 1
        return list(self._fields)

    def fingerprint(self):
        self.calls["fingerprint"] += 1
        return self._fingerprint

    def touched(self) -> bool:
        return any(self.calls.values())


def counting_sample_adapter(fingerprint="fp-1") -> CountingAdapter:
    payload = sample_payload()
    adapter = CountingAdapter(payload["datasets"], payload["fields"], fingerprint)
    # The sibling modules look datasets up through these when present.
    real = tv.MetadataAdapter(payload)
    adapter.dataset = real.dataset
    adapter.dataset_fields = real.dataset_fields
    return adapter


def compact_size(record) -> int:
    return len(json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))


def deep(record):
    return copy.deepcopy(record)
