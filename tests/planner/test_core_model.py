"""The model output path: readiness, the three maps, the projection, the one
automatic platform enumeration, plan integrity and the final size guard."""

from __future__ import annotations

import pytest

from core_sample import CountingAdapter, compact_size, counting_sample_adapter, sample_adapter, sample_payload
from tarvok.query.services.planner import plan_integrity
from tarvok.query.services.planner import tolvane as tv

PLATFORM_QUERY = "查询销售日报本月亚马逊的销售额和订单量"


class EnumFn:
    """An enum_fn that records its calls and answers from a table."""

    DEFAULT = {"platform_name": ["Amazon SC", "Amazon VC", "Walmart"], "dept_name": ["九部", "项目九部", "十二部"]}

    def __init__(self, answers=DEFAULT, error=None, raw=False):
        self.answers = answers
        self.error = error
        self.raw = raw  # answer every call with `answers` itself
        self.calls = []

    def __call__(self, table_id, field_name, *, limit):
        self.calls.append((table_id, field_name, limit))
        if self.error is not None:
            raise self.error
        return self.answers if self.raw else self.answers.get(field_name)


@pytest.fixture
def projections(monkeypatch):
    """Records every build_model_contract call (the real projection still runs)."""
    calls = []
    real = tv.build_model_contract

    def spy(internal, **kwargs):
        calls.append((internal, kwargs))
        return real(internal, **kwargs)

    monkeypatch.setattr(tv, "build_model_contract", spy)
    return calls


@pytest.fixture
def plans(monkeypatch):
    calls = []
    real = tv.build_tolvane

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(tv, "build_tolvane", spy)
    return calls


class TestReadinessAndRefresh:
    def test_missing_metadata_without_refresh(self, projections):
        enum_fn = EnumFn()
        contract = tv.build_model_tolvane(CountingAdapter(), "查看九部亚马逊的销售额", enum_fn=enum_fn)
        assert contract["data_state"] == "missing" and contract["status"] == "blocked"
        assert contract["model_view"]["next_action"] == "refresh_authorized_metadata"
        assert "component_filter_state" not in contract["model_view"]
        assert not enum_fn.calls
        (internal, kwargs), = projections
        assert "upgrade_performed_this_call" not in internal
        assert kwargs == {"query": "查看九部亚马逊的销售额",
                          "authorized_field_labels": {"dimensions": [], "metrics": []},
                          "dataset_names_zh": {}, "dataset_summaries_zh": {}}
        assert list(kwargs["authorized_field_labels"]) == ["dimensions", "metrics"]

    def test_refresh_with_a_payload(self, projections, plans):
        enum_fn = EnumFn()
        calls = []
        contract = tv.build_model_tolvane(CountingAdapter(), PLATFORM_QUERY, enum_fn=enum_fn,
                                          refresh_fn=lambda: calls.append(1) or sample_payload())
        (internal, _), = projections
        assert calls == [1]
        assert internal["upgrade_performed_this_call"] is True
        assert internal["next_action"] == "query_platform_permission_enum"
        assert not enum_fn.calls  # a call that refreshed never enumerates
        assert "platform_enum_source" not in contract["execution_ref"]
        assert contract["execution_ref"]["platform_enum_command"].startswith("tarvok query simple --table-id 9001 ")
        (args, kwargs), = plans
        assert isinstance(args[0], tv.MetadataAdapter) and kwargs["refresh_fn"] is None

    def test_refresh_returning_none(self, projections):
        old = CountingAdapter()
        tv.build_model_tolvane(old, "本月销售额", refresh_fn=lambda: None)
        (internal, _), = projections
        assert list(internal)[-1] == "upgrade_performed_this_call" and len(internal) == 12
        assert internal["upgrade_performed_this_call"] is True
        assert internal["recovery_state"] == "refresh_failed"

    def test_refresh_error_passes_through(self):
        def refresh():
            raise OSError("cache locked")

        with pytest.raises(OSError, match="cache locked"):
            tv.build_model_tolvane(CountingAdapter(), "本月销售额", refresh_fn=refresh)

    def test_arguments_reach_build_tolvane(self, plans):
        rules = tv._load_rules_resource()
        fields = ["sales_amount"]
        tv.build_model_tolvane(counting_sample_adapter(), "销售日报", fields, None, rules=rules, top_n=2.5)
        (args, kwargs), = plans
        assert args[1] == "销售日报"
        assert kwargs == {"requested_fields": fields, "authorized_platform_values": None, "rules": rules,
                          "top_n": 2, "refresh_fn": None}
        assert kwargs["requested_fields"] is fields and kwargs["rules"] is rules


def _plan_with(alias):
    """An internal plan whose guidance selects `alias` (or none)."""
    guidance = {"guidance_status": "ready", "dataset": {"dataset_alias": alias}} if alias is not None else None
    return {"contract": "tolvane_contract_v1", "data_state": "ready", "selected_dataset_guidance": guidance,
            "next_action": "construct_query", "upgrade_performed_this_call": False}


@pytest.fixture
def captured_maps(monkeypatch):
    seen = {}

    def project(internal, **kwargs):
        seen.update(kwargs)
        return {"status": "clarify_required", "query_mode": "dataset_query"}

    monkeypatch.setattr(tv, "build_model_contract", project)
    return seen


class TestMaps:
    ROWS = [
        {"dataset_alias": "d1", "field_type": "dimension", "verbose_name": "", "field_name": "f0"},
        {"dataset_alias": "d1", "field_type": "dimension", "verbose_name": "X", "field_name": "f1"},
        {"dataset_alias": "d1", "field_type": "metric", "verbose_name": "X", "field_name": "f2"},
        {"dataset_alias": "d2", "field_type": "dimension", "verbose_name": "", "field_name": "g0"},
        {"dataset_alias": "d3", "verbose_name": "无类型", "field_name": "h0"},
        {"field_type": "dimension", "verbose_name": "无别名", "field_name": "i0"},
        {"dataset_alias": "d4", "field_type": "metric", "verbose_name": "甲", "field_name": "j0"},
        {"dataset_alias": "d4", "field_type": "dimension", "verbose_name": "乙", "field_name": "j1"},
        {"dataset_alias": "d4", "field_type": "dimension", "verbose_name": "丙", "field_name": "j2"},
        {"dataset_alias": "d4", "field_type": "metric", "verbose_name": "丁", "field_name": "j3"},
        {"dataset_alias": "d4", "field_type": "dimension", "verbose_name": "乙", "field_name": "j4"},
    ]
    DATASETS = [
        {"dataset_alias": "d1", "description": "数据一", "dataset_name": "one"},
        {"dataset_alias": "d2", "description": "", "dataset_name": "two"},
        {"dataset_alias": "", "description": "无别名", "dataset_name": "x"},
        {"dataset_alias": "d3", "description": "", "dataset_name": ""},
        {"dataset_alias": "d4"},
        {"dataset_alias": "d1", "description": "数据一（新）"},
    ]

    def run(self, monkeypatch, alias, rows=None):
        monkeypatch.setattr(tv, "build_tolvane", lambda *a, **k: _plan_with(alias))
        adapter = CountingAdapter(self.DATASETS, self.ROWS if rows is None else rows)
        tv.build_model_tolvane(adapter, "q")
        return adapter

    def test_summaries_and_names(self, monkeypatch, captured_maps):
        adapter = self.run(monkeypatch, "d1")
        summaries = captured_maps["dataset_summaries_zh"]
        assert list(summaries) == ["d1", "d2", "d3", "", "d4"]
        assert summaries["d1"] == "2 个维度、1 个指标；代表字段：X"
        assert summaries["d2"] == "1 个维度、0 个指标"
        assert summaries["d3"] == "0 个维度、1 个指标；代表字段：无类型"
        assert summaries[""] == "1 个维度、0 个指标；代表字段：无别名"
        assert summaries["d4"] == "3 个维度、2 个指标；代表字段：乙、丙、甲"
        assert captured_maps["dataset_names_zh"] == {"d1": "数据一（新）", "d2": "two"}
        # Readiness reads each list once; the maps read each once more.
        assert adapter.calls["fields_rows"] == 2 and adapter.calls["datasets_rows"] == 2

    def test_authorized_labels_of_the_selected_dataset(self, monkeypatch, captured_maps):
        compacted = []
        real = tv.dataset_guidance._compact_field
        monkeypatch.setattr(tv.dataset_guidance, "_compact_field",
                            lambda row, *args: compacted.append(args) or real(row, *args))
        self.run(monkeypatch, "d4")
        labels = captured_maps["authorized_field_labels"]
        assert list(labels) == ["dimensions", "metrics"]
        assert [item["field_name"] for item in labels["dimensions"]] == ["j1", "j2", "j4"]
        assert [item["field_name"] for item in labels["metrics"]] == ["j0", "j3"]
        assert labels["metrics"][0]["selection_source"] == "authorized_query_label"
        assert compacted == [("authorized_query_label", "contract")] * 5

    def test_no_selected_dataset(self, monkeypatch, captured_maps):
        self.run(monkeypatch, None)
        assert captured_maps["authorized_field_labels"] == {"dimensions": [], "metrics": []}
        assert captured_maps["dataset_names_zh"] and captured_maps["dataset_summaries_zh"]

    def test_selected_row_without_field_type_fails(self, monkeypatch, captured_maps):
        with pytest.raises(KeyError):
            self.run(monkeypatch, "d3")

    def test_sample_metadata_maps(self, projections):
        tv.build_model_tolvane(counting_sample_adapter(), "查看销售日报的销售额")
        (_, kwargs), = projections
        assert len(kwargs["dataset_names_zh"]) == 30
        assert kwargs["dataset_names_zh"]["ds_sales_daily"] == "销售日报"
        assert kwargs["dataset_summaries_zh"]["ds_sales_daily"].startswith("18 个维度、")
        labels = kwargs["authorized_field_labels"]
        assert len(labels["dimensions"]) == 18 and labels["metrics"]


class FalsyTrap:
    """Platform values whose truth must not be asked unless the gate gets that far."""

    def __bool__(self):
        raise ZeroDivisionError("truth asked")

    def __iter__(self):
        return iter(())


class TestAutoEnumeration:
    def test_enumeration_and_second_pass(self, projections, plans):
        enum_fn = EnumFn({"platform_name": [" Amazon SC ", "Amazon SC", "", 7, "Amazon VC"]})
        contract = tv.build_model_tolvane(counting_sample_adapter(), PLATFORM_QUERY, enum_fn=enum_fn)
        assert enum_fn.calls == [(9001, "platform_name", 100)]
        assert len(plans) == 2 and plans[1][1]["authorized_platform_values"] == ["Amazon SC", "7", "Amazon VC"]
        assert len(projections) == 2
        first, second = projections
        for key in ("authorized_field_labels", "dataset_names_zh", "dataset_summaries_zh"):
            assert second[1][key] is first[1][key]  # the maps are built once
        ref = contract["execution_ref"]
        assert list(ref)[-1] == "platform_enum_source" and ref["platform_enum_source"] == "auto_enum_service"
        assert ref["resolved_platform_values"] == ["Amazon SC", "Amazon VC"]
        assert contract["status"] == "planned" and "query_template" in ref

    def test_empty_value_list(self, monkeypatch):
        # An empty list resolves to "no_authorized_overlap", so the plan is
        # blocked and nothing is enumerated ...
        enum_fn = EnumFn()
        contract = tv.build_model_tolvane(counting_sample_adapter(), PLATFORM_QUERY, [], [], enum_fn=enum_fn)
        assert contract["model_view"]["next_action"] == "block_platform_scope_not_authorized"
        assert not enum_fn.calls
        # ... while the gate itself counts [] as no values passed.
        real = tv.build_tolvane

        def pending(*args, **kwargs):
            plan = real(*args, **kwargs)
            if not kwargs["authorized_platform_values"]:
                plan["next_action"] = "query_platform_permission_enum"
            return plan

        monkeypatch.setattr(tv, "build_tolvane", pending)
        tv.build_model_tolvane(counting_sample_adapter(), PLATFORM_QUERY, [], [], enum_fn=enum_fn)
        assert enum_fn.calls[0][1] == "platform_name"

    def test_passed_values_are_not_enumerated(self):
        enum_fn = EnumFn()
        contract = tv.build_model_tolvane(counting_sample_adapter(), PLATFORM_QUERY, (), ["Amazon SC"],
                                          enum_fn=enum_fn)
        assert not enum_fn.calls and "platform_enum_source" not in contract["execution_ref"]

    @pytest.mark.parametrize("enum_fn", [
        None,
        EnumFn(error=RuntimeError("component down")),
        EnumFn(error=LookupError("no field")),
        EnumFn(answers=None, raw=True),
        EnumFn(answers={"platform_name": None}),
        EnumFn(answers={"platform_name": []}),
        EnumFn(answers={"platform_name": ["", "  "]}),
    ], ids=["none", "runtime-error", "lookup-error", "returns-none", "field-none", "empty", "blank"])
    def test_no_values_keeps_the_manual_command(self, projections, enum_fn):
        contract = tv.build_model_tolvane(counting_sample_adapter(), PLATFORM_QUERY, enum_fn=enum_fn)
        assert len(projections) == 1
        ref = contract["execution_ref"]
        assert "platform_enum_source" not in ref
        assert ref["platform_enum_command"].startswith("tarvok query simple --table-id 9001 --json '")
        assert contract["model_view"]["next_action"] == "query_platform_permission_enum"

    def test_auto_enum_off(self):
        enum_fn = EnumFn()
        contract = tv.build_model_tolvane(counting_sample_adapter(), PLATFORM_QUERY, enum_fn=enum_fn, auto_enum=0)
        assert not enum_fn.calls and "platform_enum_source" not in contract["execution_ref"]

    def test_enumeration_gate_asks_auto_enum_first(self):
        # No platform in the request, so the values are never resolved; with
        # auto_enum off the gate stops before their truth is asked.
        contract = tv.build_model_tolvane(sample_adapter(), "查询销售日报本月的销售额", (), FalsyTrap(), auto_enum=False)
        assert contract["query_mode"] == "dataset_query"
        with pytest.raises(ZeroDivisionError):
            tv.build_model_tolvane(sample_adapter(), "查询销售日报本月的销售额", (), FalsyTrap())

    @pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
    def test_non_exception_errors_pass(self, error):
        with pytest.raises(type(error)):
            tv.build_model_tolvane(counting_sample_adapter(), PLATFORM_QUERY, enum_fn=EnumFn(error=error))

    def test_second_pass_is_not_enumerated_again(self, monkeypatch):
        enum_fn = EnumFn({"platform_name": ["Amazon SC"]})
        real = tv.build_tolvane

        def always_pending(*args, **kwargs):
            plan = real(*args, **kwargs)
            plan["next_action"] = "query_platform_permission_enum"
            return plan

        monkeypatch.setattr(tv, "build_tolvane", always_pending)
        tv.build_model_tolvane(counting_sample_adapter(), PLATFORM_QUERY, enum_fn=enum_fn)
        assert len(enum_fn.calls) == 1


class TestAutoEnumPlatformValues:
    @pytest.mark.parametrize("table_id", [None, ""])
    def test_no_table_no_call(self, table_id):
        enum_fn = EnumFn()
        assert tv._auto_enum_platform_values(enum_fn, table_id) == []
        assert not enum_fn.calls

    @pytest.mark.parametrize("answer, expected", [
        ([" a ", "a", "", 7], ["a", "7"]),
        (("x", "y", "x"), ["x", "y"]),
        ((v for v in ["g", " g"]), ["g"]),
        (None, []),
        ({"k": 1, " k ": 2}, ["k"]),
    ])
    def test_items_as_stripped_text(self, answer, expected):
        assert tv._auto_enum_platform_values(EnumFn(answers=answer, raw=True), 0) == expected

    def test_iteration_errors_pass_through(self):
        with pytest.raises(TypeError):
            tv._auto_enum_platform_values(EnumFn(answers=5, raw=True), 1)

        class Bad:
            def __str__(self):
                raise ValueError("no text")

        with pytest.raises(ValueError):
            tv._auto_enum_platform_values(EnumFn(answers=[Bad()], raw=True), 1)


class TestIntegrityAndSize:
    def test_planned_dataset_contract_is_attached(self):
        contract = tv.build_model_tolvane(counting_sample_adapter(), "查看销售日报本月的销售额")
        assert contract["status"] == "planned"
        assert list(contract)[-1] == "plan_integrity" and plan_integrity.verify(contract)

    @pytest.mark.parametrize("query, enum_fn", [
        ("利润分析 毛利", None),                         # clarification
        ("查看销售日报九部本月的销售额", None),           # department blocked
        ("查看销售日报九部本月的销售额", EnumFn({"dept_name": ["9部", "九部"]})),  # department clarification
    ])
    def test_other_contracts_are_not_attached(self, monkeypatch, query, enum_fn):
        monkeypatch.setattr(tv.plan_integrity, "attach", lambda contract: pytest.fail("attached"))
        contract = tv.build_model_tolvane(counting_sample_adapter(), query, enum_fn=enum_fn)
        assert contract["status"] != "planned"

    @pytest.mark.parametrize("over", [0, 1])
    def test_final_contract_boundary(self, monkeypatch, over):
        query = "查看销售日报本月的销售额"
        padding = {"text": ""}
        monkeypatch.setattr(tv.plan_integrity, "attach", lambda contract: contract.update(pad=padding["text"]))
        base = compact_size(tv.build_model_tolvane(counting_sample_adapter(), query))
        room = 24000 - base + over
        padding["text"] = "数" * (room // 3) + "z" * (room % 3)
        if over:
            with pytest.raises(RuntimeError, match="^tolvane_output_too_large$"):
                tv.build_model_tolvane(counting_sample_adapter(), query)
        else:
            assert compact_size(tv.build_model_tolvane(counting_sample_adapter(), query)) == 24000

    def test_department_step_receives_the_contract(self, monkeypatch):
        seen = []
        monkeypatch.setattr(tv, "_resolve_department_filter",
                            lambda contract, query, enum_fn, **kw: seen.append((query, enum_fn, kw)) or contract)
        enum_fn = EnumFn()
        tv.build_model_tolvane(counting_sample_adapter(), "查看销售日报的销售额", enum_fn=enum_fn, auto_enum="yes")
        assert seen == [("查看销售日报的销售额", enum_fn, {"auto_enum": True})]


@pytest.mark.parametrize("query, status, next_action", [
    ("查看销售日报本月的销售额和订单量", "planned", "construct_query"),
    (PLATFORM_QUERY, "planned", "construct_query"),
    ("查看销售日报九部本月的销售额", "planned", "construct_query"),
    ("本月的销售额", "planned", "construct_query"),
    ("利润分析 毛利", "clarify_required", "ask_user_for_field_clarification"),
    ("评论分析里亚马逊的差评数", "blocked", "block_platform_filter_missing_component"),
    ("销售日报", "clarify_required", "ask_user_for_query_scope_confirmation"),
])
def test_sample_requests_end_to_end(query, status, next_action):
    contract = tv.build_model_tolvane(sample_adapter(), query, enum_fn=EnumFn())
    assert contract["contract"] == "tolvane_model_contract_v2" and contract["query_mode"] == "dataset_query"
    assert (contract["status"], contract["model_view"]["next_action"]) == (status, next_action)
    assert compact_size(contract) <= 24000


def test_concurrent_calls_match_serial_ones():
    from concurrent.futures import ThreadPoolExecutor

    adapter = sample_adapter()
    queries = [PLATFORM_QUERY, "查看销售日报项目九部上月的销售额", "利润分析 毛利", "本月的销售额",
               "图表 1b4e28ba-2fa1-11d2-883f-0016d3cca427 导出数据"] * 4

    def plan(query):
        return tv.build_model_tolvane(adapter, query, enum_fn=EnumFn())

    serial = [plan(query) for query in queries]
    with ThreadPoolExecutor(max_workers=4) as pool:
        parallel = list(pool.map(plan, queries))
    assert parallel == serial
