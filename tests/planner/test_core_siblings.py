"""The sibling planner modules the planner core calls (small stand-ins of the
tool's own): what the planner relies on of each."""

from __future__ import annotations

import datetime

import pytest

from core_sample import sample_adapter, sample_payload, sample_rules
from tarvok.query.services.planner import dataset_guidance, metadata_adapter, plan_integrity, planner, time_scope
from tarvok.query.services.planner import typed_schema_linking as schema


@pytest.fixture
def today(monkeypatch):
    monkeypatch.setattr(time_scope, "_today", lambda: datetime.date(2026, 3, 31))


class TestTimeScope:
    @pytest.mark.parametrize("query, label, start, end, default", [
        ("本月销售额", "本月", "2026-03-01", "2026-03-31", False),
        ("上月销售额", "上月", "2026-02-01", "2026-02-28", False),
        ("近30天", "近30天", "2026-03-02", "2026-03-31", False),
        ("最近7日", "近7天", "2026-03-25", "2026-03-31", False),
        ("今年", "今年", "2026-01-01", "2026-03-31", False),
        ("上季度", "上季度", "2025-10-01", "2025-12-31", False),
        ("2024年2月", "2024年2月", "2024-02-01", "2024-02-29", False),
        ("2026-01-01 至 2026-01-15", "2026-01-01至2026-01-15", "2026-01-01", "2026-01-15", False),
        ("销售额", "近30天", "2026-03-02", "2026-03-31", True),
    ])
    def test_windows(self, today, query, label, start, end, default):
        window = time_scope.parse(query)
        assert (window["label_zh"], window["start"], window["end"], window["is_default"]) == (label, start, end, default)
        assert window["timezone"] == "Asia/Shanghai" and window["reference_date"] == "2026-03-31"
        assert window["reference_year"] == 2026

    @pytest.mark.parametrize("query, comparison", [
        ("上月 环比", ("mom", "2026-01-01", "2026-01-31")),
        ("近7天环比", ("mom", "2026-03-18", "2026-03-24")),
        ("2024年2月同比", ("yoy", "2023-02-01", "2023-02-28")),
        ("上月", None),
    ])
    def test_comparisons(self, today, query, comparison):
        found = time_scope.parse(query)["comparison"]
        assert (found and (found["type"], found["start"], found["end"])) == comparison

    def test_empty_request_has_no_window(self):
        assert time_scope.parse("  ") is None


class TestPlanner:
    def test_platform_slots_longest_keyword_first(self):
        rules = schema.validate_rules(sample_rules())
        selection = planner.plan_query("亚马逊SC和亚马逊的销售日报", planner.load_authorized_cards(sample_adapter()),
                                       rules, 5)
        assert selection["slots"]["platform"] == ["amazon_sc", "amazon"]
        assert selection["dataset_candidates"][0]["reasons"][0] == "explicit_chinese_description"

    def test_default_dataset_only_when_asked(self):
        rules = schema.validate_rules(sample_rules())
        cards = planner.load_authorized_cards(sample_adapter())
        with_default = planner.plan_query("本月销售额", cards, rules, 5)
        assert with_default["default_dataset_recommendation"]["confirmation_required"] is True
        assert with_default["dataset_candidates"][0]["dataset_alias"] == "ds_instant_overview"
        without = planner.plan_query("本月销售额", cards, rules, 5, recommend_default_dataset=False)
        assert without["planner_status"] == "clarify_required" and not without["default_dataset_recommendation"]
        assert without["missing_information"] == ["dataset_selection"]

    def test_components_are_not_cards(self):
        aliases = {card["dataset_alias"] for card in planner.load_authorized_cards(sample_adapter())}
        assert "ds_perm_platform" not in aliases and len(aliases) == 28


class TestGuidance:
    def test_named_fields_and_filters(self):
        guidance = dataset_guidance.build_guidance(sample_adapter(), "ds_sales_daily", query="销量和店铺",
                                                   requested_fields=["sales_amount", "不存在"])
        fields = guidance["field_guidance"]
        assert guidance["guidance_status"] == "clarify_required"
        assert fields["unknown_requested_fields"] == ["不存在"]
        assert [(f["field_name"], f["selection_source"]) for f in fields["metrics"][:2]] == [
            ("sales_amount", "explicit"), ("units_ordered", "semantic_alias")]
        assert ("store_name", "label_match") in [(f["field_name"], f["selection_source"]) for f in fields["dimensions"]]
        platform, dept, country = guidance["permission_scope"]["filter_fields"]
        assert (platform["component_status"], platform["component_table_id"]) == ("component_available", 9001)
        assert dept["component_dataset_alias"] == "ds_perm_dept" and country["component_status"] == "no_component"
        assert fields["date_fields"] == [{"field_name": "stat_date", "verbose_name": "日期"}]

    def test_component_dataset_is_enum_only(self):
        guidance = dataset_guidance.build_guidance(sample_adapter(), "ds_perm_platform", query="平台",
                                                   requested_fields=("platform_name",))
        assert guidance["guidance_status"] == "permission_enum_only"

    def test_unknown_dataset(self):
        with pytest.raises(LookupError):
            dataset_guidance.build_guidance(sample_adapter(), "nope")

    def test_compact_field(self):
        row = {"field_name": "acos", "verbose_name": "ACOS", "field_type": "metric", "is_formula": True,
               "aggregation_policy": "p", "data_type": "number"}
        assert dataset_guidance._compact_field(row, "authorized_query_label", "contract") == {
            "field_name": "acos", "verbose_name": "ACOS", "field_type": "metric", "is_formula": True,
            "is_snapshot": False, "aggregation_policy": "p", "selection_source": "authorized_query_label"}


class TestAdapterRulesIntegrity:
    def test_fingerprint_follows_the_rows(self):
        payload = sample_payload()
        first = metadata_adapter.MetadataAdapter(payload).fingerprint()
        assert first == metadata_adapter.MetadataAdapter(sample_payload()).fingerprint()
        payload["fields"][0]["verbose_name"] = "改"
        assert metadata_adapter.MetadataAdapter(payload).fingerprint() != first

    def test_empty_payload_is_not_ready(self):
        adapter = metadata_adapter.MetadataAdapter(None)
        assert adapter.datasets_rows() == [] and adapter.fields_rows() == []

    @pytest.mark.parametrize("rules", [[], {}, {"platform_scope": {"members": {"amazon": "amazon_sc"}}},
                                       dict(sample_rules(), semantic_aliases={"a": 1})])
    def test_invalid_rules(self, rules):
        with pytest.raises(ValueError):
            schema.validate_rules(rules)

    def test_integrity_digest(self):
        contract = {"status": "planned", "execution_ref": {"table_id": 1}}
        assert plan_integrity.attach(contract) is contract
        assert list(contract["plan_integrity"]) == ["algorithm", "digest"] and plan_integrity.verify(contract)
        contract["execution_ref"]["table_id"] = 2
        assert not plan_integrity.verify(contract)
