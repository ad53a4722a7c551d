"""Module core: names and their order, constants, text helpers, intent rules
and the entry points' argument rules."""

from __future__ import annotations

import decimal
import json
import pathlib
import subprocess
import sys
import textwrap
import unicodedata

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from core_sample import CountingAdapter, counting_sample_adapter, sample_rules
from tarvok.query.services.planner import tolvane as tv

EXPECTED_NAMES = [
    "json", "re", "unicodedata", "files", "Any", "Iterable", "Sequence",
    "planner", "dataset_guidance", "plan_integrity", "time_scope", "schema", "MetadataAdapter",
    "INTERNAL_CONTRACT", "MODEL_CONTRACT", "MAX_OUTPUT_BYTES", "_load_rules_resource",
    "CLARIFICATION_MESSAGES", "DISCLOSURE_MESSAGES", "FORBIDDEN_OUTPUT_MESSAGES",
    "METADATA_UPGRADE_COMMAND", "PLATFORM_MEMBER_LABELS", "CANDIDATE_REASON_LABELS",
    "MAX_RECOMMENDED_FIELDS", "MAX_CANDIDATE_CARDS", "MAX_FILTER_COMPONENTS", "FILTER_VALUE_MATCH_POLICY",
    "_DEPARTMENT_NUMBER_RE", "_DEPARTMENT_LABEL_RE", "_DEPARTMENT_ANALYSIS_RE", "_CHINESE_DIGITS",
    "CHART_REFERENCE_PATTERN", "STANDARD_UUID_PATTERN", "_deduplicate", "_normalize", "_normalize_enum",
    "_normalize_department_value", "_extract_requested_department_value",
    "_extract_chart_uuids", "_chart_action", "_build_chart_query_contract",
    "_resolve_platform_enum", "_platform_scope", "_platform_component_lookup",
    "_ensure_ready_adapter", "_REFRESH_RECOVERY", "_refresh_contract", "_next_action", "build_tolvane",
    "_requested_fields", "_ambiguous_natural_field_labels", "_longest_unique_labels", "_selected_fields",
    "_field_names", "_execution_fields", "_status", "_platform_filter_state", "_answer_contract",
    "_platform_scope_disclosures", "_reason_zh", "_candidate_cards_zh", "_bigrams", "_field_suggestions",
    "_build_query_template", "_platform_enum_command", "_filter_components", "_FILTER_OPERATOR_ZH",
    "_default_filters_ref", "_default_filters_zh", "build_model_contract",
    "build_model_tolvane", "_auto_enum_platform_values", "_auto_enum_component_values",
    "_resolve_department_filter",
]


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60)


class TestModuleNames:
    def test_names_bound_in_definition_order(self):
        names = [name for name in vars(tv) if not name.startswith("__")]
        assert [name for name in names if name in EXPECTED_NAMES] == EXPECTED_NAMES

    def test_constants(self):
        assert tv.INTERNAL_CONTRACT == "tolvane_contract_v1"
        assert tv.MODEL_CONTRACT == "tolvane_model_contract_v2"
        assert tv.MAX_OUTPUT_BYTES == 24000 and type(tv.MAX_OUTPUT_BYTES) is int
        assert tv.METADATA_UPGRADE_COMMAND == "tarvok skills upgrade kelm-dataset-query"

    def test_siblings_are_the_package_modules(self):
        import tarvok.query.services.planner.planner as planner_module
        import tarvok.query.services.planner.typed_schema_linking as schema_module
        from tarvok.query.services.planner.metadata_adapter import MetadataAdapter

        assert tv.planner is planner_module
        assert tv.schema is schema_module
        assert tv.MetadataAdapter is MetadataAdapter
        assert tv.json is json

    def test_refresh_table_holds_the_upgrade_command(self):
        assert list(tv._REFRESH_RECOVERY) == ["refresh_in_progress", "refresh_failed"]
        assert tv._REFRESH_RECOVERY["refresh_failed"][1] == tv.METADATA_UPGRADE_COMMAND

    def test_import_reads_default_top_n_and_no_file(self):
        result = run_python("""
            import importlib.resources, json
            import tarvok.query.services.planner.planner as planner
            planner.MAX_CANDIDATES = 7.9
            calls = []
            real_files = importlib.resources.files
            importlib.resources.files = lambda *a: calls.append(a) or real_files(*a)
            from tarvok.query.services.planner import tolvane as tv
            at_import = list(calls)
            seen = []
            planner.MAX_CANDIDATES = 2
            def plan_query(query, cards, rules, top_n, **kw):
                seen.append((type(top_n).__name__, top_n))
                return {"planner_status": "clarify_required"}
            planner.plan_query = plan_query
            from tarvok.query.services.planner.metadata_adapter import MetadataAdapter
            adapter = MetadataAdapter({"datasets": [{"dataset_alias": "a"}], "fields": [{"dataset_alias": "a"}]})
            tv.build_tolvane(adapter, "x")
            print(json.dumps([at_import, seen]))
        """)
        assert result.returncode == 0, result.stderr
        files_calls, seen = json.loads(result.stdout)
        assert files_calls == []  # import located no resource
        assert seen == [["int", 7]]

    def test_missing_sibling_fails_the_import(self):
        result = run_python("""
            import sys
            sys.modules["tarvok.query.services.planner.time_scope"] = None
            try:
                from tarvok.query.services.planner import tolvane
            except ImportError:
                print("import-error")
        """)
        assert result.stdout.strip() == "import-error", result.stderr


class TestNormalize:
    @pytest.mark.parametrize("value, expected", [
        (None, ""),
        (12, ""),
        (["a"], ""),
        ({"a": 1}, ""),
        ("\uff21\uff4d\uff41\uff5a\uff4f\uff4e", "amazon"),          # full-width letters
        (" \uff21\uff4d\uff41\uff5a\uff4f\uff4e ", "amazon"),
        ("Straße", "strasse"),                                         # full case folding
        ("\u3000销售额\u3000", "销售额"),                                # ideographic spaces trimmed
        ("\t广告 销售额\n", "广告 销售额"),                               # inner space stays
        ("ACOS", "acos"),
        ("\u2460", "1"),                                               # NFKC compatibility form
    ])
    def test_cases(self, value, expected):
        assert tv._normalize(value) == expected

    def test_string_subclass_counts_as_text(self):
        class Text(str):
            pass

        assert tv._normalize(Text(" AB ")) == "ab"


class TestNormalizeEnum:
    @pytest.mark.parametrize("value", [
        "Amazon SC", "amazonsc", "AMAZON  SC", "\uff21\uff4d\uff41\uff5a\uff4f\uff4e\u3000\uff33\uff23",
        "amazon\tsc\n", "\u00a0Amazon\u2003SC ",
    ])
    def test_same_key(self, value):
        assert tv._normalize_enum(value) == "amazonsc"

    def test_sharp_s(self):
        assert tv._normalize_enum("Groß Handel") == "grosshandel"

    @pytest.mark.parametrize("value", [None, 3, b"amazon", ["amazon"]])
    def test_non_string_rejected(self, value):
        with pytest.raises(TypeError):
            tv._normalize_enum(value)

    def test_string_subclass_rejected(self):
        class Text(str):
            pass

        with pytest.raises(TypeError):
            tv._normalize_enum(Text("amazon"))


class TestDeduplicate:
    @pytest.mark.parametrize("values, expected", [
        (["b", "", None, "a", "b", "a"], ["b", "a"]),
        ([], []),
        (["A", "a", " a"], ["A", "a", " a"]),
        ([0, False, 1, True, 2], [1, 2]),          # host equality: True == 1
        ((x for x in ["x", "y", "x"]), ["x", "y"]),
    ])
    def test_cases(self, values, expected):
        assert tv._deduplicate(values) == expected

    def test_generator_consumed_once(self):
        produced = []

        def gen():
            for item in ["a", "b", "a"]:
                produced.append(item)
                yield item

        assert tv._deduplicate(gen()) == ["a", "b"]
        assert produced == ["a", "b", "a"]

    def test_items_not_copied(self):
        first = ("k",)
        assert tv._deduplicate([first])[0] is first

    @pytest.mark.parametrize("values", [5, [["unhashable"]], [{"a": 1}]])
    def test_type_errors(self, values):
        with pytest.raises(TypeError):
            tv._deduplicate(values)


class TestRulesResource:
    def test_loads_a_new_dict_each_time(self):
        first, second = tv._load_rules_resource(), tv._load_rules_resource()
        assert first == sample_rules()
        assert first is not second
        assert set(first["platform_scope"]) >= {"members", "filter_values"}

    @pytest.mark.parametrize("text, error", [
        ("[1, 2]", TypeError),
        ('"rules"', TypeError),
        ("{not json", json.JSONDecodeError),
    ])
    def test_bad_documents(self, monkeypatch, tmp_path, text, error):
        (tmp_path / "intent_rules.json").write_text(text, encoding="utf-8")
        monkeypatch.setattr(tv, "files", lambda package: tmp_path)
        with pytest.raises(error):
            tv._load_rules_resource()

    def test_null_document_is_returned_as_none(self, monkeypatch, tmp_path):
        (tmp_path / "intent_rules.json").write_text("null", encoding="utf-8")
        monkeypatch.setattr(tv, "files", lambda package: tmp_path)
        assert tv._load_rules_resource() is None

    def test_resource_package_located_by_name(self, monkeypatch, tmp_path):
        (tmp_path / "intent_rules.json").write_text('{"k": "值"}', encoding="utf-8")
        asked = []
        monkeypatch.setattr(tv, "files", lambda package: asked.append(package) or tmp_path)
        monkeypatch.chdir(tmp_path.parent)
        assert tv._load_rules_resource() == {"k": "值"}
        assert asked == ["tarvok.query.services.planner.resources"]

    def test_each_plan_without_rules_reads_the_resource(self, monkeypatch):
        reads = []
        real_files = tv.files
        monkeypatch.setattr(tv, "files", lambda package: reads.append(package) or real_files(package))
        adapter = counting_sample_adapter()
        tv.build_tolvane(adapter, "本月销售额")
        tv.build_tolvane(adapter, "本月销售额")
        assert len(reads) == 2
        tv.build_tolvane(adapter, "本月销售额", rules=sample_rules())
        assert len(reads) == 2

    def test_list_resource_fails_the_plan(self, monkeypatch, tmp_path):
        (tmp_path / "intent_rules.json").write_text("[]", encoding="utf-8")
        monkeypatch.setattr(tv, "files", lambda package: tmp_path)
        with pytest.raises(TypeError):
            tv.build_tolvane(counting_sample_adapter(), "本月销售额")


ADAPTER = object()


class _Text(str):
    pass


class _Rules(dict):
    pass


ENTRY_POINTS = [tv.build_tolvane, tv.build_model_tolvane]


class TestEntryArguments:
    @pytest.mark.parametrize("entry", ENTRY_POINTS, ids=lambda f: f.__name__)
    @pytest.mark.parametrize("args, kwargs", [
        ((ADAPTER, "x"), {"query": "q"}),
        ((), {"query": "q"}),
        ((ADAPTER,), {}),
        ((ADAPTER, "q", (), None, "fifth"), {}),
        ((ADAPTER, "q"), {"unknown": 1}),
        ((ADAPTER, "q"), {"rules": []}),
        ((ADAPTER, "q"), {"rules": _Rules()}),
        ((ADAPTER, "q"), {"top_n": "3"}),
        ((ADAPTER, "q"), {"top_n": None}),
        ((ADAPTER, "q"), {"top_n": object()}),
        ((ADAPTER, "q"), {"top_n": 1 + 2j}),
    ], ids=["query-twice", "no-adapter", "no-query", "fifth-positional", "unknown-keyword", "rules-list",
            "rules-subclass", "top_n-text", "top_n-none", "top_n-object", "top_n-complex"])
    def test_rejected_before_any_work(self, entry, args, kwargs):
        adapter = CountingAdapter([{"dataset_alias": "a"}], [{"dataset_alias": "a"}])
        refreshed = []
        call_args = tuple(adapter if arg is ADAPTER else arg for arg in args)
        with pytest.raises(TypeError):
            entry(*call_args, refresh_fn=lambda: refreshed.append(1), **kwargs)
        assert not adapter.touched() and not refreshed

    @pytest.mark.parametrize("entry", ENTRY_POINTS, ids=lambda f: f.__name__)
    @pytest.mark.parametrize("query", [_Text("本月销售额"), b"query", None, 5])
    def test_query_must_be_exactly_str(self, entry, query):
        adapter = CountingAdapter([{"dataset_alias": "a"}], [{"dataset_alias": "a"}])
        with pytest.raises(TypeError):
            entry(adapter, query)
        assert not adapter.touched()

    @pytest.mark.parametrize("entry", ENTRY_POINTS, ids=lambda f: f.__name__)
    @pytest.mark.parametrize("top_n, expected", [
        (2.9, 2), (True, 1), (3, 3), (decimal.Decimal("4.7"), 4), (-1.5, -1),
    ])
    def test_top_n_converted(self, monkeypatch, entry, top_n, expected):
        seen = []
        real = tv.planner.plan_query

        def spy(query, cards, rules, n, **kw):
            seen.append(n)
            return real(query, cards, rules, n, **kw)

        monkeypatch.setattr(tv.planner, "plan_query", spy)
        monkeypatch.setattr(tv, "build_model_contract", lambda internal, **kw: {"status": "blocked"},
                            raising=False)
        entry(counting_sample_adapter(), "本月广告花费", top_n=top_n)
        assert seen and all(type(n) is int and n == expected for n in seen)

    def test_default_top_n_is_the_planner_limit(self, monkeypatch):
        seen = []
        monkeypatch.setattr(tv.planner, "plan_query",
                            lambda q, c, r, n, **kw: seen.append(n) or {"planner_status": "clarify_required"})
        tv.build_tolvane(counting_sample_adapter(), "x")
        assert seen == [tv.planner.MAX_CANDIDATES]

    def test_requested_fields_default_is_the_empty_tuple(self, monkeypatch):
        seen = []
        real = tv.dataset_guidance.build_guidance

        def spy(adapter, alias, **kw):
            if "output_mode" not in kw:
                seen.append(kw["requested_fields"])
            return real(adapter, alias, **kw)

        monkeypatch.setattr(tv.dataset_guidance, "build_guidance", spy)
        tv.build_tolvane(counting_sample_adapter(), "销售日报的销售额")
        assert seen == [()]
        assert type(seen[0]) is tuple

    def test_requested_fields_passed_unchanged(self, monkeypatch):
        seen = []
        real = tv.dataset_guidance.build_guidance
        monkeypatch.setattr(tv.dataset_guidance, "build_guidance",
                            lambda adapter, alias, **kw: seen.append(kw.get("requested_fields"))
                            or real(adapter, alias, **kw))
        fields = ["sales_amount"]
        tv.build_tolvane(counting_sample_adapter(), "销售日报", fields)
        assert seen[0] is fields

    @pytest.mark.parametrize("entry", ENTRY_POINTS, ids=lambda f: f.__name__)
    def test_keyword_only_parameters(self, entry):
        adapter = counting_sample_adapter()
        with pytest.raises(TypeError):
            entry(adapter, "q", (), None, {})  # rules cannot be passed by position


class TestHostSemantics:
    """The helpers agree with the interpreter's own operations on any text."""

    @settings(max_examples=150, deadline=None)
    @given(st.text())
    def test_normalize_helpers(self, text):
        folded = unicodedata.normalize("NFKC", text).casefold()
        assert tv._normalize(text) == folded.strip()
        assert tv._normalize_enum(text) == "".join(folded.split())

    @settings(max_examples=100, deadline=None)
    @given(st.lists(st.one_of(st.none(), st.integers(-2, 2), st.text(max_size=2), st.booleans())))
    def test_deduplicate(self, values):
        expected, seen = [], set()
        for value in values:
            if value and value not in seen:
                seen.add(value)
                expected.append(value)
        assert tv._deduplicate(values) == expected

    def test_entry_points_by_keyword(self):
        plan = tv.build_tolvane(adapter=counting_sample_adapter(), query="销售日报", requested_fields=(),
                                authorized_platform_values=None, rules=None, top_n=3, refresh_fn=None)
        assert plan["next_action"]
