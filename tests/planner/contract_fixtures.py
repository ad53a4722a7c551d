"""Hand-built planner records for the model-contract tests.

The records follow the shapes the planner's internal plan and its sibling
modules produce, built directly so the projection is tested on its own.
"""

from __future__ import annotations

import types

import pytest

from tarvok.query.services.planner import tolvane as tv

MODEL_VIEW_FIXED = [
    "dataset_name_zh",
    "dimensions",
    "metrics",
    "platform_semantic_members",
    "platform_filter_state",
    "clarification_reason_codes",
    "clarification_messages_zh",
    "next_action",
]
EXECUTION_REF_FIXED = [
    "user_visible",
    "dataset_alias",
    "table_id",
    "platform_component_alias",
    "platform_component_table_id",
    "resolved_platform_values",
    "dimensions",
    "metrics",
]
CONTRACT_KEYS = [
    "contract",
    "query_mode",
    "data_state",
    "metadata_source",
    "metadata_version",
    "status",
    "model_view",
    "answer_contract",
    "execution_ref",
]


def field(name, label, source=None, **extra):
    item = {"field_name": name, "verbose_name": label}
    if source is not None:
        item["selection_source"] = source
    item.update(extra)
    return item


def guidance(
    dims=(),
    mets=(),
    *,
    status="ready",
    alias="sales_daily",
    table_id=101,
    name_zh="销售日报",
    date_fields=None,
    unknown=None,
    filter_fields=None,
    default_filters=None,
):
    field_guidance = {"dimensions": list(dims), "metrics": list(mets)}
    if date_fields is not None:
        field_guidance["date_fields"] = date_fields
    if unknown is not None:
        field_guidance["unknown_requested_fields"] = unknown
    record = {
        "guidance_status": status,
        "dataset": {"dataset_alias": alias, "table_id": table_id, "display_name_zh": name_zh},
        "field_guidance": field_guidance,
    }
    if filter_fields is not None:
        record["permission_scope"] = {"filter_fields": filter_fields}
    if default_filters is not None:
        record["default_filters"] = default_filters
    return record


def selection(*, status="candidate_ready", missing=None, recommendation=None, candidates=None, slots=None):
    record = {
        "planner_status": status,
        "dataset_candidates": candidates if candidates is not None else [{"dataset_alias": "sales_daily"}],
        "missing_information": missing if missing is not None else [],
        "default_dataset_recommendation": recommendation,
        "slots": {"platform": slots or []},
    }
    return record


def no_platform_scope():
    return {
        "requested_slots": [],
        "semantic_members": [],
        "requires_permission_enum_validation": False,
        "permission_field": "",
        "component_lookup": None,
        "enum_resolution": {
            "status": "not_applicable",
            "resolved_filter_values": [],
            "resolved_values_are_authorized": False,
            "resolved_semantic_members": [],
            "missing_semantic_members": [],
        },
        "authorization_rule": "not_applicable",
    }


def amazon_scope(status="required", resolved=(), missing=("amazon_sc", "amazon_vc"), values=(), table_id=77):
    return {
        "requested_slots": ["amazon"],
        "semantic_members": ["amazon_sc", "amazon_vc"],
        "requires_permission_enum_validation": True,
        "permission_field": "platform_name",
        "component_lookup": {
            "guidance_status": "permission_enum_only",
            "field_name": "platform_name",
            "component_dataset_alias": "platform_enum",
            "component_table_id": table_id,
        },
        "enum_resolution": {
            "status": status,
            "resolved_filter_values": list(values),
            "resolved_values_are_authorized": bool(values),
            "resolved_semantic_members": list(resolved),
            "missing_semantic_members": list(missing),
        },
        "authorization_rule": "resolve_only_from_current_account_component_enum",
    }


def internal_plan(sel=None, guide=None, scope=None, next_action="construct_query"):
    return {
        "contract": "tolvane_contract_v1",
        "query_execution_allowed": False,
        "data_state": "ready",
        "metadata_source": "backend_query_metadata",
        "upgrade_performed_this_call": False,
        "metadata_fingerprint": "fp-1",
        "metadata_version": "",
        "selection": sel if sel is not None else selection(),
        "selected_dataset_guidance": guide,
        "requested_platform_scope": scope if scope is not None else no_platform_scope(),
        "next_action": next_action,
    }


def refresh_plan():
    return {
        "contract": "tolvane_contract_v1",
        "query_execution_allowed": False,
        "data_state": "missing",
        "metadata_version": "",
        "selection": None,
        "selected_dataset_guidance": None,
        "requested_platform_scope": None,
        "next_action": "refresh_authorized_metadata",
        "recovery_state": "refresh_failed",
        "recovery_command": "tarvok skills upgrade kelm-dataset-query",
        "recovery_hint_zh": "自动刷新失败：手动执行 recovery_command 刷新后重跑本规划命令。",
    }


def window(*, is_default=False, comparison=None, start="2026-12-01", end="2026-12-16"):
    record = {
        "label_zh": "本月",
        "start": start,
        "end": end,
        "timezone": "Asia/Shanghai",
        "is_default": is_default,
        "reference_date": "2026-12-16",
        "reference_year": 2026,
        "resolution_source": "explicit_phrase",
        "year_source": "reference_date",
    }
    if comparison is not None:
        record["comparison"] = comparison
    return record


class TimeScopeStub:
    """Stands in for the time-scope sibling: one fixed answer, calls recorded."""

    def __init__(self):
        self.result = None
        self.calls = []

    def parse(self, query):
        self.calls.append(query)
        return self.result


@pytest.fixture
def time_scope(monkeypatch):
    stub = TimeScopeStub()
    monkeypatch.setattr(tv, "time_scope", types.SimpleNamespace(parse=stub.parse))
    return stub
