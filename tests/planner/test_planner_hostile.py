"""The planner against a hostile caller: whatever Python code does, the
outcome is a result or an ordinary Python exception.

Each case runs in a fresh process with a time limit, so a crash or a hang
fails the case instead of the run. A case states what it expects: "result",
"exception" or "either" (only the absence of a crash or hang is checked).
"""

import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "examples" / "data" / "planner_metadata.json"

PRELUDE = f"""
import functools, gc, importlib, inspect, json, random, sys
from tarvok.query.services.planner import tolvane as tv

SAMPLE = {str(SAMPLE)!r}

def adapter():
    with open(SAMPLE, encoding="utf-8") as f:
        return tv.MetadataAdapter(json.load(f))

class FlakyStr(str):
    # A str whose hash changes on every call and that equals nothing.
    def __hash__(self):
        return random.getrandbits(60)
    def __eq__(self, other):
        return False

class Shows:
    # An object whose str() is a FlakyStr.
    def __init__(self, text):
        self.text = text
    def __str__(self):
        return FlakyStr(self.text)

class Boom(Exception):
    pass

def boom(*args, **kwargs):
    raise Boom("boom")

class Raising:
    __str__ = __eq__ = __hash__ = __bool__ = __iter__ = __len__ = __lt__ = boom
"""

HARNESS = """
try:
    exec(compile(CASE, "<case>", "exec"), {"__name__": "case", **globals()})
except Exception as exc:
    print("outcome: exception", type(exc).__name__, str(exc)[:200])
else:
    print("outcome: result")
"""

CASES = [
    # Rows and values whose own operations raise or misbehave.
    ("summaries_alias_with_unstable_hash", "result", """
        class A(tv.MetadataAdapter):
            late = False
            def fields_rows(self):
                rows = super().fields_rows()
                if not A.late:
                    return rows
                odd = {"dataset_alias": Shows("ds_odd"), "field_type": "dimension", "verbose_name": "v"}
                return rows + [odd, dict(odd), dict(odd)]
        real = tv.build_tolvane
        def plan(*args, **kwargs):
            result = real(*args, **kwargs)
            A.late = True
            return result
        tv.build_tolvane = plan
        with open(SAMPLE, encoding="utf-8") as f:
            tv.build_model_tolvane(A(json.load(f)), "利润分析 毛利")
    """),
    ("field_row_str_raises", "exception", """
        class A(tv.MetadataAdapter):
            def datasets_rows(self):
                return super().datasets_rows() + [{"dataset_alias": Raising(), "description": "x"}]
        with open(SAMPLE, encoding="utf-8") as f:
            tv.build_model_tolvane(A(json.load(f)), "利润分析 毛利")
    """),
    ("deduplicate_items_raise", "exception", "tv._deduplicate([1, Raising()])"),
    ("deduplicate_eq_clears_the_list", "result", """
        values = []
        class Clears:
            def __hash__(self):
                return 1
            def __eq__(self, other):
                values.clear()
                return False
        values.extend([Clears(), Clears(), Clears(), "a"])
        tv._deduplicate(values)
    """),
    ("deduplicate_iter_raises", "exception", "tv._deduplicate(Raising())"),
    ("normalize_subclass_casefold_odd", "either", """
        class S(str):
            def casefold(self):
                return 42
        tv._normalize(S("x"))
        tv._bigrams("abc")
    """),
    ("enum_values_str_clears_the_result", "result", """
        values = []
        class Clears:
            def __str__(self):
                values.clear()
                return "Amazon SC"
        values.extend([Clears(), Clears(), "Amazon VC"])
        tv._auto_enum_platform_values(lambda table, field, limit: values, "t1")
    """),
    ("enum_values_iter_raises", "either",
     "tv._auto_enum_platform_values(lambda table, field, limit: Raising(), 't1')"),
    ("enum_error_str_raises", "result", """
        class Odd(Exception):
            def __str__(self):
                raise Boom("no text")
        def enum_fn(table, field, limit):
            raise Odd()
        errors = []
        assert tv._auto_enum_component_values(enum_fn, "t1", "dept_name", errors) == []
        assert errors == ["Odd: <unprintable>"], errors
    """),
    ("enum_error_class_name_raises", "result", """
        class Meta(type):
            @property
            def __name__(cls):
                raise Boom("no name")
        class Odd(Exception, metaclass=Meta):
            pass
        def enum_fn(table, field, limit):
            raise Odd("x")
        errors = []
        tv._auto_enum_component_values(enum_fn, "t1", "dept_name", errors)
        assert errors == ["Odd: x"], errors
    """),
    ("department_errors_changed_after_the_enumeration", "either", """
        kept = []
        def enumerate_(enum_fn, table, field, errors):
            errors.append("E: x")
            kept.append(errors)
            return []
        tv._auto_enum_component_values = enumerate_
        class View(dict):
            def __setitem__(self, key, value):
                for errors in kept:
                    errors.clear()
                super().__setitem__(key, value)
        contract = {"status": "planned", "model_view": View(clarification_messages_zh=[]),
                    "execution_ref": {"filter_components": [{"field_name": "dept_name",
                                                             "component_table_id": "t"}],
                                      "query_template": {}}}
        tv._resolve_department_filter(contract, "查询九部的销售额", None, auto_enum=True)
    """),
    ("query_template_date_row_clears_its_list", "result", """
        date_fields = []
        class Row(dict):
            def __getitem__(self, key):
                date_fields.clear()
                return "d"
        date_fields.append(Row())
        tv._build_query_template(7, [], [], date_fields, {"start": "2026-01-01", "end": "2026-01-31"})
    """),
    ("enum_command_subclass_lies_about_itself", "result", """
        class Id(str):
            def __len__(self):
                return 10 ** 6
            def replace(self, *args):
                return self
            def __getitem__(self, index):
                raise Boom("no")
        command = tv._platform_enum_command(Id("x' ; id ; echo '"))
        assert "'x'\\\\'' ; id ; echo '\\\\'''" in command, command
    """),
    ("bigrams_of_a_replaced_normalize", "either", """
        tv._normalize = lambda value: [1, 2, 3]
        tv._bigrams("abc")
    """),
    ("suggestions_labels_grow_between_names", "result", """
        rounds = []
        def dedupe(values):
            rounds.append(1)
            def labels():
                for i in range(10 * len(rounds)):
                    yield "标签%d" % i
                rounds.append(1)
            return labels()
        class Replay:
            def __init__(self):
                self.made = 0
            def __iter__(self):
                self.made += 1
                return iter(["标签%d" % i for i in range(5 * self.made)])
        tv._deduplicate = lambda values: Replay()
        tv._field_suggestions(["标签1", "标签2", "标签3"], {"dimensions": [], "metrics": []})
    """),
    ("suggestions_labels_compare_at_random", "either", """
        class Label(str):
            def __lt__(self, other):
                return random.random() < 0.5
            __gt__ = __lt__
        class Shown:
            def __init__(self, value):
                self.value = value
            def __str__(self):
                return self.value
        tv._bigrams = lambda text: {"销售", "售额"}
        labels = {"dimensions": [{"verbose_name": Shown(Label("销售额%d" % i))} for i in range(300)],
                  "metrics": []}
        tv._field_suggestions(["销售额"], labels)
    """),
    ("ambiguous_labels_with_unstable_hash", "result", """
        tv._normalize = lambda value: FlakyStr(value) if isinstance(value, str) else ""
        guidance = {"field_guidance": {"dimensions": [
            {"field_name": "a", "verbose_name": "销售额"}, {"field_name": "b", "verbose_name": "销售额"},
            {"field_name": "c", "verbose_name": "销售额", "selection_source": "semantic_alias"}],
            "metrics": []}}
        tv._ambiguous_natural_field_labels(guidance, "销售额")
    """),
    ("requested_fields_offset_is_no_int", "result", """
        # The offset a replaced _normalize's text gives goes through the
        # host's index protocol: its own error reaches the caller.
        class IndexRaises:
            def __index__(self):
                raise Boom("no index")
        class Text:
            def __len__(self):
                return 5
            def __contains__(self, label):
                return True
            def find(self, label):
                return IndexRaises()
        tv._normalize = lambda value: Text() if value == "请求" else value
        guidance = {"field_guidance": {"dimensions": [{"field_name": "a", "verbose_name": "站点"}]}}
        try:
            tv._requested_fields(guidance, "dimensions", "请求")
        except Boom:
            pass
        else:
            raise AssertionError("no error")
    """),
    ("longest_labels_hash_raises", "exception", """
        class S(str):
            def __hash__(self):
                raise Boom("no hash")
        tv._normalize = lambda value: S(value)
        tv._longest_unique_labels([{"verbose_name": "a"}, {"verbose_name": "b"}])
    """),
    ("platform_slots_hash_clears_the_slots", "either", """
        slots = []
        class Slot:
            def __hash__(self):
                slots.clear()
                return 1
        slots.extend([Slot(), Slot(), "amazon"])
        with open(tv.__file__.rsplit("/", 1)[0] + "/resources/intent_rules.json", encoding="utf-8") as f:
            rules = json.load(f)
        tv._platform_scope({"slots": {"platform": slots}}, rules, ["Amazon SC"])
    """),
    ("platform_values_strip_odd", "either", """
        class V(str):
            def strip(self):
                return V("")
        with open(tv.__file__.rsplit("/", 1)[0] + "/resources/intent_rules.json", encoding="utf-8") as f:
            rules = json.load(f)
        tv._resolve_platform_enum(["amazon_sc"], [V("Amazon SC")], rules)
    """),
    ("reason_str_raises", "exception", "tv._reason_zh([Raising()])"),
    ("default_filter_values_str_raise", "exception",
     "tv._default_filters_zh([{'label_zh': 'x', 'operator': 'equals', 'values': [Raising()]}])"),
    ("chart_uuids_length_lies", "exception", """
        class Lies:
            def __len__(self):
                return 1
            def __getitem__(self, index):
                raise IndexError(index)
        tv._build_chart_query_contract("图表 abcdefgh", Lies())
    """),
    ("chart_query_subclass", "exception", "tv._chart_action(type('S', (str,), {})('图表'))"),
    ("requested_fields_source_eq_clears_entries", "either", """
        entries = []
        class Source(str):
            def __eq__(self, other):
                entries.clear()
                return False
            __hash__ = str.__hash__
        entries.extend([{"verbose_name": "x", "selection_source": Source("a")} for _ in range(5)])
        tv._requested_fields({"field_guidance": {"dimensions": entries}}, "dimensions", "y")
    """),
    # Cyclic data.
    ("cyclic_contract_output", "exception", """
        def project(internal, **kwargs):
            record = {"status": "blocked"}
            record["self"] = record
            return record
        tv.build_model_contract = project
        tv.build_model_tolvane(adapter(), "利润分析 毛利")
    """),
    ("cyclic_plan_records", "either", """
        selection = {"planner_status": "candidate_ready", "dataset_candidates": []}
        selection["missing_information"] = [selection]
        plan = {"data_state": "ready", "selection": selection, "selected_dataset_guidance": {},
                "requested_platform_scope": {}, "next_action": "construct_query"}
        plan["selected_dataset_guidance"]["dataset"] = plan
        tv.build_model_contract(plan, "")
    """),
    # Re-import: both imports work, each reading its own module.
    ("reimport_keeps_each_module_whole", "result", """
        import tarvok.query.services.planner as package
        first = tv
        kept = first._refresh_contract
        del sys.modules[first.__name__]
        delattr(package, "tolvane")
        second = importlib.import_module(first.__name__)
        assert second is not first
        second.INTERNAL_CONTRACT = "second"
        assert first._refresh_contract("x")["contract"] == "tolvane_contract_v1"
        assert second._refresh_contract("x")["contract"] == "second"
        assert second.build_model_tolvane(adapter(), "利润分析 毛利")["contract"] == "tolvane_model_contract_v2"
        del first, second
        del sys.modules[tv.__name__]
        delattr(package, "tolvane")
        globals().pop("tv")
        gc.collect()
        assert kept("x")["contract"] == "tolvane_contract_v1"
        assert kept.__qualname__ == "_refresh_contract" and kept.__module__ == package.__name__ + ".tolvane"
    """),
    # Introspection of every public callable, before and after a re-import.
    ("introspection_of_every_function", "result", """
        def look(module):
            for name in dir(module):
                f = getattr(module, name)
                if type(f).__module__ != "nanobind" and type(f).__name__ != "nb_func":
                    continue
                (f.__qualname__, f.__name__, f.__doc__, f.__module__, repr(f))
                try:
                    inspect.signature(f)
                except (TypeError, ValueError):
                    pass
                functools.wraps(f)(lambda: 0)()
        functions = [getattr(tv, n) for n in dir(tv) if type(getattr(tv, n)).__name__ == "nb_func"]
        assert len(functions) > 30, len(functions)
        look(tv)
        import tarvok.query.services.planner as package
        del sys.modules[tv.__name__]
        delattr(package, "tolvane")
        look(importlib.import_module(tv.__name__))
        globals().pop("tv")
        gc.collect()
        for f in functions:
            functools.wraps(f)(lambda: 0)
            f.__qualname__
    """),
]


def run_case(code: str) -> subprocess.CompletedProcess:
    script = PRELUDE + "\nCASE = " + repr(textwrap.dedent(code)) + "\n" + HARNESS
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=ROOT)


@pytest.mark.parametrize("expected, code", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_caller_gets_a_result_or_an_exception(expected, code):
    done = run_case(code)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    outcome = done.stdout.strip().splitlines()[-1]
    assert outcome.startswith("outcome: "), done.stdout
    if expected != "either":
        assert outcome.split()[1] == expected, outcome
