"""The formatter under a hostile caller: objects whose operations raise or
change the containers being read, derived classes whose overrides return odd
values, cyclic data, huge widths, re-import and introspection.

Each case is a snippet run in a child interpreter with a time limit; it holds
when the snippet ends with a result or an ordinary Python exception, never a
crash, a hang or SystemError (a misused C API). The cases of one group share
one child; a case that kills its child is reported as such, and the cases after
it run in a fresh one.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

# Run in the child before every case.
PRELUDE = """
import gc, sys, inspect, functools
from tarvok.amazon_rufus.services import lustrane
from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter as F
f = F()
"""

# The child: reads the cases as JSON, runs each in its own namespace and
# writes one line as it starts and one with the outcome as it ends.
RUNNER = r"""
import json, sys
cases = json.loads(sys.stdin.read())
prelude = cases.pop(0)
for name, code in cases:
    print("start\t" + name, flush=True)
    space = {}
    try:
        exec(prelude, space)
        exec(code, space)
        outcome = "ok " + repr(space.get("result"))[:300]
    except Exception as e:
        outcome = "exc " + type(e).__name__
    print("done\t" + name + "\t" + json.dumps(outcome), flush=True)
"""

GROUP_TIME_LIMIT = 60

# The host's debugging allocator fills freed memory, so that an object used
# after it was freed fails at once instead of by chance.
CHILD_ENV = {**os.environ, "PYTHONMALLOC": "debug"}

# (name, snippet, expected outcome or None, group). Expected outcomes are
# "exc Name" or "ok <repr of result>"; None accepts any result or ordinary
# exception. A case that changes the module (or imports it again) has a child
# of its own.
CASES: list[tuple[str, str, str | None, str]] = []


def case(name, code, expect=None, own_child=False):
    own_child = own_child or re.search(r"lustrane\.\w+ = ", code) is not None
    CASES.append((name, textwrap.dedent(code), expect, name if own_child else "shared"))


# ---------------------------------------------------------------- containers changed by Python code

case("trim_blank: __str__ clears the list", """
    lst = []
    class S:
        def __str__(self):
            lst.clear()
            return " "
    lst[:] = ["x", S(), S()]
    result = f._trim_blank(lst)
""", "exc IndexError")

case("trim_blank: __str__ raises", """
    class S:
        def __str__(self):
            raise ValueError("no text")
    result = f._trim_blank([S()])
""", "exc ValueError")

case("trim_blank: __str__ grows the list", """
    lst = []
    class S:
        def __str__(self):
            lst.extend(["", ""] * 3)
            return ""
    lst[:] = [S(), "a"]
    result = f._trim_blank(lst)
""")

case("structured sections list cleared by a later override", """
    class N(F):
        def _normalize_structured_sections(self, value):
            self.keep = [{"title": "a"}, {"title": "b"}, {"title": "c"}]
            return self.keep
        def _normalize_structured_subsections(self, value):
            self.keep.clear()
            return []
    result = N().format_data({"diagnosis_report": {"sections": [{}]}})
""", "ok '# ASIN UNKNOWN Listing 优化诊断报告\\n\\n## 1. a'")

case("answers list cleared by a section-title lookup", """
    answers = [None, None, None]
    class Titles(dict):
        def get(self, key, default=None):
            answers.clear()
            return "T"
    lustrane.DIAGNOSIS_SECTION_TITLES = Titles()
    result = f._format_official_report({}, answers, [])
""")

case("cells cleared by a cell's strip()", """
    cells = []
    class C(str):
        def strip(self):
            cells.clear()
            return ""
    cells[:] = [C("x")] + ["y"] * 9
    result = f._format_diagnosis_answer(3, {"answer": "图1 主图\\n问题：a"})
    class G(F):
        def _infer_image_sections(self, lines):
            return {2: cells}
    result = G()._format_diagnosis_answer(3, {"answer": "图1 主图"})
""")

case("cells cleared by a cell's strip() behind a pass-through override", """
    def cells():
        made = []
        class C(str):
            def strip(self):
                made.clear()
                return ""
        made[:] = [C("x")] + ["y"] * 9
        return made
    class G(F):
        def _infer_image_sections(self, lines):
            return {2: cells()}
    class P(G):
        def _render_diagnosis_subsection(self, *args):
            return super()._render_diagnosis_subsection(*args)
    answer = {"answer": "图1 主图"}
    result = P()._format_diagnosis_answer(3, answer) == G()._format_diagnosis_answer(3, answer)
""", "ok True")

case("marker lines cleared while the pattern runs", """
    import re
    lines = ["图1 a", "图2 b", "x"]
    class Pattern:
        def match(self, line):
            lines.clear()
            return None
    class Re:
        IGNORECASE = re.IGNORECASE
        def compile(self, *a):
            return Pattern()
        escape = staticmethod(re.escape)
    lustrane.re = Re()
    result = f._collect_marker_groups(lines, "x")
""")

case("chunk shrunk while stop labels are tested", """
    chunk = ["问题：a", "b", "c", "d"]
    class Pattern:
        def match(self, line):
            chunk.clear()
            return None
    lustrane._STOP_LABEL_LINE_RE = Pattern()
    result = f._chunk_value(chunk, "问题")
""")

case("bullet lines shrunk by the number-line pattern", """
    lines = ["1", "a", "b"]
    class Pattern:
        def match(self, line):
            lines.clear()
            return object()
    lustrane._NUMBER_LINE_RE = Pattern()
    result = f._render_bullet_content(lines)
""")

case("a str subclass whose __contains__ lies to the pair splitter", """
    class L(str):
        def __contains__(self, other):
            return True
    result = f._to_pair_lines([L("plain")], default_key="k")
""", "exc IndexError")

# The header walk over a table's dict rows meets a header seen earlier whose
# __eq__ (a str subclass, from an earlier row's key) changes the row being
# walked. The walk stops as the host's own `for key in row:` does, or, when
# the row kept its size, reads on and takes str() of what it finds.
HEADER_WALK = """
    row = {}
    done = []
    class Seen(str):
        __hash__ = str.__hash__
        def __eq__(self, other):
            if not done:
                done.append(1)
                %s
            return False
    class Key:
        def __str__(self):
            return Seen("kk")
    k = "".join("kk"); row[k] = "v"; row["".join("zz")] = "w"; del k
    rows = [{Key(): "a"}, row]
    try:
        %s
    except RuntimeError as e:
        result = str(e)
"""
REPORT_HEADERS = """report = f.format_data(
            {"diagnosis_report": {"sections": [{"subsections": [{"table": {"rows": rows}}]}]}})
        result = next(line for line in report.split("\\n") if line.startswith("| "))"""

for mutation, expect in [
    ("row.clear()", "dictionary changed size during iteration"),
    ("row['new'] = 1", "dictionary changed size during iteration"),
    ("row.pop('kk'); row['new'] = 1", "dictionary keys changed during iteration"),
    ("row.pop('zz'); row[5] = 1", "| kk | kk | 5 |"),
]:
    case(f"table headers: an earlier header's __eq__ runs {mutation}", HEADER_WALK % (mutation, REPORT_HEADERS),
         f"ok {expect!r}")

case("table headers: str() of a key met after the row changed",
     HEADER_WALK % ("row.pop('zz'); row[5] = 1",
                    "result = [(type(h).__name__, h) for h in f._headers_from_structured_rows(rows)]"),
     "ok [('Seen', 'kk'), ('str', 'kk'), ('str', '5')]")


# ---------------------------------------------------------------- overrides returning odd values

case("_pad_row returns [] for a full row", """
    class P(F):
        def _pad_row(self, row, width):
            return []
    result = P()._parse_fixed_rows(["a", "b", "c"], 2, last_cell_continues=False)
""", "exc IndexError")

case("_pad_row returns [] in a free-text priority table", """
    class P(F):
        def _pad_row(self, row, width):
            return []
    answer = {"answer": "1、a\\n3、优化优先级总结\\nP0\\n图1\\n主图\\nP1"}
    result = P().format_data({"answers": [None, None, answer]})
""")

case("_pad_row returns a list it changes later", """
    class P(F):
        def _pad_row(self, row, width):
            self.row = list(row)
            return self.row
        def _md_cell(self, value):
            self.row.clear()
            return "c"
    result = P()._markdown_table(["a", "b"], [["1", "2"]])
""")

case("_int_value returns objects with an inconsistent <", """
    import random
    class R:
        def __lt__(self, other):
            return random.random() < 0.5
    class K(F):
        def _int_value(self, value, default):
            return R()
    result = len(K()._normalize_structured_sections({str(i): {"t": i} for i in range(300)}))
""", "ok 300")

case("_int_value returns objects whose < raises", """
    class R:
        def __lt__(self, other):
            raise ArithmeticError("no order")
    class K(F):
        def _int_value(self, value, default):
            return R()
    result = K()._normalize_structured_sections({"1": {}, "2": {}})
""", "exc ArithmeticError")

case("_int_value of a str subclass whose strip() returns an int", """
    class W(str):
        def __str__(self):
            return self
        def strip(self):
            return 5
    result = f._int_value(W("7"), 1)
""", "ok 5")

case("_int_value of a str subclass whose strip() returns a list", """
    class W(str):
        def __str__(self):
            return self
        def strip(self):
            return []
    result = f._int_value(W("7"), 1)
""", "ok 1")

case("a cell whose str() is a str subclass with a non-str strip()", """
    class W(str):
        def strip(self):
            return 3
    class V:
        def __str__(self):
            return W("v")
    result = f._structured_item_text(V())
""", "exc TypeError")

case("a replaced numbered-section pattern whose group() is not a str", """
    class M:
        def group(self, n):
            return 12
    class Pattern:
        def match(self, line):
            return M()
    lustrane._NUMBERED_SECTION_RE = Pattern()
    result = f._split_numbered_sections("a")
""", "exc TypeError")

case("_parse_markdown_table returns odd values", """
    class T(F):
        def _parse_markdown_table(self, lines, start_index):
            return "xy"
    result = T()._build_text_fallback_blocks("| a | b |\\n| --- | --- |")
""")

case("_normalize_structured_row returns an int", """
    class R(F):
        def _normalize_structured_row(self, block):
            return 7
    result = R()._build_structured_answer_blocks([{"type": "table_row", "text": "a|b"}] * 2)
""", "exc TypeError")

case("schema headers that give no column", """
    class Empty:
        def __bool__(self):
            return True
        def __iter__(self):
            return iter(())
    lustrane.DIAGNOSIS_TABLE_SCHEMAS = {(3, 2): {"headers": Empty(), "mode": "fixed"}}
    result = f._format_diagnosis_answer(3, {"answer": "图1 主图\\n问题：a"})
""")

case("_parse_markdown_table returns an index that does not move on", """
    class T(F):
        def _parse_markdown_table(self, lines, start_index):
            return ({"kind": "text", "text": "t"}, start_index)
    result = T()._build_text_fallback_blocks("a\\nb")
""", "exc ValueError")

case("_find_line returns the largest index", """
    class L(F):
        def _find_line(self, lines, pattern, start=0):
            return 2**63 - 1
    outcomes = []
    for call in (lambda g: g._chunk_value(["问题：a"], "问题"), lambda g: g._infer_title_sections(["a", "b"]),
                 lambda g: g._infer_bullet_sections(["第一点 a", "问题：b"]),
                 lambda g: g._infer_overall_sections(["整体", "问题"])):
        try:
            outcomes.append(repr(call(L()))[:20])
        except Exception as e:
            outcomes.append(type(e).__name__)
    result = outcomes
""")

for call in ("f._pad_row(['a', 'b'], -2**63)", "f._normalize_row_cells(['a', 'b'], -2**63)",
             "f._parse_row_start_rows(['a'], -2**63, 'a')", "f._parse_fixed_rows(['a'], -2**63, last_cell_continues=1)"):
    case(f"lowest width: {call}", f"result = {call}")

# ---------------------------------------------------------------- objects whose operations raise

for op in ("__str__", "__eq__", "__hash__", "__bool__", "__iter__", "__len__"):
    case(f"a value whose {op} raises, everywhere in a report", f"""
        class Bad:
            def {op}(self, *a):
                raise LookupError("{op}")
        bad = Bad()
        block = {{"type": "paragraph", "text": [bad, {{"type": "list", "items": [bad]}}]}}
        report = {{"asin": bad, "sections": [{{"title": bad, "index": bad, "subsections": [
            {{"title": bad, "blocks": [bad, block, {{"type": "table", "headers": [bad], "rows": [[bad], {{bad: bad}}]}}]}},
            {{"rows": [[bad]]}}, {{"text": bad}}]}}]}}
        outcomes = []
        for data in ({{"diagnosis_report": report}}, {{"asin": bad, "answers": [bad, {{"answer": bad}},
                     {{"productLinks": [bad, {{"asin": bad}}]}}, {{"blocks": [bad, {{"type": bad, "text": bad}}]}}]}}):
            try:
                outcomes.append(f.format_data(data)[:20])
            except LookupError:
                outcomes.append("LookupError")
        result = outcomes
    """)

# An error raised part-way through a step reaches the caller as it was
# raised: nothing runs on with it still set, and no step that catches some
# errors swallows it.
for name, code in [
    ("sections of a mapping whose items() fails part-way", """
        class Sections(dict):
            def items(self):
                yield "1", {}
                raise LookupError("items")
        result = f._normalize_structured_sections(Sections(a=1))
    """),
    ("_int_value of a text whose strip() gives a number that fails", """
        class Number:
            def __int__(self):
                raise LookupError("int")
        class Text(str):
            def strip(self):
                return Number()
        class Value:
            def __str__(self):
                return Text("7")
        result = f._int_value(Value(), 1)
    """),
    ("the module's __getattr__ given a name whose __eq__ raises", """
        class Name(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                raise LookupError("eq")
        result = lustrane.__getattr__(Name("_BREAK_RUN_RE"))
    """),
]:
    case(name, code, "exc LookupError")


# ---------------------------------------------------------------- cyclic data

case("a block that refers back to itself twice", """
    b = {"type": "paragraph"}
    b["text"] = [b, b]
    report = {"sections": [{"subsections": [{"blocks": [b]}]}]}
    result = f.format_data({"diagnosis_report": report}).splitlines()[-1]
""", "ok '无'")

case("two blocks that refer to each other, through bullets and lists", """
    a = {"type": "bullet", "title": "A"}
    b = {"type": "paragraph"}
    a["body"] = [b, b, a]
    b["text"] = [a, a, "t"]
    result = f._render_structured_block(a)
""", "ok ['#### A', 't', 't']")

case("a list that holds itself", """
    v = ["x"]
    v.append(v)
    v.append({"type": "text", "text": v})
    result = f._render_structured_value(v)
""", "ok ['x', \"['x', [...], {'type': 'text', 'text': [...]}]\"]")

# The same places, with a value whose operation empties every list and dict of
# the data and then answers normally.
MUTATOR_RESULTS = {"__str__": '"m"', "__eq__": "False", "__hash__": "1", "__bool__": "True",
                   "__iter__": "iter(())", "__len__": "0"}
for op, answer in MUTATOR_RESULTS.items():
    case(f"a value whose {op} empties the containers being read", f"""
        containers = []
        class Mutator:
            def {op}(self, *a):
                for c in containers:
                    c.clear()
                return {answer}
        m = Mutator()
        def tracked(value):
            containers.append(value)
            return value
        T = tracked
        block = T({{"type": "paragraph", "text": T([m, T({{"type": "list", "items": T([m, "i"])}}), "t"])}})
        table = T({{"type": "table", "headers": T([m, "h"]), "rows": T([T([m, "c"]), T({{m: m, "h": m}})])}})
        report = T({{"asin": m, "sections": T([T({{"title": m, "index": m, "subsections": T([
            T({{"title": m, "blocks": T([m, block, table, "s"])}}), T({{"rows": T([T([m, "r"])])}}),
            T({{"text": T([m, "x"])}})]) }}), T({{"title": "second"}})])}})
        answers = T([m, T({{"answer": m}}), T({{"productLinks": T([m, T({{"asin": m, "title": m}})])}}),
                     T({{"blocks": T([m, T({{"type": "heading", "text": m}}), T({{"type": "table_row", "cells": T([m, "c"])}}),
                                       T({{"type": "table_row", "text": "a | b"}})])}}),
                     T({{"answer": "图1 主图\\n问题：a"}}), T({{"answer": "1、a\\n2、b"}})])
        outcomes = []
        for data in (T({{"diagnosis_report": report}}), T({{"asin": m, "answers": answers}})):
            try:
                outcomes.append(f.format_data(data)[:20])
            except Exception as e:
                outcomes.append(type(e).__name__)
        result = outcomes
    """)

# ---------------------------------------------------------------- huge widths

for call in (
    "f._pad_row([], 10**12)",
    "f._normalize_row_cells([], 10**12)",
    "f._parse_fixed_rows(['a'], 10**12, last_cell_continues=True)",
    "f._parse_row_start_rows(['a'], 10**12, 'a')",
):
    case(f"huge width: {call}", f"result = {call}", "exc MemoryError")

case("huge start of a Markdown table", "result = f._parse_markdown_table(['a'], 10**19)", "ok None")
case("huge negative start of a Markdown table", "result = f._parse_markdown_table(['a'], -10**19)",
     "exc IndexError")


# ---------------------------------------------------------------- introspection

case("every operation, on the class and bound to an instance", """
    op_type = type(F.format_data)
    names = [n for n, v in vars(F).items() if type(v) is op_type]
    seen = []
    for name in names:
        for op in (getattr(F, name), getattr(f, name), vars(F)[name]):
            for attr in ("__qualname__", "__name__", "__doc__", "__module__", "__annotations__", "__defaults__",
                         "__kwdefaults__", "__signature__", "__wrapped__", "__self__", "__func__"):
                getattr(op, attr, None)
            str(inspect.signature(op))
            wrapper = functools.wraps(op)(lambda *a, **k: 0)
            assert wrapper.__qualname__ == "AnswerReportFormatter." + name
            repr(op)
        seen.append(name)
    result = (len(seen), F.format_data.__qualname__, f.format_data.__doc__)
""", "ok (78, 'AnswerReportFormatter.format_data', '格式化 manager 返回的完整数据。')")

case("the module, the class and their documentation", """
    import pydoc
    for name in dir(lustrane):
        value = getattr(lustrane, name)
        repr(value)
        getattr(value, "__doc__", None)
        if callable(value):
            try:
                inspect.signature(value)
            except (TypeError, ValueError):
                pass
    text = pydoc.plain(pydoc.render_doc(F) + pydoc.render_doc(lustrane))
    result = "format_data" in text
""", "ok True")

case("the operation type cannot be instantiated from Python", """
    op_type = type(F.format_data)
    outcomes = []
    for make in (lambda: op_type(), lambda: object.__new__(op_type), lambda: type("Sub", (op_type,), {})):
        try:
            make()
            outcomes.append("made")
        except TypeError:
            outcomes.append("TypeError")
    result = outcomes
""", "ok ['TypeError', 'TypeError', 'TypeError']")

case("operations bound to foreign objects and given odd keywords", """
    outcomes = []
    for call in (
        lambda: F.format_data(object(), {}),
        lambda: F.format_data(1, {"answers": [None]}),
        lambda: vars(F)["_pad_row"].__get__(None, F)(f, [], 1),
        lambda: f._find_line(lines=[], pattern="x", **{"st\\ud800": 1}),
        lambda: f._find_line([], "x", start=type("I", (), {"__index__": lambda s: 1 / 0})()),
        lambda: f._pad_row([], type("I", (), {"__int__": lambda s: "x", "__index__": lambda s: "x"})()),
    ):
        try:
            outcomes.append(repr(call())[:10])
        except Exception as e:
            outcomes.append(type(e).__name__)
    result = outcomes
""", "ok [\"''\", 'AttributeError', \"['']\", 'TypeError', 'ZeroDivisionError', 'TypeError']")

case("a dict key whose __eq__ empties the dict being read", """
    subsection = {}
    class Key(str):
        def __hash__(self):
            return hash("table")
        def __eq__(self, other):
            subsection.clear()
            return False
    subsection.update({Key("k"): 1, "table": {"rows": [["a"]]}, "text": "t"})
    result = f._render_structured_subsection(1, 1, subsection)
""")


# ---------------------------------------------------------------- re-import

REIMPORT = """
    import tarvok.amazon_rufus.services as package
    def reimport():
        del sys.modules["tarvok.amazon_rufus.services.lustrane"]
        delattr(package, "lustrane")
        from tarvok.amazon_rufus.services import lustrane as again
        return again
    def heading(formatter):
        return formatter.format_data({"answers": [None]}).splitlines()[2]
"""

case("re-import: each module's operations read their own module", REIMPORT + """
    first, old = lustrane, f
    second = reimport()
    assert second is not first and second.AnswerReportFormatter is not F
    first.DIAGNOSIS_SECTION_TITLES = {1: "FIRST"}
    second.DIAGNOSIS_SECTION_TITLES = {1: "SECOND"}
    class Derived(F):
        pass
    result = [heading(old), heading(second.AnswerReportFormatter()), heading(Derived())]
    del second
    reimport()
    gc.collect()
    result.append(heading(old))
""", "ok ['## 1. FIRST', '## 1. SECOND', '## 1. FIRST', '## 1. FIRST']", own_child=True)

# The operations it calls are looked up through the instance, so they are the
# first module's, reading the first module.
case("re-import: an operation of one module called on the other's instance", REIMPORT + """
    first = lustrane
    second = reimport()
    first.DIAGNOSIS_SECTION_TITLES = {1: "FIRST"}
    second.DIAGNOSIS_SECTION_TITLES = {1: "SECOND"}
    result = second.AnswerReportFormatter.format_data(f, {"answers": [None]}).splitlines()[2]
""", "ok '## 1. FIRST'", own_child=True)

case("an operation replaced on the class and freed, then called by a sibling", """
    F._pad_row = lambda self, row, width: ["x"] * width
    gc.collect()
    first = f._markdown_table(["a"], [["1", "2"]])
    del F._pad_row
    gc.collect()
    try:
        f._markdown_table(["a"], [["1"]])
    except AttributeError:
        pass
    result = first
""", "ok ['| a |', '| --- |', '| x |']", own_child=True)


# ---------------------------------------------------------------- allocation failures

case("headers: the allocator fails at the first object of the scan", """
    import _testcapi
    headers, rows = f._headers_from_structured_rows, [{"a": 1}]
    headers(rows)
    _testcapi.set_nomemory(0, 1)
    try:
        result = headers(rows)
    finally:
        _testcapi.remove_mem_hooks()
""", own_child=True)


def run_group(cases):
    """Outcome per case name; a case that ends its child is marked so."""
    outcomes = {}
    pending = list(cases)
    while pending:
        payload = json.dumps([PRELUDE] + [[name, code] for name, code, _, _ in pending])
        try:
            proc = subprocess.run([sys.executable, "-c", RUNNER], input=payload, capture_output=True, text=True,
                                  timeout=GROUP_TIME_LIMIT, env=CHILD_ENV)
            stdout, fault = proc.stdout, f"child ended with code {proc.returncode}: {proc.stderr[-500:]}"
        except subprocess.TimeoutExpired as e:
            stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            fault = "hang: no outcome within the time limit"
        started = None
        for line in stdout.splitlines():
            kind, _, rest = line.partition("\t")
            if kind == "start":
                started = rest
            elif kind == "done":
                name, _, outcome = rest.partition("\t")
                outcomes[name] = json.loads(outcome)
                started = None
        if started is not None:
            outcomes[started] = fault
        pending = [c for c in pending if c[0] not in outcomes]
        if pending and started is None:
            for name, *_ in pending:
                outcomes[name] = fault
            break
    return outcomes


@pytest.fixture(scope="module")
def outcome_of():
    """The outcome of a case; its group's child runs when first needed."""
    groups, found = {}, {}
    for c in CASES:
        groups.setdefault(c[3], []).append(c)

    def outcome(name):
        if name not in found:
            group = next(c[3] for c in CASES if c[0] == name)
            found.update(run_group(groups[group]))
        return found[name]

    return outcome


@pytest.mark.parametrize("name,expect", [(c[0], c[2]) for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_case(outcome_of, name, expect):
    outcome = outcome_of(name)
    assert outcome.startswith(("ok ", "exc ")), outcome
    assert outcome != "exc SystemError"
    if expect is not None:
        assert outcome == expect
