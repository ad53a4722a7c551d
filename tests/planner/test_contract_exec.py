"""Execution-reference builders: query template, enumeration command, filters."""

from __future__ import annotations

import json
import shlex

import pytest
from contract_fixtures import window

from tarvok.query.services.planner import tolvane as tv

DIM = {"field_name": "d_day", "label_zh": "日期", "is_formula": False, "is_snapshot": False}
SUM_METRIC = {"field_name": "m_sales", "label_zh": "销售额", "is_formula": False, "is_snapshot": False}
FORMULA = {"field_name": "m_rate", "label_zh": "转化率", "is_formula": True, "is_snapshot": False}
SNAPSHOT = {"field_name": "m_stock", "label_zh": "库存", "is_formula": False, "is_snapshot": True}
DATE = [{"field_name": "stat_date", "label_zh": "统计日期"}]
TEMPLATE_KEYS = ["tableId", "dimensions", "metrics", "filters", "orderBy", "limit"]


class TestQueryTemplate:
    @pytest.mark.parametrize("table_id", [None, ""])
    def test_no_table_no_template(self, table_id):
        assert tv._build_query_template(table_id, [DIM], [SUM_METRIC], DATE, window()) is None

    @pytest.mark.parametrize("table_id", [0, "tbl-9", 12])
    def test_table_id_keeps_its_type(self, table_id):
        got = tv._build_query_template(table_id, [], [], [], None)
        assert got == {
            "tableId": table_id,
            "dimensions": [],
            "metrics": [],
            "filters": [],
            "orderBy": None,
            "limit": None,
        }
        assert list(got) == TEMPLATE_KEYS

    def test_fields_and_aggregation(self):
        metrics = [SUM_METRIC, FORMULA, SNAPSHOT, {"field_name": "m_x"}, {"field_name": "m_one", "is_snapshot": 1},
                   {"field_name": "m_zero", "is_formula": False, "is_snapshot": 0}]
        got = tv._build_query_template(7, [DIM], metrics, [], None)
        assert got["dimensions"] == [{"field": "d_day", "alias": "d_day"}]
        assert got["metrics"] == [
            {"field": "m_sales", "alias": "m_sales", "aggregation": "SUM"},
            {"field": "m_rate", "alias": "m_rate"},
            {"field": "m_stock", "alias": "m_stock"},
            {"field": "m_x", "alias": "m_x", "aggregation": "SUM"},
            {"field": "m_one", "alias": "m_one"},
            {"field": "m_zero", "alias": "m_zero", "aggregation": "SUM"},
        ]

    def test_window_with_comparison(self):
        comparison = {"label_zh": "上月", "start": "2026-11-01", "end": "2026-11-16", "type": "mom"}
        # Only the first date field bounds the window.
        date_fields = DATE + [{"field_name": "other_date"}]
        got = tv._build_query_template(7, [DIM], [SUM_METRIC], date_fields, window(comparison=comparison))
        assert got["filters"] == [
            {"field": "stat_date", "operator": ">=", "value": "2026-12-01"},
            {"field": "stat_date", "operator": "<=", "value": "2026-12-16"},
        ]
        assert [list(row) for row in got["filters"]] == [["field", "operator", "value"]] * 2
        assert list(got) == TEMPLATE_KEYS + ["dataComparison"]
        assert got["dataComparison"] == {"field": "stat_date", "startDate": "2026-11-01", "endDate": "2026-11-16"}
        assert list(got["dataComparison"]) == ["field", "startDate", "endDate"]
        assert [list(m) for m in got["metrics"]] == [["field", "alias", "aggregation"]]

    @pytest.mark.parametrize(
        "date_fields, scope",
        [
            (DATE, None),
            (DATE, window(start="")),
            (DATE, {"end": "2026-12-16", "comparison": {"start": "a", "end": "b"}}),
            ([], window(comparison={"label_zh": "上月", "start": "a", "end": "b"})),
            ([{"field_name": ""}], window()),
            ([{"field_name": ""}], window(comparison={"label_zh": "上月", "start": "a", "end": "b"})),
            (DATE, window(start=None, comparison={"label_zh": "上月", "start": "a", "end": "b"})),
            (DATE, {}),
            ([], {"start": "2026-12-01"}),  # no date field, so the missing end is never read
        ],
    )
    def test_no_date_rows(self, date_fields, scope):
        got = tv._build_query_template(7, [], [], date_fields, scope)
        assert got == {"tableId": 7, "dimensions": [], "metrics": [], "filters": [], "orderBy": None, "limit": None}

    def test_malformed_inputs(self):
        with pytest.raises(KeyError):
            tv._build_query_template(7, [{"label_zh": "x"}], [], [], None)
        with pytest.raises(KeyError):
            tv._build_query_template(7, [], [], DATE, {"start": "2026-12-01"})

    @pytest.mark.parametrize(
        "args",
        [
            (7, (), [], [], None),
            (7, [], None, [], None),
            (7, [], [], (), None),
            (7, [], [], [], []),
        ],
    )
    def test_exact_types(self, args):
        with pytest.raises(TypeError):
            tv._build_query_template(*args)


class TestPlatformEnumCommand:
    def test_integer_id(self):
        assert tv._platform_enum_command(42) == (
            "tarvok query simple --table-id 42 --json "
            """'{"tableId":42,"dimensions":[{"field":"platform_name","alias":"platform_name"}],"metrics":[],"limit":100}'"""
            " --run --pretty"
        )

    @pytest.mark.parametrize(
        "table_id",
        [42, 0, "abc-1.2_x", "a b", "x'y", "表1", "$(id)", "$HOME", 'q"uote', "a\n", "''", "`ls`;rm", "ä", "-"],
    )
    def test_split_back_by_a_shell(self, table_id):
        command = tv._platform_enum_command(table_id)
        payload = {
            "tableId": table_id,
            "dimensions": [{"field": "platform_name", "alias": "platform_name"}],
            "metrics": [],
            "limit": 100,
        }
        assert shlex.split(command) == [
            "tarvok",
            "query",
            "simple",
            "--table-id",
            str(table_id),
            "--json",
            json.dumps(payload, ensure_ascii=False, separators=(",", ":")),
            "--run",
            "--pretty",
        ]

    @pytest.mark.parametrize(
        "table_id, id_word",
        [
            (42, "42"),
            (0, "0"),
            ("abc-1.2_x", "abc-1.2_x"),
            ("表1", "'表1'"),
            ("a\n", "'a\n'"),
            ("a b", "'a b'"),
            ("x'y", "'x'\\''y'"),
            ("$(id)", "'$(id)'"),
            ("`id`", "'`id`'"),
            ("$HOME", "'$HOME'"),
        ],
    )
    def test_only_plain_ascii_words_stand_bare(self, table_id, id_word):
        command = tv._platform_enum_command(table_id)
        assert command.startswith("tarvok query simple --table-id " + id_word + " --json '")
        assert command.endswith("' --run --pretty")

    @pytest.mark.parametrize("table_id", [None, ""])
    def test_no_id_no_command(self, table_id):
        assert tv._platform_enum_command(table_id) is None

    def test_non_ascii_json_written_as_is(self):
        assert '"tableId":"表1"' in tv._platform_enum_command("表1")


def filter_field(name, status="component_available", alias="comp_alias", **extra):
    record = {"field_name": name, "component_status": status, "component_dataset_alias": alias}
    record.update(extra)
    return record


class TestFilterComponents:
    def test_eligible_fields_in_order_capped_at_six(self):
        fields = [filter_field(f"f{i}", verbose_name=f"字段{i}", component_table_id=i) for i in range(8)]
        fields.insert(1, filter_field("skip_status", status="no_component"))
        fields.insert(2, filter_field("skip_alias", alias=""))
        got = tv._filter_components({"permission_scope": {"filter_fields": fields}})
        assert [c["field_name"] for c in got] == ["f0", "f1", "f2", "f3", "f4", "f5"]
        assert got[0] == {
            "field_name": "f0",
            "label_zh": "字段0",
            "component_dataset_alias": "comp_alias",
            "component_table_id": 0,
        }
        assert list(got[0]) == ["field_name", "label_zh", "component_dataset_alias", "component_table_id"]

    @pytest.mark.parametrize(
        "extra, text",
        [
            ({}, ""),  # absent keys default to empty text
            ({"field_name": None, "verbose_name": None, "component_table_id": None}, None),  # present None kept
        ],
    )
    def test_absent_keys_default_to_empty_text(self, extra, text):
        record = {"component_status": "component_available", "component_dataset_alias": "x", **extra}
        got = tv._filter_components({"permission_scope": {"filter_fields": [record]}})
        assert got == [{"field_name": text, "label_zh": text, "component_dataset_alias": "x", "component_table_id": text}]

    @pytest.mark.parametrize("guide", [{}, {"permission_scope": None}, {"permission_scope": {"filter_fields": None}}])
    def test_nothing_to_list(self, guide):
        assert tv._filter_components(guide) == []


class TestDefaultFilters:
    @pytest.mark.parametrize(
        "config, want",
        [
            ({"enum_value": [], "value": "X"}, ["X"]),
            ({"value": ["A", "B"]}, ["A", "B"]),
            ({"value": ""}, []),
            ({"value": None}, []),
            ({"enum_value": ["A"], "value": "B"}, ["A"]),
            ({"value": 0}, [0]),
            ({"value": False}, [False]),
            ({"enum_value": [], "value": ("a",)}, [("a",)]),  # only a list is taken as the value list
            ({"enum_value": "AB", "value": "Z"}, "AB"),
            ({"enum_value": None, "value": ["A"]}, ["A"]),
        ],
    )
    def test_values(self, config, want):
        (ref,) = tv._default_filters_ref({"default_filters": [{"field_name": "dept", "filter_config": config}]})
        assert ref["values"] == want

    def test_defaults_apply_only_to_absent_keys(self):
        refs = tv._default_filters_ref(
            {
                "default_filters": [
                    {"field_name": "dept"},
                    {"field_name": "site", "verbose_name": "站点", "filter_config": {"operator": None, "type": "optional"}},
                    {"field_name": "f", "verbose_name": None,
                     "filter_config": {"operator": None, "type": None, "filter_type": None, "filter_agg": None}},
                ]
            }
        )
        assert refs[0] == {
            "field_name": "dept",
            "label_zh": "",
            "operator": "equals",
            "values": [],
            "type": "required",
            "filter_type": "enum",
            "filter_agg": "none",
        }
        assert list(refs[0]) == ["field_name", "label_zh", "operator", "values", "type", "filter_type", "filter_agg"]
        assert refs[1]["operator"] is None and refs[1]["type"] == "optional"
        assert list(refs[2].items()) == [
            ("field_name", "f"), ("label_zh", None), ("operator", None), ("values", []),
            ("type", None), ("filter_type", None), ("filter_agg", None),
        ]

    def test_malformed_default_filters(self):
        with pytest.raises(KeyError):
            tv._default_filters_ref({"default_filters": [{"filter_config": {}}]})
        with pytest.raises(AttributeError):
            tv._default_filters_ref({"default_filters": ["dept"]})

    @pytest.mark.parametrize(
        "ref, line",
        [
            (
                {"field_name": "dept", "label_zh": "部门", "operator": "equals", "values": ["A", "B"], "type": "required"},
                "部门 等于 A、B（强制）",
            ),
            ({"field_name": "dept", "label_zh": "", "operator": "in", "values": [1, 2], "type": "x"}, "dept in 1、2（可选）"),
            ({"field_name": "dept", "label_zh": "部门", "operator": "isNotEmpty", "values": [], "type": "required"}, "部门 不为空 -（强制）"),
            ({"field_name": "d", "label_zh": "站点", "operator": "lte", "values": [""], "type": "required"}, "站点 小于等于 -（强制）"),
            ({"field_name": "f", "label_zh": None, "operator": "isEmpty", "values": [1, None, ""], "type": "required"}, "f 为空 1、None、（强制）"),
            ({"field_name": "f", "label_zh": "部门", "operator": None, "values": [], "type": None}, "部门 None -（可选）"),
            ({"field_name": "f", "label_zh": "部门", "operator": "notEquals", "values": ["A"], "type": "Required"}, "部门 不等于 A（可选）"),
        ],
    )
    def test_lines(self, ref, line):
        assert tv._default_filters_zh([ref]) == [line]

    def test_line_of_a_filter_without_config(self):
        refs = tv._default_filters_ref({"default_filters": [{"field_name": "dept"}]})
        assert tv._default_filters_zh(refs) == ["dept 等于 -（强制）"]


class _OwnReplace(str):
    """An id whose own methods would leave a quote unescaped."""

    def replace(self, *args):
        return str(self)

    def __str__(self):
        return "plain"


class TestPlatformEnumCommandIdText:
    @pytest.mark.parametrize(
        "table_id, id_word",
        [
            (_OwnReplace("x' ; id ; echo '"), "'x'\\'' ; id ; echo '\\'''"),
            (_OwnReplace("abc-1"), "abc-1"),
            (type("S", (str,), {})("a b"), "'a b'"),
        ],
        ids=["own-replace", "own-replace-bare", "subclass-quoted"],
    )
    def test_string_subclass_is_quoted_by_its_characters(self, table_id, id_word):
        command = tv._platform_enum_command(table_id)
        assert command.startswith("tarvok query simple --table-id " + id_word + " --json '")
        assert shlex.split(command)[4] == str.__str__(table_id)

    @pytest.mark.parametrize("table_id", ["a\0b", "\0", _OwnReplace("x\0")])
    def test_id_holding_nul_gets_no_command(self, table_id):
        assert tv._platform_enum_command(table_id) is None
