"""The internal plan: readiness with one refresh, the refresh plan, the next
action, re-planning without a default dataset, and the output-size guard."""

from __future__ import annotations

import shlex

import pytest

from core_sample import (INTERNAL_PLAN_KEYS, REFRESH_PLAN_KEYS, CountingAdapter, compact_size,
                         counting_sample_adapter, sample_payload, sample_rules)
from tarvok.query.services.planner import tolvane as tv

READY_ROWS = ([{"dataset_alias": "a"}], [{"dataset_alias": "a"}])


class TestReadiness:
    def test_ready_adapter_is_kept_without_refresh(self):
        adapter = CountingAdapter(*READY_ROWS)
        calls = []
        result = tv._ensure_ready_adapter(adapter, lambda: calls.append(1))
        assert result == (adapter, True, False) and result[0] is adapter and not calls
        assert type(result) is tuple and result[1] is True and result[2] is False

    @pytest.mark.parametrize("datasets, fields, fields_read", [
        ([], [{"x": 1}], 0),      # no dataset rows: field rows are not asked for
        ([{"x": 1}], [], 1),
    ])
    def test_not_ready_without_refresh(self, datasets, fields, fields_read):
        adapter = CountingAdapter(datasets, fields)
        result = tv._ensure_ready_adapter(adapter, None)
        assert result == (adapter, False, False)
        assert type(result) is tuple and result[1] is False and result[2] is False
        assert adapter.calls["fields_rows"] == fields_read

    def test_refresh_payload_rebuilds_the_adapter(self, monkeypatch):
        built = []

        class Adapter(CountingAdapter):
            def __init__(self, payload):
                built.append(payload)
                super().__init__(payload["datasets"], payload["fields"])

        monkeypatch.setattr(tv, "MetadataAdapter", Adapter)
        payload = {"datasets": READY_ROWS[0], "fields": READY_ROWS[1]}
        old = CountingAdapter()
        adapter, ready, refreshed = tv._ensure_ready_adapter(old, lambda: payload)
        assert isinstance(adapter, Adapter) and built == [payload]
        assert (ready, refreshed) == (True, True)

    def test_refresh_returning_none_retests_the_old_adapter(self):
        old = CountingAdapter()
        adapter, ready, refreshed = tv._ensure_ready_adapter(old, lambda: None)
        assert adapter is old and (ready, refreshed) == (False, True)
        assert old.calls["datasets_rows"] == 2

    def test_refresh_payload_still_empty(self):
        adapter, ready, refreshed = tv._ensure_ready_adapter(CountingAdapter(), lambda: {"datasets": []})
        assert isinstance(adapter, tv.MetadataAdapter) and (ready, refreshed) == (False, True)

    def test_refresh_error_passes_through(self):
        def refresh():
            raise ConnectionError("backend down")

        with pytest.raises(ConnectionError):
            tv._ensure_ready_adapter(CountingAdapter(), refresh)

    @pytest.mark.parametrize("fields, ready", [(("row",), True), (None, False)])
    def test_readiness_is_a_boolean(self, fields, ready):
        class Rows(CountingAdapter):
            def fields_rows(self):
                return fields

        assert tv._ensure_ready_adapter(Rows([1]), None)[1] is ready


class TestRefreshPlan:
    def test_missing_metadata_gives_the_refresh_plan_and_nothing_else(self, monkeypatch):
        def untouchable(*args, **kwargs):
            raise AssertionError("must not be called")

        monkeypatch.setattr(tv, "_load_rules_resource", untouchable)
        monkeypatch.setattr(tv.planner, "plan_query", untouchable)
        monkeypatch.setattr(tv.planner, "load_authorized_cards", untouchable)
        monkeypatch.setattr(tv, "MAX_OUTPUT_BYTES", 1)  # no size check on a refresh plan
        adapter = CountingAdapter([], [{"x": 1}])
        plan = tv.build_tolvane(adapter, "本月销售额")
        assert list(plan) == REFRESH_PLAN_KEYS
        assert plan == {
            "contract": "tolvane_contract_v1", "query_execution_allowed": False, "data_state": "missing",
            "metadata_version": "", "selection": None, "selected_dataset_guidance": None,
            "requested_platform_scope": None, "next_action": "refresh_authorized_metadata",
            "recovery_state": "refresh_failed", "recovery_command": "tarvok skills upgrade kelm-dataset-query",
            "recovery_hint_zh": tv._REFRESH_RECOVERY["refresh_failed"][0],
        }
        assert adapter.calls == {"datasets_rows": 1, "fields_rows": 0, "fingerprint": 0}

    def test_refresh_that_makes_metadata_ready(self):
        old = CountingAdapter()
        payload = sample_payload()
        plan = tv.build_tolvane(old, "销售日报的销售额", refresh_fn=lambda: payload)
        assert list(plan) == INTERNAL_PLAN_KEYS
        assert plan["upgrade_performed_this_call"] is True
        assert plan["metadata_fingerprint"] == tv.MetadataAdapter(payload).fingerprint()
        assert old.calls["fingerprint"] == 0

    def test_refresh_returning_none_keeps_the_refresh_plan(self):
        plan = tv.build_tolvane(CountingAdapter(), "q", refresh_fn=lambda: None)
        assert plan["recovery_state"] == "refresh_failed" and "upgrade_performed_this_call" not in plan

    def test_ready_metadata_does_not_refresh(self):
        calls = []
        plan = tv.build_tolvane(counting_sample_adapter(), "销售日报", refresh_fn=lambda: calls.append(1))
        assert plan["upgrade_performed_this_call"] is False and not calls

    def test_refresh_in_progress_command_is_quoted_for_the_shell(self):
        plan = tv._refresh_contract("refresh_in_progress")
        assert list(plan) == REFRESH_PLAN_KEYS
        assert plan["recovery_hint_zh"].startswith("元数据刷新已在后台进行")
        assert plan["recovery_command"] == "sleep 25 && tarvok query plan '<原查询原文>'"
        # A pasted request stays one literal word: single quotes expand nothing.
        pasted = plan["recovery_command"].replace("<原查询原文>", "本月$(id)`id`$HOME")
        assert shlex.split(pasted)[-1] == "本月$(id)`id`$HOME"

    @pytest.mark.parametrize("state", ["refresh_failed", "rate_limited", ""])
    def test_states_without_an_entry_take_the_failed_pair(self, state):
        plan = tv._refresh_contract(state)
        assert plan["recovery_state"] == state
        assert plan["recovery_command"] == tv.METADATA_UPGRADE_COMMAND
        assert plan["recovery_hint_zh"].startswith("自动刷新失败")

    def test_default_state(self):
        assert tv._refresh_contract()["recovery_state"] == "refresh_failed"

    @pytest.mark.parametrize("state", [None, 1, type("S", (str,), {})("refresh_failed")])
    def test_state_must_be_a_string(self, state):
        with pytest.raises(TypeError):
            tv._refresh_contract(state)


READY = {"planner_status": "candidate_ready"}


def scope(requires=True, status=None, component=None):
    record = {"requires_permission_enum_validation": requires}
    if status is not None:
        record["enum_resolution"] = {"status": status}
    if component is not None:
        record["component_lookup"] = {"guidance_status": component}
    return record


class TestNextAction:
    @pytest.mark.parametrize("selection, guidance, platform, expected", [
        ({"planner_status": "clarify_required"}, {"guidance_status": "ready"}, scope(False), "ask_user_for_clarification"),
        (READY, None, scope(False), "ask_user_for_clarification"),
        (READY, {"guidance_status": "clarify_required"}, scope(True, "not_applicable"), "ask_user_for_field_clarification"),
        (READY, {"guidance_status": "permission_enum_only"}, scope(True, "ambiguous"), "permission_enum_lookup_only"),
        (READY, {"guidance_status": "ready"}, scope(False, "ambiguous"), "construct_query"),
        (READY, {}, scope(0), "construct_query"),
        (READY, {"guidance_status": "ready"}, scope(True, "not_applicable", "unavailable"), "block_platform_scope_unsupported"),
        (READY, {"guidance_status": "ready"}, scope(True, "required", "unavailable"), "block_platform_filter_missing_component"),
        (READY, {"guidance_status": "ready"}, scope(True, "required"), "block_platform_filter_missing_component"),
        (READY, {"guidance_status": "ready"}, scope(True, "required", "Ready"), "block_platform_filter_missing_component"),
        (READY, {}, scope(True, "required"), "block_platform_filter_missing_component"),
        (READY, {}, scope(True, "resolved", "Ready"), "block_platform_filter_missing_component"),
        (READY, {"guidance_status": "ready"}, scope(True, "required", "ready"), "query_platform_permission_enum"),
        (READY, {"guidance_status": "ready"}, scope(True, "required", "permission_enum_only"), "query_platform_permission_enum"),
        (READY, {"guidance_status": "ready"}, scope(True, "resolved", "ready"), "construct_query"),
        (READY, {"guidance_status": "ready"}, scope(True, "no_authorized_overlap", "ready"), "block_platform_scope_not_authorized"),
        (READY, {"guidance_status": "ready"}, scope(True, "ambiguous", "ready"), "block_platform_enum_ambiguous"),
        # Any other status, exact text only, counts as ambiguous.
        (READY, {"guidance_status": "ready"}, {"requires_permission_enum_validation": True,
                                               "enum_resolution": {"status": None},
                                               "component_lookup": {"guidance_status": "ready"}},
         "block_platform_enum_ambiguous"),
        (READY, {"guidance_status": "ready"}, scope(True, "Resolved", "ready"), "block_platform_enum_ambiguous"),
        (READY, {"guidance_status": "ready"}, scope(True, "resolved ", "ready"), "block_platform_enum_ambiguous"),
        (READY, {"guidance_status": "ready"}, {"requires_permission_enum_validation": True,
                                               "component_lookup": {"guidance_status": "ready"}},
         "block_platform_enum_ambiguous"),
        (READY, {"guidance_status": "ready"}, {"requires_permission_enum_validation": True, "enum_resolution": None,
                                               "component_lookup": {"guidance_status": "ready"}},
         "block_platform_enum_ambiguous"),
    ])
    def test_rules_in_precedence_order(self, selection, guidance, platform, expected):
        assert tv._next_action(selection, guidance, platform) == expected

    @pytest.mark.parametrize("selection, guidance, platform", [
        ({}, None, scope()),
        (READY, {"guidance_status": "ready"}, {}),
    ])
    def test_required_keys(self, selection, guidance, platform):
        with pytest.raises(KeyError):
            tv._next_action(selection, guidance, platform)

    @pytest.mark.parametrize("selection, guidance, platform", [
        (None, None, scope()), (READY, [], scope()), (READY, None, None),
        (type("D", (dict,), {})(READY), None, scope()),
    ])
    def test_argument_types(self, selection, guidance, platform):
        with pytest.raises(TypeError):
            tv._next_action(selection, guidance, platform)


class FakeSiblings:
    """Scripted planner and guidance answers, with every call recorded."""

    def __init__(self, monkeypatch, selections, guidances):
        self.selections = list(selections)
        self.guidances = list(guidances)
        self.plan_calls = []
        self.guidance_calls = []
        self.validated = object()
        monkeypatch.setattr(tv.schema, "validate_rules", lambda rules: self.validated)
        monkeypatch.setattr(tv.planner, "load_authorized_cards", lambda adapter: ["card"])
        monkeypatch.setattr(tv.planner, "plan_query", self.plan_query)
        monkeypatch.setattr(tv.dataset_guidance, "build_guidance", self.build_guidance)

    def plan_query(self, *args, **kwargs):
        self.plan_calls.append((args, kwargs))
        return self.selections.pop(0)

    def build_guidance(self, adapter, alias, **kwargs):
        self.guidance_calls.append((alias, kwargs))
        return self.guidances.pop(0)


def selection(alias="ds_a", recommended=False, status="candidate_ready", platform=()):
    return {"planner_status": status, "slots": {"platform": list(platform)},
            "dataset_candidates": [{"dataset_alias": alias}],
            "default_dataset_recommendation": {"confirmation_required": True} if recommended else None}


class TestBuildTolvane:
    def test_plan_of_a_sample_request(self):
        adapter = counting_sample_adapter("fp-sample")
        plan = tv.build_tolvane(adapter, "查询销售日报本月亚马逊的销售额和订单量")
        assert list(plan) == INTERNAL_PLAN_KEYS
        assert plan["contract"] == "tolvane_contract_v1" and plan["query_execution_allowed"] is False
        assert (plan["data_state"], plan["metadata_source"], plan["metadata_version"]) == (
            "ready", "backend_query_metadata", "")
        assert plan["metadata_fingerprint"] == "fp-sample"
        assert plan["selection"]["dataset_candidates"][0]["dataset_alias"] == "ds_sales_daily"
        assert plan["selected_dataset_guidance"]["dataset"]["dataset_alias"] == "ds_sales_daily"
        assert plan["requested_platform_scope"]["component_lookup"]["component_table_id"] == 9001
        assert plan["next_action"] == "query_platform_permission_enum"

    @pytest.mark.parametrize("query, kwargs, expected", [
        ("查询销售日报本月亚马逊的销售额", {}, "query_platform_permission_enum"),
        ("查询销售日报本月亚马逊的销售额", {"authorized_platform_values": ["Amazon SC", "亚马逊VC"]}, "construct_query"),
        ("查询销售日报本月亚马逊的销售额", {"authorized_platform_values": ["Walmart"]},
         "block_platform_scope_not_authorized"),
        ("查询销售日报本月亚马逊的销售额", {"authorized_platform_values": []}, "block_platform_scope_not_authorized"),
        ("评论分析里亚马逊的差评数", {}, "block_platform_filter_missing_component"),
        ("沃尔玛的销售日报销售额", {"authorized_platform_values": ["Walmart"]}, "block_platform_scope_unsupported"),
        ("销售日报 销售额", {"requested_fields": ["不存在的字段"]}, "ask_user_for_field_clarification"),
        ("本月销售额", {"requested_fields": ["不存在的字段"]}, "ask_user_for_clarification"),
        ("", {}, "ask_user_for_clarification"),
        ("FBA库存的可售库存", {}, "construct_query"),
    ])
    def test_sample_requests(self, query, kwargs, expected):
        assert tv.build_tolvane(counting_sample_adapter(), query, **kwargs)["next_action"] == expected

    def test_records_placed_as_they_came_back(self, monkeypatch):
        first, guidance = selection(), {"guidance_status": "ready"}
        fake = FakeSiblings(monkeypatch, [first], [guidance])
        rules = {"platform_scope": {"members": {}, "filter_values": {}}}
        seen_scope_rules = []
        real_scope = tv._platform_scope
        monkeypatch.setattr(tv, "_platform_scope",
                            lambda sel, r, values: seen_scope_rules.append(r) or real_scope(sel, r, values))
        plan = tv.build_tolvane(counting_sample_adapter(), "q", rules=rules, top_n=4)
        assert plan["selection"] is first and plan["selected_dataset_guidance"] is guidance
        assert seen_scope_rules == [rules] and seen_scope_rules[0] is rules
        (args, kwargs), = fake.plan_calls
        assert args[0] == "q" and args[1] == ["card"] and args[2] is fake.validated and args[3] == 4
        assert kwargs == {}
        assert fake.guidance_calls == [("ds_a", {"query": "q", "requested_fields": ()})]

    def test_default_dataset_needing_clarification_is_replanned_once(self, monkeypatch):
        second = selection("ds_b", recommended=False)
        fake = FakeSiblings(monkeypatch, [selection(recommended=True), second],
                            [{"guidance_status": "clarify_required"}, {"guidance_status": "clarify_required"}])
        plan = tv.build_tolvane(counting_sample_adapter(), "q", rules=sample_rules())
        assert len(fake.plan_calls) == 2
        assert fake.plan_calls[1][1] == {"recommend_default_dataset": False}
        assert fake.plan_calls[1][0] == fake.plan_calls[0][0]
        assert plan["selection"] is second
        assert [alias for alias, _ in fake.guidance_calls] == ["ds_a", "ds_b"]
        assert plan["next_action"] == "ask_user_for_field_clarification"

    @pytest.mark.parametrize("status", ["ready", "permission_enum_only"])
    def test_usable_default_dataset_stands(self, monkeypatch, status):
        fake = FakeSiblings(monkeypatch, [selection(recommended=True)], [{"guidance_status": status}])
        tv.build_tolvane(counting_sample_adapter(), "q", rules=sample_rules())
        assert len(fake.plan_calls) == 1

    def test_clarify_selection_has_no_guidance_and_no_lookup(self, monkeypatch):
        fake = FakeSiblings(monkeypatch, [selection(status="clarify_required", platform=["amazon"])], [])
        monkeypatch.setattr(tv, "_platform_component_lookup", lambda *a: pytest.fail("no lookup"))
        plan = tv.build_tolvane(counting_sample_adapter(), "q", rules=sample_rules())
        assert plan["selected_dataset_guidance"] is None and not fake.guidance_calls
        assert plan["requested_platform_scope"]["component_lookup"] is None
        assert plan["next_action"] == "ask_user_for_clarification"

    def test_ready_selection_without_candidates(self, monkeypatch):
        empty = {"planner_status": "candidate_ready", "dataset_candidates": [], "slots": {"platform": ["amazon"]}}
        fake = FakeSiblings(monkeypatch, [empty], [])
        plan = tv.build_tolvane(counting_sample_adapter(), "q", rules=sample_rules())
        assert not fake.guidance_calls and plan["next_action"] == "ask_user_for_clarification"
        assert plan["requested_platform_scope"]["component_lookup"] is None

    def test_component_lookup_only_for_platform_requests(self, monkeypatch):
        lookups = []
        monkeypatch.setattr(tv, "_platform_component_lookup",
                            lambda adapter, alias, query: lookups.append((alias, query)) or {"guidance_status": "ready"})
        FakeSiblings(monkeypatch, [selection(), selection(platform=["amazon"])],
                     [{"guidance_status": "ready"}, {"guidance_status": "ready"}])
        plain = tv.build_tolvane(counting_sample_adapter(), "q1", rules=sample_rules())
        platform = tv.build_tolvane(counting_sample_adapter(), "q2", rules=sample_rules())
        assert plain["requested_platform_scope"]["component_lookup"] is None
        assert plain["next_action"] == "construct_query"
        assert lookups == [("ds_a", "q2")]
        assert platform["requested_platform_scope"]["component_lookup"] == {"guidance_status": "ready"}
        assert platform["next_action"] == "query_platform_permission_enum"

    @pytest.mark.parametrize("selections, guidances, error", [
        ([["not", "a", "dict"]], [], TypeError),
        ([{"dataset_candidates": []}], [], KeyError),
        ([{"planner_status": "candidate_ready", "dataset_candidates": [{}]}], [], KeyError),
        ([selection()], [["guidance"]], TypeError),
        ([selection()], [type("G", (dict,), {})()], TypeError),
    ], ids=["selection-list", "no-status", "candidate-without-alias", "guidance-list", "guidance-subclass"])
    def test_malformed_sibling_records(self, monkeypatch, selections, guidances, error):
        FakeSiblings(monkeypatch, selections, guidances)
        with pytest.raises(error):
            tv.build_tolvane(counting_sample_adapter(), "q", rules=sample_rules())

    def test_sibling_errors_pass_through(self, monkeypatch):
        def validate(rules):
            raise ValueError("bad rules")

        monkeypatch.setattr(tv.schema, "validate_rules", validate)
        with pytest.raises(ValueError, match="bad rules"):
            tv.build_tolvane(counting_sample_adapter(), "q")

    def test_next_action_decided_last_through_the_module(self, monkeypatch):
        seen = []
        monkeypatch.setattr(tv, "_next_action", lambda *args: seen.append(args) or "custom")
        plan = tv.build_tolvane(counting_sample_adapter(), "销售日报")
        assert plan["next_action"] == "custom"
        (sel, guidance, platform), = seen
        assert sel is plan["selection"] and guidance is plan["selected_dataset_guidance"]
        assert platform is plan["requested_platform_scope"]


def _sized_plan(fingerprint):
    return tv.build_tolvane(counting_sample_adapter(fingerprint), "销售日报 销售额", rules=sample_rules())


class TestOutputGuard:
    @pytest.mark.parametrize("over", [0, 1])
    def test_boundary_with_chinese_text(self, over):
        base = compact_size(_sized_plan(""))
        room = 24000 - base + over
        fingerprint = "汉" * (room // 3) + "a" * (room % 3)
        if over:
            with pytest.raises(RuntimeError, match="^tolvane_output_too_large$"):
                _sized_plan(fingerprint)
        else:
            plan = _sized_plan(fingerprint)
            assert compact_size(plan) == 24000

    def test_limit_read_at_call_time(self, monkeypatch):
        size = compact_size(_sized_plan("x"))
        monkeypatch.setattr(tv, "MAX_OUTPUT_BYTES", size)
        _sized_plan("x")
        monkeypatch.setattr(tv, "MAX_OUTPUT_BYTES", size - 1)
        with pytest.raises(RuntimeError, match="tolvane_output_too_large"):
            _sized_plan("x")

    def test_fingerprint_that_is_not_json(self):
        with pytest.raises(TypeError):
            _sized_plan({1, 2})
