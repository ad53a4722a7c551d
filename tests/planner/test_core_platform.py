"""Platform scope, permission-enum resolution and the platform component lookup."""

from __future__ import annotations

import pytest

from core_sample import FULL_RESOLUTION_KEYS, SCOPE_KEYS, SHORT_RESOLUTION_KEYS, sample_adapter, sample_rules
from tarvok.query.services.planner import tolvane as tv

RULES = {
    "platform_scope": {
        "members": {"amazon": ["amazon_sc", "amazon_vc"], "amazon_sc": ["amazon_sc"], "shared": ["amazon_vc"]},
        "filter_values": {
            "amazon_sc": ["Amazon SC", "亚马逊SC"],
            "amazon_vc": ["Amazon VC", "亚马逊VC"],
        },
    }
}
MEMBERS = ["amazon_sc", "amazon_vc"]


def resolve(values, members=MEMBERS, rules=RULES):
    return tv._resolve_platform_enum(members, values, rules)


class TestPlatformScope:
    def test_no_platform_slot(self):
        scope = tv._platform_scope({"slots": {}}, RULES, None)
        assert list(scope) == SCOPE_KEYS
        assert scope == {
            "requested_slots": [], "semantic_members": [], "requires_permission_enum_validation": False,
            "permission_field": "", "component_lookup": None,
            "enum_resolution": {"status": "not_applicable", "resolved_filter_values": [],
                                "resolved_values_are_authorized": False, "resolved_semantic_members": [],
                                "missing_semantic_members": []},
            "authorization_rule": "not_applicable",
        }
        assert list(scope["enum_resolution"]) == SHORT_RESOLUTION_KEYS

    @pytest.mark.parametrize("selection", [{}, {"slots": None}, {"slots": {"platform": None}},
                                           {"slots": {"platform": "amazon"}}, {"slots": {"platform": ("amazon",)}}])
    def test_missing_or_non_list_slots_count_as_none(self, selection):
        scope = tv._platform_scope(selection, RULES, ["Amazon SC"])
        assert scope["requested_slots"] == [] and scope["requires_permission_enum_validation"] is False

    def test_unsupported_platform_still_requires_validation(self):
        scope = tv._platform_scope({"slots": {"platform": ["walmart"]}}, RULES, ["Walmart"])
        assert scope["requires_permission_enum_validation"] is True
        assert scope["permission_field"] == "platform_name"
        assert scope["authorization_rule"] == "resolve_only_from_current_account_component_enum"
        assert scope["semantic_members"] == []
        assert scope["enum_resolution"]["status"] == "not_applicable"

    def test_members_deduplicated_in_slot_order(self):
        scope = tv._platform_scope({"slots": {"platform": ["shared", "amazon", "walmart", "amazon_sc"]}}, RULES, None)
        assert scope["semantic_members"] == ["amazon_vc", "amazon_sc"]
        assert scope["enum_resolution"]["status"] == "required"
        assert scope["enum_resolution"]["missing_semantic_members"] == ["amazon_vc", "amazon_sc"]

    def test_slots_list_is_the_selection_s_own(self):
        slots = ["amazon"]
        scope = tv._platform_scope({"slots": {"platform": slots}}, RULES, None)
        assert scope["requested_slots"] is slots

    def test_resolution_through_the_module_attribute(self, monkeypatch):
        seen = []
        monkeypatch.setattr(tv, "_resolve_platform_enum", lambda *args: seen.append(args) or {"status": "x"})
        values = ["Amazon SC"]
        scope = tv._platform_scope({"slots": {"platform": ["amazon"]}}, RULES, values)
        assert scope["enum_resolution"] == {"status": "x"}
        assert seen == [(MEMBERS, values, RULES)] and seen[0][1] is values

    @pytest.mark.parametrize("rules", [{}, {"platform_scope": {}}, {"platform_scope": {"filter_values": {}}}])
    def test_rules_without_members_fail(self, rules):
        with pytest.raises(KeyError):
            tv._platform_scope({"slots": {"platform": ["amazon"]}}, rules, None)

    @pytest.mark.parametrize("selection, rules", [
        ([], RULES), ({}, []), (type("D", (dict,), {})(), RULES), ({}, type("D", (dict,), {})()),
    ])
    def test_exact_dict_arguments(self, selection, rules):
        with pytest.raises(TypeError):
            tv._platform_scope(selection, rules, None)


class TestResolvePlatformEnum:
    @pytest.mark.parametrize("members", [[], None, ()])
    def test_no_members_is_not_applicable_whatever_the_values(self, members):
        for values in (None, "Amazon SC", [3], ["  "]):
            result = tv._resolve_platform_enum(members, values, RULES)
            assert result["status"] == "not_applicable"

    def test_values_none_is_required(self):
        result = resolve(None)
        assert list(result) == SHORT_RESOLUTION_KEYS
        assert result == {"status": "required", "resolved_filter_values": [], "resolved_values_are_authorized": False,
                          "resolved_semantic_members": [], "missing_semantic_members": MEMBERS}
        assert result["missing_semantic_members"] is not MEMBERS

    @pytest.mark.parametrize("values, status, resolved, members, missing, ambiguous", [
        ([], "no_authorized_overlap", [], [], MEMBERS, []),
        (["Walmart"], "no_authorized_overlap", [], [], MEMBERS, []),
        (["Amazon SC"], "resolved", ["Amazon SC"], ["amazon_sc"], ["amazon_vc"], []),
        ([" amazon sc "], "resolved", ["amazon sc"], ["amazon_sc"], ["amazon_vc"], []),
        (["\uff21\uff4d\uff41\uff5a\uff4f\uff4e\u3000\uff36\uff23"], "resolved", ["\uff21\uff4d\uff41\uff5a\uff4f\uff4e\u3000\uff36\uff23"],
         ["amazon_vc"], ["amazon_sc"], []),
        (["AMAZONSC", "Amazon VC", "Walmart"], "resolved", ["AMAZONSC", "Amazon VC"], MEMBERS, [], []),
        # Deduplication works on the stripped text as written.
        (["Amazon SC", " Amazon SC", "amazon sc"], "resolved", ["Amazon SC", "amazon sc"], ["amazon_sc"],
         ["amazon_vc"], []),
        # Members are reported in member order, not value order.
        (["Amazon VC", "Amazon SC"], "resolved", ["Amazon VC", "Amazon SC"], MEMBERS, [], []),
        (("Amazon SC" for _ in range(1)), "resolved", ["Amazon SC"], ["amazon_sc"], ["amazon_vc"], []),
        # Matched across widths, reported and deduplicated as written.
        ((v for v in [" \uff41\uff4d\uff41\uff5a\uff4f\uff4e\u3000sc ", "Amazon SC", "zzz", "amazon sc"]), "resolved",
         ["\uff41\uff4d\uff41\uff5a\uff4f\uff4e\u3000sc", "Amazon SC", "amazon sc"], ["amazon_sc"], ["amazon_vc"], []),
    ], ids=["empty", "no-overlap", "one", "stripped", "full-width", "mixed", "dedup", "order", "generator",
            "width-as-written"])
    def test_full_form(self, values, status, resolved, members, missing, ambiguous):
        result = resolve(values)
        assert list(result) == FULL_RESOLUTION_KEYS
        assert result == {"status": status, "resolved_filter_values": resolved,
                          "resolved_values_are_authorized": status == "resolved",
                          "resolved_semantic_members": members, "missing_semantic_members": missing,
                          "ambiguous_values": ambiguous}

    def test_ambiguous_value_clears_the_resolved_lists(self):
        rules = {"platform_scope": {"members": {}, "filter_values": {
            "amazon_sc": ["Amazon SC", "Amazon"], "amazon_vc": ["Amazon VC", "amazon"]}}}
        result = resolve(["Amazon SC", " AMAZON "], rules=rules)
        assert result == {"status": "ambiguous", "resolved_filter_values": [],
                          "resolved_values_are_authorized": False, "resolved_semantic_members": [],
                          "missing_semantic_members": ["amazon_vc"], "ambiguous_values": ["AMAZON"]}

    def test_member_without_aliases_never_resolves(self):
        result = resolve(["Amazon SC", "x"], members=["amazon_sc", "ebay"])
        assert result["missing_semantic_members"] == ["ebay"]

    @pytest.mark.parametrize("values", ["Amazon SC", b"Amazon SC", ["Amazon SC", 3], ["Amazon SC", None],
                                        ["   "], [""], ["\u3000"], [b"Amazon SC"]])
    def test_values_must_be_non_blank_strings(self, values):
        with pytest.raises(TypeError, match="^authorized_platform_values_must_be_strings$"):
            resolve(values)

    def test_rules_without_filter_values_fail_only_when_resolving(self):
        rules = {"platform_scope": {"members": {}}}
        assert resolve(None, rules=rules)["status"] == "required"
        with pytest.raises(KeyError):
            resolve(["Amazon SC"], rules=rules)

    def test_non_string_alias_fails(self):
        rules = {"platform_scope": {"members": {}, "filter_values": {"amazon_sc": [42]}}}
        with pytest.raises(TypeError):
            resolve(["Amazon SC"], rules=rules)


def _guidance(filter_fields, status="ready"):
    return {"guidance_status": status, "dataset": {"dataset_alias": "ds", "table_id": 7},
            "permission_scope": {"filter_fields": filter_fields}}


PLATFORM_FIELD = {"field_name": "platform_name", "explicit_filter_allowed": True,
                  "component_dataset_alias": "ds_perm"}


class TestComponentLookup:
    def test_sample_dataset(self):
        result = tv._platform_component_lookup(sample_adapter(), "ds_sales_daily", "亚马逊销售额")
        assert list(result) == ["guidance_status", "field_name", "component_dataset_alias", "component_table_id"]
        assert result == {"guidance_status": "permission_enum_only", "field_name": "platform_name",
                          "component_dataset_alias": "ds_perm_platform", "component_table_id": 9001}

    def test_calls_and_arguments(self, monkeypatch):
        calls = []

        def build_guidance(*args, **kwargs):
            calls.append((args, kwargs))
            if len(calls) == 1:
                return _guidance([{"field_name": "dept_name"}, PLATFORM_FIELD])
            return {"guidance_status": "whatever", "dataset": {"dataset_alias": "ds_perm", "table_id": "t-9"}}

        monkeypatch.setattr(tv.dataset_guidance, "build_guidance", build_guidance)
        adapter = object()
        result = tv._platform_component_lookup(adapter, "ds", "查亚马逊")
        assert result == {"guidance_status": "whatever", "field_name": "platform_name",
                          "component_dataset_alias": "ds_perm", "component_table_id": "t-9"}
        assert calls == [
            ((adapter, "ds"), {"query": "查亚马逊", "output_mode": "full", "max_dimensions": 1, "max_metrics": 1}),
            ((adapter, "ds_perm"), {"query": "平台", "requested_fields": ("platform_name",), "output_mode": "full",
                                    "max_dimensions": 1, "max_metrics": 1}),
        ]

    @pytest.mark.parametrize("guidance", [
        _guidance([]),
        _guidance([{"field_name": "dept_name", "explicit_filter_allowed": True, "component_dataset_alias": "x"}]),
        _guidance([dict(PLATFORM_FIELD, explicit_filter_allowed=False)]),
        _guidance([{"field_name": "platform_name", "component_dataset_alias": "ds_perm"}]),
        _guidance([dict(PLATFORM_FIELD, component_dataset_alias="")]),
        _guidance([{"field_name": "platform_name", "explicit_filter_allowed": True}]),
        _guidance([{"verbose_name": "no field name"}, PLATFORM_FIELD]),
        {"guidance_status": "ready"},
        None,
    ], ids=["no-fields", "no-platform-field", "not-allowed", "allowed-absent", "empty-alias", "alias-absent",
            "entry-without-name", "no-permission-scope", "guidance-none"])
    def test_unusable_first_guidance(self, monkeypatch, guidance):
        monkeypatch.setattr(tv.dataset_guidance, "build_guidance", lambda *a, **k: guidance)
        assert tv._platform_component_lookup(object(), "ds", "q") == {"guidance_status": "unavailable",
                                                                     "field_name": "platform_name"}

    @pytest.mark.parametrize("error, absorbed", [
        (KeyError("k"), True), (LookupError("l"), True), (IndexError("i"), True), (StopIteration(), True),
        (TypeError("t"), True), (ValueError("v"), True), (RuntimeError("r"), False), (AttributeError("a"), False),
    ])
    @pytest.mark.parametrize("failing_call", [1, 2])
    def test_exceptions_of_either_guidance_call(self, monkeypatch, error, absorbed, failing_call):
        calls = []

        def build_guidance(*args, **kwargs):
            calls.append(1)
            if len(calls) == failing_call:
                raise error
            return _guidance([PLATFORM_FIELD])

        monkeypatch.setattr(tv.dataset_guidance, "build_guidance", build_guidance)
        if absorbed:
            assert tv._platform_component_lookup(object(), "ds", "q")["guidance_status"] == "unavailable"
        else:
            with pytest.raises(type(error)):
                tv._platform_component_lookup(object(), "ds", "q")

    def test_component_guidance_read_outside_the_guard(self, monkeypatch):
        answers = [_guidance([PLATFORM_FIELD]), {"guidance_status": "ready", "dataset": {"dataset_alias": "c"}}]
        monkeypatch.setattr(tv.dataset_guidance, "build_guidance", lambda *a, **k: answers.pop(0))
        with pytest.raises(KeyError):
            tv._platform_component_lookup(object(), "ds", "q")

    @pytest.mark.parametrize("alias, query", [(None, "q"), ("ds", None), (b"ds", "q")])
    def test_argument_types(self, alias, query):
        with pytest.raises(TypeError):
            tv._platform_component_lookup(object(), alias, query)


def test_sample_rules_expand_amazon():
    scope = tv._platform_scope({"slots": {"platform": ["amazon"]}}, sample_rules(), ["Amazon SC", "亚马逊VC"])
    assert scope["enum_resolution"]["status"] == "resolved"
    assert scope["enum_resolution"]["resolved_semantic_members"] == MEMBERS


class TestSemanticMembersMustBeAList:
    @pytest.mark.parametrize("members", ["amazon_sc", ("amazon_sc",), {"amazon_sc"}, type("L", (list,), {})(["x"])],
                             ids=["str", "tuple", "set", "list-subclass"])
    def test_other_members_raise(self, members):
        with pytest.raises(TypeError, match=r"^semantic_members must be list, not "):
            tv._resolve_platform_enum(members, ["Amazon SC"], RULES)
