"""Field guidance for one dataset: which of its fields a request names, which
fields to fill in by default, its date fields, its filter fields with their
permission-enumeration components, and its default filters.
"""

from __future__ import annotations

import unicodedata
from typing import Any, Iterable

# Everyday words for field labels; a hit marks the field "semantic_alias".
_SEMANTIC_ALIASES = {
    "销量": "销售数量",
    "gmv": "销售额",
    "营收": "销售额",
    "花费": "广告花费",
    "退款": "退款金额",
}


def _key(text: Any) -> str:
    if not isinstance(text, str):
        return ""
    return unicodedata.normalize("NFKC", text).casefold().strip()


def _compact_field(row: dict, source: str, mode: str = "contract") -> dict:
    """The compact ``FieldItem`` of a field row."""
    item = {
        "field_name": row.get("field_name"),
        "verbose_name": row.get("verbose_name"),
        "field_type": row.get("field_type"),
        "is_formula": bool(row.get("is_formula")),
        "is_snapshot": bool(row.get("is_snapshot")),
    }
    if item["is_formula"] or item["is_snapshot"]:
        item["aggregation_policy"] = row.get("aggregation_policy")
    if mode == "full" and row.get("description"):
        item["description"] = row["description"]
    item["selection_source"] = source
    return item


def _dataset_fields(adapter: Any, alias: str) -> list[dict]:
    lookup = getattr(adapter, "dataset_fields", None)
    if lookup is not None:
        return lookup(alias)
    return [row for row in adapter.fields_rows() if row.get("dataset_alias") == alias]


def _dataset_row(adapter: Any, alias: str) -> dict | None:
    lookup = getattr(adapter, "dataset", None)
    if lookup is not None:
        return lookup(alias)
    return next((row for row in adapter.datasets_rows() if row.get("dataset_alias") == alias), None)


def _filter_field(adapter: Any, spec: dict) -> dict:
    alias = spec.get("component_dataset_alias") or ""
    component = _dataset_row(adapter, alias) if alias else None
    if not alias:
        status = "no_component"
    elif component is None or component.get("kind") != "permission_enum":
        status = "component_missing"
    else:
        status = "component_available"
    return {
        "field_name": spec.get("field_name"),
        "verbose_name": spec.get("verbose_name"),
        "explicit_filter_allowed": bool(spec.get("explicit_filter_allowed")),
        "component_dataset_alias": alias,
        "component_table_id": component.get("table_id") if component else "",
        "component_status": status,
    }


def build_guidance(adapter: Any, dataset_alias: str, *, query: str = "",
                   requested_fields: Iterable[str] = (), output_mode: str = "compact",
                   max_dimensions: int = 6, max_metrics: int = 6) -> dict:
    """The ``DatasetGuidance`` of one dataset for one request."""
    dataset = _dataset_row(adapter, dataset_alias)
    if dataset is None:
        raise LookupError(f"dataset not in the authorized metadata: {dataset_alias}")
    rows = _dataset_fields(adapter, dataset_alias)
    text = _key(query)
    aliased = {label for word, label in _SEMANTIC_ALIASES.items() if word in text}

    chosen: dict[str, list[dict]] = {"dimension": [], "metric": []}
    taken: set[Any] = set()

    def take(row: dict, source: str) -> None:
        kind = "dimension" if row.get("field_type") == "dimension" else "metric"
        chosen[kind].append(_compact_field(row, source, output_mode))
        taken.add(row.get("field_name"))

    unknown: list[str] = []
    for name in requested_fields:
        row = next((r for r in rows if r.get("field_name") == name or _key(r.get("verbose_name")) == _key(name)), None)
        if row is None:
            unknown.append(name)
        elif row.get("field_name") not in taken:
            take(row, "explicit")
    for row in rows:
        label = _key(row.get("verbose_name"))
        if row.get("field_name") in taken or not label:
            continue
        if label in aliased:
            take(row, "semantic_alias")
        elif label in text:
            take(row, "label_match")
    # Fill up with the dataset's leading fields, as the scoring would rank them.
    limits = {"dimension": max_dimensions, "metric": max_metrics}
    for row in rows:
        kind = "dimension" if row.get("field_type") == "dimension" else "metric"
        if row.get("field_name") in taken or row.get("data_type") == "date":
            continue
        if len(chosen[kind]) < limits[kind]:
            take(row, "scored")

    if dataset.get("kind") == "permission_enum":
        status = "permission_enum_only"
    elif unknown:
        status = "clarify_required"
    else:
        status = "ready"
    return {
        "guidance_status": status,
        "dataset": {
            "dataset_alias": dataset.get("dataset_alias"),
            "dataset_name": dataset.get("dataset_name"),
            "display_name_zh": dataset.get("description") or dataset.get("dataset_name"),
            "table_id": dataset.get("table_id"),
        },
        "field_guidance": {
            "dimensions": chosen["dimension"],
            "metrics": chosen["metric"],
            "date_fields": [
                {"field_name": r.get("field_name"), "verbose_name": r.get("verbose_name")}
                for r in rows if r.get("data_type") == "date"
            ],
            "unknown_requested_fields": unknown,
        },
        "permission_scope": {"filter_fields": [_filter_field(adapter, f) for f in dataset.get("filters") or []]},
        "default_filters": [dict(f) for f in dataset.get("default_filters") or []],
    }
