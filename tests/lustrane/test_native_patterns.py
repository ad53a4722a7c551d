"""The formatter's fixed patterns matched natively, against the host's re.

Each operation below matches one of the module's fixed patterns (or one of the
inferrers' marker and label patterns) on the line's own data while the pattern
is the module's own. The same operation with the pattern hidden behind another
object, or with the module's `re` replaced, takes the host's re; on generated
lines full of case-folding traps (the long s, the Kelvin sign, dotted I),
Unicode digits and white space, separators and line breaks, both must give the
same result.
"""

from __future__ import annotations

import contextlib
import re
import sys
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvok.amazon_rufus.services import lustrane
from tarvok.amazon_rufus.services.lustrane import AnswerReportFormatter

F = AnswerReportFormatter()
SETTINGS = settings(max_examples=300, deadline=None)

WORDS = ["Bullet", "bULLET", "bullet", "Bulle", "Step", "ſtep", "STEP", "ﬅep", "Ｂullet", "问题", "依据",
         "建议改为", "第", "第一点", "点", "十", "二", "图", "模块", "模", "块", "①", "⑨", "⑩", "|", "｜", "项目",
         "---", "评论"]
MARKS = ["#", "-", "—", "–", ":", "：", "、", ".", ")", "•", "*", "✅", "✔", "'", "&", "/", "+", "|"]
LETTERS = ["A", "Z", "a", "x", "İ", "ı", "\u212a", "é", "床"]
DIGITS = ["1", "23", "0", "\u0663", "\uff11", "\U0001d7d9", "\u2167", "\u00b2"]
SPACES = [" ", "  ", "\t", "\u3000", "\xa0", "\x1c", "\x85", "\u2028"]
BREAKS = ["\n", "\r"]

token = st.sampled_from(WORDS + MARKS + LETTERS + DIGITS + SPACES + BREAKS)
line = st.lists(token, max_size=10).map("".join)
lines = st.lists(line, min_size=1, max_size=6)


class Hidden:
    """A module pattern behind another object: the module cannot tell it is
    its own, so it calls the pattern's methods as it would a caller's."""

    def __init__(self, pattern):
        self._pattern = pattern

    def match(self, *args):
        return self._pattern.match(*args)

    def search(self, *args):
        return self._pattern.search(*args)

    def sub(self, *args):
        return self._pattern.sub(*args)


@contextlib.contextmanager
def hidden(*names):
    saved = {name: getattr(lustrane, name) for name in names}
    try:
        for name, pattern in saved.items():
            setattr(lustrane, name, Hidden(pattern))
        yield
    finally:
        for name, pattern in saved.items():
            setattr(lustrane, name, pattern)


@contextlib.contextmanager
def host_re():
    """The module's `re` replaced by an object with the same functions."""
    saved = lustrane.re
    lustrane.re = types.SimpleNamespace(
        compile=re.compile, escape=re.escape, IGNORECASE=re.IGNORECASE,
        match=re.match, search=re.search, sub=re.sub)
    try:
        yield
    finally:
        lustrane.re = saved


def both(call, context):
    native = call()
    with context:
        host = call()
    return native, host


class TestLineRenderers:
    @SETTINGS
    @given(lines)
    def test_bullet_lines(self, given_lines):
        native, host = both(lambda: F._render_bullet_content(given_lines),
                            hidden("_NUMBER_LINE_RE", "_BULLET_LINE_RE", "_LABEL_LINE_RE"))
        assert native == host

    @SETTINGS
    @given(lines)
    def test_step_lines(self, given_lines):
        native, host = both(lambda: F._render_plain_lines(given_lines), hidden("_STEP_LINE_RE"))
        assert native == host

    @pytest.mark.parametrize("text, rendered", [
        ("ſtep 2", ["x", "", "#### ſtep 2"]),
        ("STEP\u30001", ["x", "", "#### STEP\u30001"]),
        ("Step1", ["x", "Step1"]),
        ("\u212aStep 1", ["x", "\u212aStep 1"]),
    ])
    def test_step_examples(self, text, rendered):
        assert F._render_plain_lines(["x", text]) == rendered

    @pytest.mark.parametrize("text, rendered", [
        ("bULLET #\u0663 — 充电\n", ["#### Bullet \u0663：充电"]),
        ("Bullet 4 x\ny", ["Bullet 4 x\ny"]),
        ("Bullet 12:", ["#### Bullet 12"]),
        ("Ｂullet 1", ["Ｂullet 1"]),
        ("Size & Fit：大", ["#### Bullet 1：Size & Fit：大"]),
        ("S：大", ["S：大"]),
    ])
    def test_bullet_examples(self, text, rendered):
        assert F._render_bullet_content([text]) == rendered


class TestCleaners:
    @SETTINGS
    @given(lines)
    def test_leading_marks(self, given_lines):
        native, host = both(lambda: F._strip_bullets(given_lines),
                            hidden("_LEADING_BULLETS_RE", "_LEADING_CHECKS_RE"))
        assert native == host

    @SETTINGS
    @given(line, st.integers(min_value=-2, max_value=12))
    def test_white_space_runs(self, text, limit):
        native, host = both(lambda: F._short_value(text, limit), hidden("_WHITE_SPACE_RUN_RE"))
        assert native == host

    @SETTINGS
    @given(st.lists(st.tuples(line, line), min_size=1, max_size=5))
    def test_hyphen_values(self, pairs):
        rows = [f"{key} | {value}" for key, value in pairs]
        native, host = both(lambda: F._table_key_values(rows), hidden("_HYPHEN_LINE_RE"))
        assert native == host


class Delegating(AnswerReportFormatter):
    """Replaces the steps the module may do in place with calls to the
    originals, so every step goes through the operation."""

    def _find_line(self, lines, pattern, start=0):
        return super()._find_line(lines, pattern, start)

    def _trim_blank(self, lines):
        return super()._trim_blank(lines)


def marker_patterns():
    """The patterns the inferrers hand to _collect_marker_groups."""
    seen = []

    class Spy(AnswerReportFormatter):
        def _collect_marker_groups(self, lines, pattern):
            seen.append(pattern)
            return []

    spy = Spy()
    for inferrer in ("_infer_bullet_sections", "_infer_image_sections", "_infer_aplus_sections",
                     "_infer_review_sections"):
        getattr(spy, inferrer)(["x"])
    assert len(seen) == 4
    return seen


class TestPipeRows:
    pipe_line = st.lists(st.sampled_from(["|", "|", " ", "\u3000", "\x1c", "-", "--", "a", "项目", "\n", "é"]),
                         max_size=12).map("".join)

    @SETTINGS
    @given(st.one_of(pipe_line, line))
    def test_same_as_model(self, text):
        import reference_model as model

        assert F._parse_pipe_row(text) == model.parse_pipe_row(text)


class TestInferrers:
    """The marker groups, label lines and marker words, with the module's own
    re (native where it can be) and with a replaced one (the host's re)."""

    marker_lines = st.lists(st.one_of(line, st.sampled_from(
        ["第 2 点：稳固", "Bullet #3 灯光", "bullet4", "图 1｜主图", "图2—细节", "模块 3 - 品牌", "① 安装难",
         "⑨\n", "问题：没有", "依据: 评论", "建议改为：加", "优化方案", "综合优化"])), min_size=1, max_size=10)

    @SETTINGS
    @given(marker_lines, st.sampled_from(["_infer_bullet_sections", "_infer_image_sections",
                                          "_infer_aplus_sections", "_infer_review_sections"]))
    def test_marker_groups(self, given_lines, inferrer):
        native, host = both(lambda: getattr(F, inferrer)(given_lines), host_re())
        assert native == host

    @SETTINGS
    @given(marker_lines, st.sampled_from(["问题", "依据", "建议改为", "a", "A", "Step", "k", "图 1", "x.y", ""]))
    def test_label_values(self, chunk, label):
        native, host = both(lambda: F._chunk_value(chunk, label), host_re())
        assert native == host
        # The steps it does in place, taken through the operations instead.
        assert native == Delegating()._chunk_value(chunk, label)

    @pytest.mark.parametrize("chunk, value", [
        (["问题：", " ", "\u3000"], "无"),
        (["问题", "", "a", " ", "b", "\u2028"], "a\n \nb"),
        (["问题：x ", "依据：y"], "x"),
    ])
    def test_label_value_examples(self, chunk, value):
        assert F._chunk_value(chunk, "问题") == value == Delegating()._chunk_value(chunk, "问题")

    @SETTINGS
    @given(marker_lines, st.lists(st.sampled_from(
        ["综合建议标题", "核心参数|参数全面对比", "卖点优劣势|卖点.*对比", "^问题$", "^依据[:：]", "a|B", "问题"]),
        min_size=1, max_size=4))
    def test_marker_words(self, given_lines, patterns):
        native, host = both(lambda: F._strip_marker_lines(given_lines, patterns), host_re())
        assert native == host

    @SETTINGS
    @given(marker_lines)
    def test_marker_patterns_against_the_host(self, given_lines):
        for pattern in marker_patterns():
            compiled = re.compile(pattern, re.IGNORECASE)
            found = [(i, m) for i, text in enumerate(given_lines) if (m := compiled.match(text))]
            expected = [
                (k + 1, m.group(1).strip(), (m.group(2) or "").strip() if m.lastindex >= 2 else "",
                 given_lines[i + 1:found[k + 1][0] if k + 1 < len(found) else len(given_lines)], i)
                for k, (i, m) in enumerate(found)
            ]
            assert F._collect_marker_groups(given_lines, pattern) == expected

    def test_replaced_find_line_sees_the_label_pattern(self):
        seen = []

        class Derived(AnswerReportFormatter):
            def _find_line(self, lines, pattern, start=0):
                seen.append(pattern)
                return super()._find_line(lines, pattern, start)

        assert Derived()._chunk_value(["问题：没有承重"], "问题") == "没有承重"
        assert seen == ["^问题[:：]?$|^问题[:：]"]


# Callers' patterns read as plain literals: alternatives, each perhaps
# anchored and closed by a label tail, of a short text with NUL, escapes and
# line feeds, against short lines that may end before the text does. Only
# uncased characters (and escapes) make a pattern the module reads itself; a
# cased letter sends it to the host's re.
literal_alternative = st.tuples(
    st.sampled_from(["", "^"]),
    st.lists(st.sampled_from(["\x00", "1", "问", "：", "\\(", "\\ ", "\n", "a"]), max_size=2).map("".join),
    st.sampled_from(["", "", "[:：]", "[:：]?$", "$"]),
).map("".join)
literal_patterns = st.lists(literal_alternative, min_size=1, max_size=3).map("|".join)
literal_lines = st.lists(st.one_of(st.just(""), st.lists(st.sampled_from(["\x00", "1", "问", "：", ":", "(", " ", "\n",
                                                                       "A"]), max_size=3).map("".join)),
                         max_size=4)


class TestLiteralSearch:
    """The native search of literal patterns against the host's re.search."""

    @SETTINGS
    @given(literal_lines, literal_patterns, st.integers(-1, 2))
    def test_find_line_same_as_host(self, given_lines, pattern, start):
        found = [i for i in range(max(start, 0), len(given_lines)) if re.search(pattern, given_lines[i], re.I)]
        assert F._find_line(given_lines, pattern, start) == (found[0] if found else -1)

    @SETTINGS
    @given(literal_lines, st.lists(literal_patterns, min_size=1, max_size=3))
    def test_strip_marker_lines_same_as_host(self, given_lines, patterns):
        kept = [line for line in given_lines if not any(re.search(p, line, re.I) for p in patterns)]
        assert F._strip_marker_lines(given_lines, patterns) == kept

    @pytest.mark.parametrize("call, expected", [
        (lambda: F._find_line([""], "^\x00"), -1),
        (lambda: F._find_line(["a"], "^a\x00"), -1),
        (lambda: F._find_line(["问"], "^问\x00"), -1),
        (lambda: F._find_line(["1", "1\x00"], "^1\x00"), 1),
        (lambda: F._find_line(["", "\x00"], "问|^\x00"), 1),
        (lambda: F._find_line(["问"], "问\x00|问题"), -1),
        (lambda: F._strip_marker_lines(["", "b"], ["^\x00"]), ["", "b"]),
        (lambda: F._strip_marker_lines(["问", "问题"], ["^问题[:：]?$"]), ["问"]),
        (lambda: F._find_line(["整体：", "整体\n"], "^整体$"), 1),
    ], ids=["empty line", "cased line ends before NUL", "line ends before NUL", "NUL in the line", "alternative",
            "unanchored", "marker", "tail", "end"])
    def test_examples(self, call, expected):
        assert call() == expected

class TestReplacedAfterUse:
    """What the module found about its own patterns and `re` on one call must
    not outlive a replacement made before the next call."""

    def test_pattern_replaced_on_the_module(self, monkeypatch):
        assert F._render_plain_lines(["x", "Step 1"]) == ["x", "", "#### Step 1"]
        monkeypatch.setattr(lustrane, "_STEP_LINE_RE", re.compile("^x"))
        assert F._render_plain_lines(["x", "Step 1"]) == ["#### x", "Step 1"]

    def test_escape_replaced_on_the_host_re(self, monkeypatch):
        assert F._chunk_value(["问题：没有承重"], "问题") == "没有承重"
        calls = []
        original = re.escape

        def escape(text):
            calls.append(text)
            return original(text)

        monkeypatch.setattr(re, "escape", escape)
        assert F._chunk_value(["问题：没有承重"], "问题") == "没有承重"
        assert calls and calls[0] == "问题"

    def test_compile_replaced_on_the_host_re(self, monkeypatch):
        lines = ["综合建议标题", "keep"]
        assert F._strip_marker_lines(lines, ["综合建议标题"]) == ["keep"]
        original = re.compile
        monkeypatch.setattr(re, "compile", lambda p, flags=0: original("keep", flags))
        assert F._strip_marker_lines(lines, ["综合建议标题"]) == ["综合建议标题"]

    def test_content_lines_are_each_callers_own(self):
        text = "第一行\n\n第二行"
        first = F._normalize_content_lines(text)
        first.append("changed")
        assert F._normalize_content_lines(text) == ["第一行", "第二行"]



def joined(*parts):
    """A str made at run time, held by nobody but the caller."""
    return "".join(parts)


class TestNothingKept:
    """Nothing derived from a caller's input outlives the call: the texts a call
    was given are let go when it returns (the host's own re cache aside)."""

    @pytest.mark.parametrize("make, call", [
        (lambda: joined("第一行\n", "第二行"), lambda text: F._normalize_content_lines(text)),
        (lambda: joined("当前标题：", "abc"), lambda text: F._format_diagnosis_answer(1, {"answer": text})),
        (lambda: sys.intern(joined("综合", "结论")), lambda text: F._find_line(["x"], text)),
        (lambda: joined("(综合", ")结论"), lambda text: F._find_line(["x"], text)),
        (lambda: sys.intern(joined("产品", "定位")), lambda text: F._strip_marker_lines(["x"], [text])),
        (lambda: joined("(产品", ")定位"), lambda text: F._strip_marker_lines(["x"], [text])),
        (lambda: joined("^(图\\s*\\d+)", "(.*)$"), lambda text: F._collect_marker_groups(["图1 a"], text)),
    ], ids=["content lines", "answer", "interned literal", "pattern", "interned marker", "marker pattern",
            "marker groups"])
    def test_given_text_is_let_go(self, make, call):
        text = make()
        before = sys.getrefcount(text)
        call(text)
        call(text)
        re.purge()
        assert sys.getrefcount(text) == before

# Operations that match a module pattern natively (or search a caller's
# literal pattern natively while the module's `re` is its own): (call, the
# module patterns it reads, result with the module's own patterns, result when
# those patterns never match, result when the module's `re` compiles patterns
# that never match, if that differs).
OWN_PATTERN_CASES = [
    ('F._render_plain_lines(["Step 1 a"])', ["_STEP_LINE_RE"], ["#### Step 1 a"], ["Step 1 a"]),
    ('F._render_title_content(["T", "（共约 150 字符）"])', ["_CHAR_COUNT_RE"],
     ["> T", "", "**共约 150 字符**"], ["> T", "", "（共约 150 字符）"]),
    ('F._render_bullet_content(["1", "x"])', ["_NUMBER_LINE_RE", "_BULLET_LINE_RE", "_LABEL_LINE_RE"],
     ["#### Bullet 1：x"], ["1", "", "x"]),
    ('F._split_numbered_sections("1、a\\nb")', ["_NUMBERED_SECTION_RE"], ([], {1: ["b"]}), (["1、a", "b"], {})),
    ('F._drop_intro_and_headers(9, 9, ["1、x", "y"])', ["_NUMBERED_HEADING_RE"], ["y"], ["1、x", "y"]),
    ('F._md_cell("a\\n\\n\\n\\nb")', ["_BREAK_RUN_RE"], "a<br><br>b", "a<br><br><br><br>b"),
    ('F._normalize_answer_markdown("a\\n\\n\\n\\nb")', ["_BREAK_RUN_RE"], "a\n\nb", "a\n\n\n\nb"),
    ('F._short_value("a \\t b")', ["_WHITE_SPACE_RUN_RE"], "a b", "a \t b"),
    ('F._strip_bullets(["- ✅ x"])', ["_LEADING_BULLETS_RE", "_LEADING_CHECKS_RE"], ["x"], ["- ✅ x"]),
    ('F._table_key_values(["k | ---"])', ["_HYPHEN_LINE_RE"], {}, {"k": "---"}),
    ('F._chunk_value(["问题：a", "依据：b"], "问题")', ["_STOP_LABEL_LINE_RE"], "a", "a\n依据：b", ""),
    ('F._find_line(["x", "综合结论"], "综合结论")', [], 1, 1, -1),
    ('F._strip_marker_lines(["综合结论", "k"], ["综合结论"])', [], ["k"], ["k"], ["综合结论", "k"]),
    ('F._collect_marker_groups(["图1 a"], r"^(图\\s*\\d+)[｜|—\\-]?\\s*(.*)$")', [],
     [(1, "图1", "a", [], 0)], [(1, "图1", "a", [], 0)], []),
]

# Runs every case in a fresh interpreter (no pattern compiled yet) under one
# scenario, printing the repr of each result; the last scenario also prints,
# per pattern, how many of the patterns it compiled over the rounds are alive.
OWN_PATTERN_CHILD = r"""
import gc, json, re, sys, weakref
from tarvok.amazon_rufus.services import lustrane
F = lustrane.AnswerReportFormatter()
scenario, cases = sys.argv[1], json.loads(sys.argv[2])

class Never:
    def match(self, *a): return None
    def search(self, *a): return None
    def sub(self, repl, text, *a): return text

class NeverRe:
    IGNORECASE = re.IGNORECASE
    escape = staticmethod(re.escape)
    def compile(self, pattern, flags=0): return Never()

def run(call, names):
    return repr(eval(call, {"F": F}))

def delete(names):
    for name in names:
        if name in vars(lustrane):
            delattr(lustrane, name)

out, alive = [], {}
if scenario == "re replaced before first use":
    lustrane.re = NeverRe()
    out = [run(*case) for case in cases]
elif scenario == "pattern replaced":
    for call, names in cases:
        for name in names:
            setattr(lustrane, name, Never())
        out.append(run(call, names))
elif scenario == "pattern deleted after re replaced":
    for case in cases:
        run(*case)
    lustrane.re = NeverRe()
    for call, names in cases:
        delete(names)
        out.append(run(call, names))
elif scenario == "pattern deleted and used again":
    refs = {}
    for _ in range(4):
        out = []
        for call, names in cases:
            delete(names)
            re.purge()
            out.append(run(call, names))
            for name in names:
                refs.setdefault(name, []).append(weakref.ref(getattr(lustrane, name)))
    gc.collect()
    alive = {name: sum(r() is not None for r in rs) for name, rs in refs.items()}
print(json.dumps({"results": out, "alive": alive}))
"""

OWN_PATTERN_SCENARIOS = ["re replaced before first use", "pattern replaced", "pattern deleted after re replaced",
                         "pattern deleted and used again"]


@pytest.fixture(scope="module")
def own_pattern_runs():
    import json
    import subprocess
    import sys

    cases = json.dumps([[call, names] for call, names, *_ in OWN_PATTERN_CASES])
    runs = {}
    for scenario in OWN_PATTERN_SCENARIOS:
        done = subprocess.run([sys.executable, "-c", OWN_PATTERN_CHILD, scenario, cases], capture_output=True,
                              text=True)
        assert done.returncode == 0, done.stderr
        runs[scenario] = json.loads(done.stdout)
    return runs


class TestOwnPatterns:
    """A native matcher stands in for a module pattern only while the module's
    attribute is the pattern this import compiled with the host's own `re`."""

    @pytest.mark.parametrize("scenario", OWN_PATTERN_SCENARIOS)
    @pytest.mark.parametrize("case", OWN_PATTERN_CASES, ids=[case[0][2:40] for case in OWN_PATTERN_CASES])
    def test_results(self, own_pattern_runs, scenario, case):
        call, names, own, never, *never_re = case
        expected = {"re replaced before first use": never_re[0] if never_re else never,
                    "pattern replaced": never,
                    "pattern deleted after re replaced": never_re[0] if never_re else never,
                    "pattern deleted and used again": own}[scenario]
        assert own_pattern_runs[scenario]["results"][OWN_PATTERN_CASES.index(case)] == repr(expected)

    def test_deleted_patterns_are_not_kept(self, own_pattern_runs):
        # Each pattern was deleted and compiled again four times; only the
        # one the module holds now may still be alive.
        alive = own_pattern_runs["pattern deleted and used again"]["alive"]
        assert alive and set(alive.values()) == {1}
