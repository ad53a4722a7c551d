"""The comparison keys of labels and enumeration values are the host's NFKC,
case folding and white space, also where the module maps characters itself.

The module folds ASCII, Latin-1 letters, the CJK ideographs, the ideographic
space, the full-width ASCII forms and a few CJK marks character by
character; everything else goes to the host. The tests below show the
character map equals the host's and that no text made of those characters can
compose, then compare whole texts against the host on generated input.
"""

import sys
import unicodedata

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvok.query.services.planner import tolvane as tv

# The characters the module maps itself (as ranges, ends included).
MAPPED = [
    (0x00, 0x7F), (0xC0, 0xFF), (0x2013, 0x2014), (0x2018, 0x2019), (0x201C, 0x201D),
    (0x3000, 0x3002), (0x3008, 0x3011), (0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xFF01, 0xFF5E),
]
MAPPED_CHARS = [chr(c) for lo, hi in MAPPED for c in range(lo, hi + 1)]


def host_normalize(value):
    if not isinstance(value, str):
        return ""
    return unicodedata.normalize("NFKC", value).casefold().strip()


def host_normalize_enum(value):
    return "".join(unicodedata.normalize("NFKC", value).casefold().split())


def composition_seconds():
    """Every character that a canonical composition takes as its second part."""
    seconds = set()
    for code in range(sys.maxunicode + 1):
        parts = unicodedata.decomposition(chr(code)).split()
        if len(parts) == 2 and not parts[0].startswith("<"):
            seconds.add(chr(int(parts[1], 16)))
    # Hangul syllables compose algorithmically with their vowels and trailing consonants.
    seconds.update(chr(c) for c in range(0x1161, 0x1176))
    seconds.update(chr(c) for c in range(0x11A8, 0x11C3))
    return seconds


class TestCharacterMap:
    def test_each_character_as_the_host_maps_it(self):
        wrong = [c for c in MAPPED_CHARS if tv._normalize_enum(c) != host_normalize_enum(c)
                 or tv._normalize("x" + c + "x") != host_normalize("x" + c + "x")]
        assert wrong == []

    def test_no_mapped_text_can_compose_or_reorder(self):
        seconds = composition_seconds()
        images = {ch for c in MAPPED_CHARS for ch in unicodedata.normalize("NFKC", c)}
        assert not (set(MAPPED_CHARS) | images) & seconds
        assert all(unicodedata.combining(c) == 0 for c in set(MAPPED_CHARS) | images)


# Mapped characters, and others chosen to sit next to them: combining marks,
# compatibility forms, case-folding specials and every kind of white space.
ADVERSARIAL = (
    "\u0301\u0308\u0327\u00a0\u2028\u2029\u0085\u1680\u2000\u200a\u202f\u205f\u00b5\u00aa\u00b2\u00bd"
    "\u1e9e\u0130\u03a3\u03c2\u212a\u2126\ufb01\u2160\u3099\u309a\uff9e\uac00\u1161\u11a8\uf900\u2f00"
    "\U0001d400\ud7a3\u0e33\u0f77\u00df\ufe59\uffe5\uff65"
)
ALPHABET = st.sampled_from(MAPPED_CHARS[:300] + MAPPED_CHARS[-200:] + list("一九部销售额ＡＺａｚ０９　、。（）ÀÞßÿ×÷"))
TEXTS = st.one_of(
    st.text(ALPHABET, max_size=40),
    st.text(st.one_of(ALPHABET, st.sampled_from(ADVERSARIAL)), max_size=40),
    st.text(max_size=30),
)


class TestWholeTexts:
    @settings(max_examples=800, deadline=None)
    @given(TEXTS)
    def test_keys_equal_the_host(self, text):
        assert tv._normalize(text) == host_normalize(text)
        assert tv._normalize_enum(text) == host_normalize_enum(text)
        assert type(tv._normalize(text)) is str and type(tv._normalize_enum(text)) is str

    @pytest.mark.parametrize("text", ["", " ", "\x1c\x1f", "abc", "ABC", " Amazon SC ", "\u3000Ｓｔｒａßｅ\u3000",
                                      "近30天 ＦＢＡ 销售额（美元）", "e\u0301", "ÀE\u0301", "ﬁ", "\u00a0x\u00a0"])
    def test_examples(self, text):
        assert (tv._normalize(text), tv._normalize_enum(text)) == (host_normalize(text), host_normalize_enum(text))

    def test_subclass_keeps_its_own_methods(self):
        class Loud(str):
            def casefold(self):
                return Loud("LOUD ")

            def strip(self):
                return "stripped"

        assert tv._normalize(Loud("abc")) == "stripped"


def host_deduplicate(values):
    result, seen = [], set()
    for item in values:
        if item and item not in seen:
            seen.add(item)
            result.append(item)
    return result


class TestDeduplicate:
    @settings(max_examples=300, deadline=None)
    @given(st.lists(st.one_of(st.text(max_size=3), st.integers(-2, 2), st.none(), st.booleans(),
                              st.floats(allow_nan=False), st.tuples(st.integers(0, 1)))))
    def test_equals_the_host(self, values):
        expected = host_deduplicate(values)
        for given_as in (values, tuple(values), iter(values)):
            result = tv._deduplicate(given_as)
            assert result == expected and [type(v) for v in result] == [type(v) for v in expected]


def host_chart_uuids(query):
    normalized = unicodedata.normalize("NFKC", query)
    if "图表" not in normalized and "chart" not in normalized.casefold():
        return []
    found = [m.group(1) for m in tv.CHART_REFERENCE_PATTERN.finditer(normalized)]
    found += [m.group(0) for m in tv.STANDARD_UUID_PATTERN.finditer(normalized)]
    return host_deduplicate(found)


CHART_WORDS = st.sampled_from(["图表", "chart", "ＣＨＡＲＴ", "Chart", "图表ID", "uuid", "编号", "：", "=", " ", "　",
                               "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "ＡＢＣ123_x", "abcdef", "不执行", "执行",
                               "dry-run", "ＤＲＹ ＲＵＮ", "api文档", "生成ＳＱＬ", "导出", "Straße", "e\u0301"])
CHART_QUERIES = st.lists(st.one_of(CHART_WORDS, st.text(ALPHABET, max_size=4), st.sampled_from(ADVERSARIAL)),
                         max_size=8).map("".join)


class TestChartText:
    @settings(max_examples=400, deadline=None)
    @given(CHART_QUERIES)
    def test_chart_references_as_the_host_finds_them(self, query):
        assert tv._extract_chart_uuids(query) == host_chart_uuids(query)

    @settings(max_examples=300, deadline=None)
    @given(CHART_QUERIES)
    def test_chart_action_reads_the_host_folded_text(self, query):
        folded = unicodedata.normalize("NFKC", query).casefold()
        words = {
            "document": ["chart-doc", "api文档", "调用文档", "查询文档"],
            "dry_run": ["dry-run", "dry run", "生成sql", "只生成sql", "仅生成sql"],
            "structure": ["查询结构", "获取结构", "只看结构", "仅看结构", "不执行"],
            "run": ["数据", "结果", "执行", "分析", "导出", "落盘", "保存"],
        }
        expected = next((action for action, keys in words.items() if any(k in folded for k in keys)), "structure")
        assert tv._chart_action(query) == expected
