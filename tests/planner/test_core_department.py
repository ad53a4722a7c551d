"""The department filter: extraction, numeral normalisation, component
enumeration and the four outcomes."""

from __future__ import annotations

import copy

import pytest

from core_sample import counting_sample_adapter
from tarvok.query.services.planner import tolvane as tv


class TestPatterns:
    def test_tables(self):
        assert tv._DEPARTMENT_NUMBER_RE.pattern == "(?:项目)?[零〇一二三四五六七八九十百\\d]+部"
        assert tv._DEPARTMENT_NUMBER_RE.flags == tv.re.UNICODE
        assert list(tv._CHINESE_DIGITS.items()) == [
            ("零", "0"), ("〇", "0"), ("一", "1"), ("二", "2"), ("三", "3"), ("四", "4"), ("五", "5"),
            ("六", "6"), ("七", "7"), ("八", "8"), ("九", "9")]


class TestExtract:
    @pytest.mark.parametrize("query, expected", [
        ("查看九部的数据", "九部"),
        ("项目九部本月销售额", "项目九部"),
        ("12部和十二部的销量", "12部"),                  # leftmost match
        ("占一部分的销售额", "一部"),                     # no word boundaries
        ("部门为运营中心 的销售额", "运营中心"),
        ("部门：Ops_Team-1的业绩", "Ops_Team-1的业绩"),   # greedy, CJK included
        ("部门 A", ""),                                   # fewer than two characters
        ("分析泽兰科的数据", "泽兰科"),
        ("查询 泽兰科体系外的情况", "泽兰科体系外"),
        ("分析本月的数据", ""),
        ("查看近7天的数据", ""),
        ("获取上季度的情况", ""),
        ("分析季度的数据", ""),
        ("分析年的数据", ""),
        ("查询近30日的情况", ""),
        ("部门=ab-1 的销售", "ab-1"),
        ("\uff13部的销售", "\uff13部"),                    # kept as written; normalised later
        ("分析本月销售的数据", "本月销售"),                # not a period as a whole
        ("本月的销售额", ""),
        ("", ""),
    ])
    def test_cases(self, query, expected):
        assert tv._extract_requested_department_value(query) == expected

    @pytest.mark.parametrize("query", [None, 9, type("S", (str,), {})("九部")])
    def test_query_must_be_a_string(self, query):
        with pytest.raises(TypeError):
            tv._extract_requested_department_value(query)


class TestNormalizeDepartment:
    @pytest.mark.parametrize("value, expected", [
        ("九部", "9部"),
        ("9部", "9部"),
        ("项目九部", "项目9部"),
        ("十部", "10部"),
        ("十二部", "12部"),
        ("二十部", "20部"),
        ("二十三部", "二十三部"),
        ("十9部", "十9部"),
        ("百部", "百部"),
        ("九九部", "九九部"),                              # digits run together are no numeral
        ("项目十二部", "项目12部"),
        ("九部门", "九部门"),
        ("〇部", "0部"),
        ("\uff11\uff12部", "12部"),                       # full-width digits
        ("\uff22\uff19部", "b9部"),                        # full-width letter and digit
        (" 项目 九 部 ", "项目9部"),                       # whitespace removed first
        ("运营一部", "运营一部"),                          # not the numbered form as a whole
        ("Team A", "teama"),
    ])
    def test_cases(self, value, expected):
        assert tv._normalize_department_value(value) == expected

    def test_numeral_table_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(tv, "_CHINESE_DIGITS", {"九": "nine"})
        assert tv._normalize_department_value("九部") == "nine部"

    @pytest.mark.parametrize("value", [None, 9, b"9"])
    def test_value_must_be_a_string(self, value):
        with pytest.raises(TypeError):
            tv._normalize_department_value(value)


class Enum:
    def __init__(self, result=None, error=None):
        self.result, self.error, self.calls = result, error, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


class TestComponentValues:
    @pytest.mark.parametrize("enum_fn, table_id, field", [(None, 1, "dept_name"), (Enum([]), None, "dept_name"),
                                                          (Enum([]), "", "dept_name"), (Enum([]), 1, "")])
    def test_nothing_to_call(self, enum_fn, table_id, field):
        errors = []
        assert tv._auto_enum_component_values(enum_fn, table_id, field, errors) == []
        assert errors == [] and (enum_fn is None or not enum_fn.calls)

    def test_call_and_result(self):
        enum_fn = Enum([" 九部 ", "九部", None, "", 12])
        assert tv._auto_enum_component_values(enum_fn, 9002, "dept_name") == ["九部", "None", "12"]
        assert enum_fn.calls == [((9002, "dept_name"), {"limit": 500})]

    def test_error_summary(self):
        errors = ["earlier"]
        assert tv._auto_enum_component_values(Enum(error=KeyError("dept_name")), 1, "dept_name", errors) == []
        assert errors == ["earlier", "KeyError: 'dept_name'"]

    def test_error_summary_cut_to_200_characters(self):
        errors = []
        tv._auto_enum_component_values(Enum(error=ValueError("错" * 300)), 1, "dept_name", errors)
        assert errors == [("ValueError: " + "错" * 300)[:200]] and len(errors[0]) == 200

    def test_error_without_error_list(self):
        assert tv._auto_enum_component_values(Enum(error=OSError("x")), 1, "dept_name", None) == []

    def test_interrupt_passes(self):
        with pytest.raises(KeyboardInterrupt):
            tv._auto_enum_component_values(Enum(error=KeyboardInterrupt()), 1, "dept_name", [])

    @pytest.mark.parametrize("field, errors", [(None, None), ("dept_name", ()), ("dept_name", {}),
                                               (b"dept_name", None)])
    def test_argument_types(self, field, errors):
        with pytest.raises(TypeError):
            tv._auto_enum_component_values(Enum([]), 1, field, errors)


def planned_contract(with_template=True, status="planned", components=None):
    ref = {"user_visible": False, "dataset_alias": "ds",
           "filter_components": components if components is not None else [
               "not a dict", {"field_name": "platform_name", "component_table_id": 9001},
               {"field_name": "dept_name", "label_zh": "部门", "component_table_id": 9002}]}
    if with_template:
        ref["query_template"] = {"tableId": 1, "dimensions": [], "metrics": [], "filters": [
            {"field": "stat_date", "operator": ">=", "value": "2026-12-01"}], "orderBy": None, "limit": None}
        ref["query_template_fill_rules_zh"] = "rules"
    return {"contract": "tolvane_model_contract_v2", "query_mode": "dataset_query", "status": status,
            "model_view": {"dataset_name_zh": "销售日报", "clarification_messages_zh": ["已有"],
                           "next_action": "construct_query", "time_scope_zh": "本月"},
            "answer_contract": {}, "execution_ref": ref}


QUERY = "查看九部的数据"


class TestResolveDepartment:
    def test_resolved(self):
        contract = planned_contract()
        enum_fn = Enum(["9部", "项目九部"])
        result = tv._resolve_department_filter(contract, QUERY, enum_fn, auto_enum=True)
        assert result is contract and contract["status"] == "planned"
        assert enum_fn.calls == [((9002, "dept_name"), {"limit": 500})]
        ref = contract["execution_ref"]
        assert ref["query_template"]["filters"][-1] == {"field": "dept_name", "operator": "=", "value": "9部"}
        assert list(ref["query_template"]["filters"][-1]) == ["field", "operator", "value"]
        assert list(ref)[-1] == "resolved_component_filters"
        assert ref["resolved_component_filters"] == [{"field_name": "dept_name", "label_zh": "部门",
                                                      "requested_value": "九部", "resolved_value": "9部",
                                                      "match_strategy": "exact_normalized"}]
        assert list(ref["resolved_component_filters"][0]) == ["field_name", "label_zh", "requested_value",
                                                              "resolved_value", "match_strategy"]
        view = contract["model_view"]
        assert list(view)[-2:] == ["component_filter_state", "component_filter_disclosures_zh"]
        assert view["component_filter_state"] == "resolved"
        assert view["component_filter_disclosures_zh"] == ["部门按当前账号授权枚举完整等值匹配为“9部”。"]
        assert view["next_action"] == "construct_query" and view["clarification_messages_zh"] == ["已有"]

    def test_template_without_filters_gets_a_list(self):
        contract = planned_contract()
        del contract["execution_ref"]["query_template"]["filters"]
        tv._resolve_department_filter(contract, QUERY, Enum(["9部"]), auto_enum=True)
        assert contract["execution_ref"]["query_template"]["filters"] == [
            {"field": "dept_name", "operator": "=", "value": "9部"}]

    @pytest.mark.parametrize("values", [["九部", "9部"], ["项目九部"], ["九部分部"], []], ids=["two", "prefix-only",
                                                                                             "contains", "none"])
    def test_clarification_or_block_never_widens(self, values):
        contract = planned_contract()
        tv._resolve_department_filter(contract, QUERY, Enum(values), auto_enum=True)
        assert contract["status"] in ("clarify_required", "blocked")
        assert "query_template" not in contract["execution_ref"]
        assert "resolved_component_filters" not in contract["execution_ref"]

    def test_clarification(self):
        contract = planned_contract()
        tv._resolve_department_filter(contract, QUERY, Enum(["九部", "9部"]), auto_enum=True)
        view = contract["model_view"]
        assert contract["status"] == "clarify_required"
        assert view["component_filter_state"] == "clarify_required"
        assert view["next_action"] == "ask_user_for_component_filter"
        assert list(view)[2] == "next_action"  # rewritten in place
        assert view["clarification_messages_zh"] == [
            "已有", "部门“九部”没有唯一完整等值的授权成员，请指定当前账号可见的准确部门名称。"]
        assert contract["execution_ref"]["query_template_fill_rules_zh"] == "rules"

    def test_enumeration_failure(self):
        contract = planned_contract()
        tv._resolve_department_filter(contract, QUERY, Enum(error=LookupError("字段不存在" * 50)), auto_enum=True)
        view = contract["model_view"]
        assert contract["status"] == "blocked"
        assert view["component_filter_state"] == "enum_failed"
        assert view["next_action"] == "report_component_enum_defect"
        summary = ("LookupError: " + "字段不存在" * 50)[:200]
        assert view["clarification_messages_zh"][-1] == (
            "部门“九部”的授权枚举调用失败（" + summary + "），重试无效——通常是该筛选组件的元数据配置异常，"
            "请提交反馈由平台侧核查；已阻止扩大为全范围查询。")

    @pytest.mark.parametrize("enum_fn, auto_enum, table_id", [
        (None, True, 9002), (Enum(["9部"]), False, 9002), (Enum([]), True, 9002), (Enum(None), True, 9002),
        (Enum(["9部"]), True, ""), (Enum(["9部"]), True, None),
    ], ids=["no-callback", "auto-off", "empty", "none", "empty-table", "no-table"])
    def test_enumeration_unavailable(self, enum_fn, auto_enum, table_id):
        contract = planned_contract(components=[{"field_name": "dept_name", "component_table_id": table_id}])
        tv._resolve_department_filter(contract, QUERY, enum_fn, auto_enum=auto_enum)
        view = contract["model_view"]
        assert contract["status"] == "blocked" and view["component_filter_state"] == "enum_unavailable"
        assert view["next_action"] == "retry_component_permission_enum"
        assert view["clarification_messages_zh"][-1] == "当前未能枚举部门“九部”的授权原值，已阻止扩大为全范围查询；请原样重试一次。"
        if not auto_enum:
            assert not enum_fn.calls

    def test_component_without_table_id_key(self):
        contract = planned_contract(components=[{"field_name": "dept_name"}])
        enum_fn = Enum(["9部"])
        tv._resolve_department_filter(contract, QUERY, enum_fn, auto_enum=True)
        assert contract["model_view"]["component_filter_state"] == "enum_unavailable" and not enum_fn.calls

    def test_no_template_with_a_match_is_unchanged(self):
        contract = planned_contract(with_template=False)
        before = copy.deepcopy(contract)
        tv._resolve_department_filter(contract, QUERY, Enum(["9部"]), auto_enum=True)
        assert contract == before

    def test_no_template_without_values_is_blocked(self):
        contract = planned_contract(with_template=False)
        tv._resolve_department_filter(contract, QUERY, Enum([]), auto_enum=True)
        assert contract["status"] == "blocked"

    @pytest.mark.parametrize("contract, query", [
        (planned_contract(), "本月的销售额"),
        (planned_contract(status="clarify_required"), QUERY),
        (planned_contract(status="blocked"), QUERY),
        ({k: v for k, v in planned_contract().items() if k != "status"}, QUERY),
        (planned_contract(components=[]), QUERY),
        (planned_contract(components=[{"field_name": "platform_name", "component_table_id": 1}]), QUERY),
        (dict(planned_contract(), execution_ref=None), QUERY),
        (dict(planned_contract(), execution_ref=[1]), QUERY),
        (dict(planned_contract(), model_view=None), "分析本月的数据"),
    ], ids=["no-department", "clarify", "blocked", "no-status", "no-components", "no-dept-component",
            "ref-none", "ref-list", "relative-time"])
    def test_unchanged(self, contract, query):
        before = copy.deepcopy(contract)
        enum_fn = Enum(["9部"])
        assert tv._resolve_department_filter(contract, query, enum_fn, auto_enum=True) is contract
        assert contract == before and not enum_fn.calls

    def test_auto_enum_is_required_and_keyword_only(self):
        with pytest.raises(TypeError):
            tv._resolve_department_filter(planned_contract(), QUERY, None)
        with pytest.raises(TypeError):
            tv._resolve_department_filter(planned_contract(), QUERY, None, True)

    @pytest.mark.parametrize("contract, query", [([], QUERY), (planned_contract(), None),
                                                 (type("C", (dict,), {})(), QUERY)])
    def test_argument_types(self, contract, query):
        with pytest.raises(TypeError):
            tv._resolve_department_filter(contract, query, None, auto_enum=True)

    def test_contract_without_model_view_fails_on_write(self):
        contract = planned_contract()
        del contract["model_view"]
        with pytest.raises(KeyError):
            tv._resolve_department_filter(contract, QUERY, Enum([]), auto_enum=True)


class TestEndToEnd:
    QUERY = "查看销售日报项目九部本月的销售额"

    @pytest.mark.parametrize("values, state, status", [
        (["九部", "项目9部", "十二部"], "resolved", "planned"),
        (["九部"], "clarify_required", "clarify_required"),
        ([], "enum_unavailable", "blocked"),
    ])
    def test_sample_metadata(self, values, state, status):
        calls = []

        def enum_fn(table_id, field_name, limit):
            calls.append((table_id, field_name, limit))
            return values

        contract = tv.build_model_tolvane(counting_sample_adapter(), self.QUERY, enum_fn=enum_fn)
        assert calls == [(9002, "dept_name", 500)]
        assert (contract["status"], contract["model_view"]["component_filter_state"]) == (status, state)
        if state == "resolved":
            assert contract["execution_ref"]["query_template"]["filters"][-1]["value"] == "项目9部"
            assert "plan_integrity" in contract
        else:
            assert "plan_integrity" not in contract

    def test_enum_failure_on_sample_metadata(self):
        def enum_fn(table_id, field_name, limit):
            raise RuntimeError("component table has no dept_name")

        contract = tv.build_model_tolvane(counting_sample_adapter(), self.QUERY, enum_fn=enum_fn)
        assert contract["model_view"]["component_filter_state"] == "enum_failed"
        assert "RuntimeError: component table has no dept_name" in contract["model_view"]["clarification_messages_zh"][-1]

    def test_dataset_without_department_component(self):
        calls = []
        contract = tv.build_model_tolvane(counting_sample_adapter(), "价格监控里九部本月的售价",
                                          enum_fn=lambda *a, **k: calls.append(a) or ["九部"])
        assert not calls and "component_filter_state" not in contract["model_view"]


def test_values_formatted_into_messages(monkeypatch):
    monkeypatch.setattr(tv, "_extract_requested_department_value", lambda query: 9)
    monkeypatch.setattr(tv, "_normalize_department_value", lambda value: str(value))
    monkeypatch.setattr(tv, "_auto_enum_component_values", lambda *args: [9])
    contract = planned_contract()
    tv._resolve_department_filter(contract, QUERY, None, auto_enum=True)
    assert contract["model_view"]["component_filter_disclosures_zh"] == ["部门按当前账号授权枚举完整等值匹配为“9”。"]
    assert contract["execution_ref"]["resolved_component_filters"][0]["requested_value"] == 9


class _Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class _NamelessMeta(type):
    @property
    def __name__(cls):
        raise RuntimeError("no name")


class _Nameless(Exception, metaclass=_NamelessMeta):
    pass


class _NamelessUnprintable(_Unprintable, metaclass=_NamelessMeta):
    pass


class TestUnprintableEnumError:
    @pytest.mark.parametrize("error, summary", [
        (_Unprintable("x"), "_Unprintable: <unprintable>"),
        (_Nameless("字段不存在"), "_Nameless: 字段不存在"),
        (_NamelessUnprintable(), "_NamelessUnprintable: <unprintable>"),
    ], ids=["text", "class-name", "both"])
    def test_summary_falls_back(self, error, summary):
        errors = []
        assert tv._auto_enum_component_values(Enum(error=error), 1, "dept_name", errors) == []
        assert errors == [summary]
        contract = planned_contract()
        tv._resolve_department_filter(contract, QUERY, Enum(error=error), auto_enum=True)
        assert contract["status"] == "blocked"
        assert contract["model_view"]["component_filter_state"] == "enum_failed"
        assert "（" + summary + "）" in contract["model_view"]["clarification_messages_zh"][-1]

    def test_interrupt_from_the_text_still_passes(self):
        class Interrupting(Exception):
            def __str__(self):
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            tv._auto_enum_component_values(Enum(error=Interrupting()), 1, "dept_name", [])
