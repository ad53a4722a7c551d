"""Field selection: named, recommended and ambiguous fields, execution refs."""

from __future__ import annotations

import pytest
from contract_fixtures import field, guidance

from tarvok.query.services.planner import tolvane as tv

EMPTY_LABELS = {"dimensions": [], "metrics": []}


def names(fields):
    return [f["field_name"] for f in fields]


def select(dims=(), mets=(), query="", labels=None):
    return tv._selected_fields(guidance(dims, mets), query, labels or EMPTY_LABELS)


class TestRequestedFields:
    def test_request_order_then_explicit_and_alias_fields_in_list_order(self):
        g = guidance(
            [
                field("d_store", "店铺", "scored"),
                "not a record",
                field("d_country", "国家", "explicit"),
                field("d_day", "日期", "scored"),
                field("d_site", "站点", "semantic_alias"),
                field("d_unused", "品牌", "scored"),
            ]
        )
        got = tv._requested_fields(g, "dimensions", "按日期和店铺看")
        assert names(got) == ["d_day", "d_store", "d_country", "d_site"]
        # The guidance's own records, not copies.
        assert got[0] is g["field_guidance"]["dimensions"][3]

    def test_labels_compare_after_normalisation(self):
        g = guidance([field("d_sku", "ＳＫＵ ")])
        assert names(tv._requested_fields(g, "dimensions", "按 sku 汇总")) == ["d_sku"]

    @pytest.mark.parametrize("bad", [None, {"field_guidance": None}])
    def test_missing_guidance_parts_read_as_empty(self, bad):
        assert tv._requested_fields(bad or {}, "metrics", "销售额") == []

    @pytest.mark.parametrize(
        "args",
        [
            (type("D", (dict,), {})(), "dimensions", "q"),
            ({}, b"dimensions", "q"),
            ({}, "dimensions", None),
        ],
    )
    def test_exact_types(self, args):
        with pytest.raises(TypeError):
            tv._requested_fields(*args)


class TestSelectedFields:
    def test_label_inside_longer_label_gives_way(self):
        mets = [field("m_sales", "销售额"), field("m_ad_sales", "广告销售额")]
        dims, got, rec_d, rec_m = select(mets=mets, query="查看广告销售额")
        assert names(got) == ["m_ad_sales"]
        assert dims == rec_d == rec_m == []

    def test_explicit_short_label_stays_beside_longer(self):
        mets = [field("m_sales", "销售额", "explicit"), field("m_ad_sales", "广告销售额")]
        _, got, _, _ = select(mets=mets, query="查看广告销售额")
        assert names(got) == ["m_ad_sales", "m_sales"]

    @pytest.mark.parametrize(
        "dims, mets, query, want_dims, want_mets",
        [
            # The same label on both sides names the metric only.
            ([field("d_sku", "SKU")], [field("m_sku", "SKU")], "按SKU", [], ["m_sku"]),
            # ... unless the dimension is explicit: then both stay.
            ([field("d_sku", "SKU", "explicit")], [field("m_sku", "SKU")], "按SKU", ["d_sku"], ["m_sku"]),
            # A dimension inside a metric's longer label gives way.
            ([field("d_ad", "广告")], [field("m_ad_sales", "广告销售额")], "广告销售额", [], ["m_ad_sales"]),
            # A metric inside a dimension's longer label gives way.
            ([field("d_store_name", "店铺名称")], [field("m_store", "店铺")], "店铺名称", ["d_store_name"], []),
        ],
    )
    def test_dimension_and_metric_absorption(self, dims, mets, query, want_dims, want_mets):
        got_dims, got_mets, _, _ = select(dims, mets, query)
        assert (names(got_dims), names(got_mets)) == (want_dims, want_mets)

    def test_explicit_field_outside_request_comes_first_when_selected(self):
        mets = [field("m_gmv", "GMV", "explicit"), field("m_orders", "订单量")]
        assert names(tv._requested_fields(guidance((), mets), "metrics", "订单量")) == ["m_orders", "m_gmv"]
        _, got, _, _ = select(mets=mets, query="订单量")
        assert names(got) == ["m_gmv", "m_orders"]

    def test_authorized_labels_fill_an_empty_side_as_copies(self):
        store = {"field_name": "d_store", "selection_source": "x", "verbose_name": "店铺", "is_formula": False}
        day = {"field_name": "d_day", "verbose_name": "日期"}
        labels = {"dimensions": [store, {"field_name": "d_blank"}, day], "metrics": [field("m_x", "销售额")]}
        dims, mets, rec_d, rec_m = select(
            [field("d_brand", "品牌", "scored")], [field("m_sales", "销售额")], "按日期和店铺看销售额", labels
        )
        assert names(dims) == ["d_day", "d_store"]
        # The metric side is decided by its own guidance field.
        assert names(mets) == ["m_sales"] and mets[0].get("selection_source") is None
        copy = dims[1]
        assert copy is not store and store["selection_source"] == "x"
        assert list(copy) == ["field_name", "selection_source", "verbose_name", "is_formula"]
        assert copy["selection_source"] == "authorized_query_label"
        assert list(dims[0]) == ["field_name", "verbose_name", "selection_source"]
        assert rec_d == rec_m == []

    def test_recommendations_capped_and_marked_when_nothing_named(self):
        dims = [field(f"d{i}", f"维度{i}") for i in range(5)]
        mets = [field("m0", "指标甲"), field("m1", "指标乙")]
        got_d, got_m, rec_d, rec_m = select(dims, mets, "")
        assert got_d == got_m == []
        assert names(rec_d) == ["d0", "d1", "d2"] and names(rec_m) == ["m0", "m1"]
        assert all(f["selection_source"] == "recommended" for f in rec_d + rec_m)
        assert rec_d[0] is not dims[0] and "selection_source" not in dims[0]

    def test_recommendation_cap_counts_entries_before_dropping_non_records(self):
        dims = ["junk"] + [field(f"d{i}", f"维度{i}") for i in range(4)]
        _, _, rec_d, _ = select(dims, (), "")
        assert names(rec_d) == ["d0", "d1"]

    def test_recommendation_cap_is_read_when_called(self, monkeypatch):
        monkeypatch.setattr(tv, "MAX_RECOMMENDED_FIELDS", 1)
        _, _, rec_d, rec_m = select([field("d0", "甲"), field("d1", "乙")], [field("m0", "丙")], "")
        assert names(rec_d) == ["d0"] and names(rec_m) == ["m0"]

    def test_explicit_unlabelled_field_blocks_fallback_and_recommendations(self):
        labels = {"dimensions": [field("d_store", "店铺")], "metrics": []}
        got = select([field("d_x", "", "explicit")], [field("m0", "销售额", "scored")], "店铺", labels)
        assert got == ([], [], [], [])

    def test_same_label_twice_keeps_first(self):
        dims = [field("d1", "店铺"), field("d2", "店铺")]
        got, _, _, _ = select(dims, (), "店铺")
        assert names(got) == ["d1"]
        assert tv._ambiguous_natural_field_labels(guidance(dims), "店铺") == ["店铺"]


class TestAmbiguousLabels:
    @pytest.mark.parametrize(
        "dims, mets, query, want",
        [
            ([field("d1", "店铺"), field("d2", "店铺")], [], "店铺", ["店铺"]),
            # First display name wins; labels compare normalised.
            ([field("d1", "ＳＫＵ")], [field("m1", "sku")], "sku", ["ＳＫＵ"]),
            # Same field name twice is one physical field.
            ([field("d1", "店铺"), field("d1", "店铺")], [], "店铺", []),
            # Explicit fields are exempt.
            ([field("d1", "店铺", "explicit"), field("d2", "店铺")], [], "店铺", []),
            # A semantic-alias field takes part even when its label is absent.
            ([field("d1", "店铺", "semantic_alias"), field("d2", "店铺", "semantic_alias")], [], "", ["店铺"]),
            ([field("d1", "店铺"), field("", "店铺")], [], "店铺", []),
        ],
    )
    def test_cases(self, dims, mets, query, want):
        assert tv._ambiguous_natural_field_labels(guidance(dims, mets), query) == want


class TestLongestUniqueLabels:
    def test_explicit_identity_is_the_field_name(self):
        fields = [
            field("a", "店铺", "explicit"),
            field("b", "店铺", "explicit"),
            field("c", "店铺"),
            field("d", "店铺"),
            field("e", "店"),
            field("f", "店", "explicit"),
            field("g", ""),
        ]
        assert names(tv._longest_unique_labels(fields)) == ["a", "b", "c", "f"]

    def test_accepts_any_iterable(self):
        assert names(tv._longest_unique_labels(f for f in [field("a", "甲")])) == ["a"]


class TestNamesAndExecutionFields:
    def test_field_names(self):
        fields = [field("a", "销售额"), field("b", "销售额"), {"field_name": "c"}, field("d", 7)]
        assert tv._field_names(fields) == ["销售额", "7"]

    def test_execution_fields(self):
        policy = {"mode": "no_reaggregation"}
        fields = [
            field("m_rate", "转化率", is_formula=1, aggregation_policy=policy),
            field("m_rate", "重复"),
            field("m_stock", "库存", is_snapshot=True),
            {"verbose_name": "无名"},
            field("", "空名"),
            field(5, None),
            field("m_sales", "销售额", is_formula=0, aggregation_policy="x"),
        ]
        got = tv._execution_fields(fields)
        assert got == [
            {
                "field_name": "m_rate",
                "label_zh": "转化率",
                "is_formula": True,
                "is_snapshot": False,
                "aggregation_policy": policy,
            },
            {
                "field_name": "m_stock",
                "label_zh": "库存",
                "is_formula": False,
                "is_snapshot": True,
                "aggregation_policy": None,
            },
            {"field_name": "5", "label_zh": "None", "is_formula": False, "is_snapshot": False},
            {"field_name": "m_sales", "label_zh": "销售额", "is_formula": False, "is_snapshot": False},
        ]
        assert got[0]["aggregation_policy"] is policy
        assert [list(r) for r in got[2:]] == [["field_name", "label_zh", "is_formula", "is_snapshot"]] * 2
