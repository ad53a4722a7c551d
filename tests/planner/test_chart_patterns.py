"""The chart route matches its own two patterns natively.

While CHART_REFERENCE_PATTERN and STANDARD_UUID_PATTERN are the ones the
module compiled, _extract_chart_uuids reads the request's characters itself;
it must find exactly what the host's re finds with those patterns, in the
same order. A replaced pattern is used through its own finditer.
"""

import unicodedata

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from tarvok.query.services.planner import tolvane as tv

U1 = "1b4e28ba-2fa1-11d2-883f-0016d3cca427"

# Pieces that steer a request into the patterns' corners: both chart words in
# several cases, the optional keywords and separators, the host's white space
# beyond ASCII, the letters the case-insensitive matcher also takes (U+0130,
# U+0131, U+017F, the Kelvin sign), hex runs of the UUID's lengths and runs of
# identifier characters around the 6 and 128 character bounds.
PIECES = st.sampled_from([
    "图表", "图", "表", "chart", "CHART", "Chart", "chArt", "char", "chart-doc",
    "uuid", "UUID", "uuıd", "İD", "id", "ıd", "编号", "编", "为", "是", ":", "：", "=", "#",
    " ", "  ", "\t", "\n", "\x1c", "\x85", "\xa0", "\u2028", "\u3000", "\u200b",
    "İ", "ı", "ſ", "\u212a", "_", "-", "--", "a", "Z", "0", "9", "g", "G",
    "abc", "abcde", "abcdef", "x" * 127, "y" * 128, "z1" * 70,
    "1b4e28ba", "2fa1", "11d2", "883f", "0016d3cca427", "0016d3cca4270",
    U1, U1.upper(), "a" + U1, U1 + "f", U1 + "g", "的", "数据", "ABCDEF",
])
REQUESTS = st.one_of(
    st.lists(PIECES, max_size=14).map("".join),
    st.text(max_size=40),
    st.tuples(st.text(max_size=8), PIECES, st.text(alphabet="abcdefABCDEF0123456789-_ :#编号为是图表", max_size=60))
    .map("".join),
)


def host_uuids(query):
    """What the module's code did with the host's re on its own patterns."""
    normalized = unicodedata.normalize("NFKC", query)
    if "图表" not in normalized and "chart" not in normalized.casefold():
        return []
    found = [m.group(1) for m in tv.CHART_REFERENCE_PATTERN.finditer(normalized)]
    found += [m.group(0) for m in tv.STANDARD_UUID_PATTERN.finditer(normalized)]
    return list(dict.fromkeys(value for value in found if value))


class Proxy:
    """A replacement pattern: the same matches, through finditer."""

    def __init__(self, pattern):
        self.pattern = pattern

    def finditer(self, text):
        return self.pattern.finditer(text)


@settings(max_examples=600, deadline=None)
@given(REQUESTS)
@example("chart idabcd")
@example("chart uuid abcdef")
@example("chart uuid:abcde")
@example("图表 编号 为 : abcdef")
@example("chart\u3000#\x85abcdef")
@example("chart " + "a" * 200)
@example("CHART İD abcdef")
@example("chart ıdabcdefg")
@example("图表" + U1 + U1)
@example("图表 a" + U1 + " " + U1.upper())
def test_native_matches_equal_the_hosts(query):
    assert tv._extract_chart_uuids(query) == host_uuids(query)


@settings(max_examples=200, deadline=None)
@given(REQUESTS)
def test_replaced_patterns_agree(query):
    native = tv._extract_chart_uuids(query)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(tv, "CHART_REFERENCE_PATTERN", Proxy(tv.CHART_REFERENCE_PATTERN))
        mp.setattr(tv, "STANDARD_UUID_PATTERN", Proxy(tv.STANDARD_UUID_PATTERN))
        assert tv._extract_chart_uuids(query) == native


def test_a_replaced_pattern_is_used(monkeypatch):
    seen = []

    class Spy(Proxy):
        def finditer(self, text):
            seen.append(text)
            return super().finditer(text)

    monkeypatch.setattr(tv, "CHART_REFERENCE_PATTERN", Spy(tv.CHART_REFERENCE_PATTERN))
    assert tv._extract_chart_uuids(f"图表 {U1}") == [U1]
    assert seen == [f"图表 {U1}"]
