"""Strs built natively (code point by code point, from ranges, by
concatenation) against the host's own concatenation: the same text in the
same, narrowest width. Also the widest character and text equality."""

from __future__ import annotations

import pytest
from hypothesis import given
from hypothesis import strategies as st
from toolkit_texts import BOUNDED, WIDTHS, any_text, host_width, texts

from tarvok import _native_probe as probe


@pytest.mark.parametrize("width", WIDTHS)
@BOUNDED
@given(data=st.data())
def test_max_char_of_any_range(width, data):
    s = data.draw(texts(width))
    hi = data.draw(st.integers(0, len(s)))
    lo = data.draw(st.integers(0, hi))
    exact = max(map(ord, s[lo:hi]), default=0)
    assert probe.max_char(s, lo, hi) == exact
    # Given the str, an ASCII one answers with its width's bound.
    assert probe.max_char_of(s, lo, hi) == (0x7F if s.isascii() else exact)


def steps() -> st.SearchStrategy[list]:
    """TextBuilder steps: code points (lone surrogates too), ASCII bytes,
    whole strs, (str, lo, hi) ranges and, now and then, a clear()."""

    def ranged(s: str) -> st.SearchStrategy[tuple]:
        return st.tuples(st.just(s), st.integers(0, len(s)), st.integers(0, len(s)))

    step = st.one_of(
        st.integers(0, 0x10FFFF),
        st.sampled_from([0, 0x7F, 0x80, 0xFF, 0x100, 0xD800, 0xDFFF, 0xFFFF, 0x10000, 0x10FFFF]),
        st.binary(max_size=5).map(lambda b: bytes(c % 127 + 1 for c in b)),
        any_text(),
        any_text(max_size=30).flatmap(ranged),
        st.just(None),
    )
    return st.lists(step, max_size=24)


def host_text(steps: list) -> str:
    out: list[str] = []
    for step in steps:
        if step is None:
            out.clear()
        elif isinstance(step, int):
            out.append(chr(step))
        elif isinstance(step, bytes):
            out.append(step.decode("ascii"))
        elif isinstance(step, str):
            out.append(step)
        else:
            s, lo, hi = step
            out.append(s[lo:hi])
    return "".join(out)


@BOUNDED
@given(steps())
def test_text_builder_gives_the_hosts_concatenation(steps):
    expected = host_text(steps)
    text, size = probe.build_text(steps)
    assert (text, size) == (expected, len(expected))
    assert type(text) is str
    assert probe.width(text) == host_width(expected)


@pytest.mark.parametrize(
    "steps",
    [
        [0x41] * 256,  # fills the inline buffer exactly
        [0x41] * 257,  # and one more moves it to the heap
        [0x41] * 255 + ["\U0001f600\u2028"],
        ["\xe9" * 300, None, "ab"],  # cleared after growing: narrow again
        ["x" * 1000, ("\u4e00" * 600, 100, 600), 0xD800],
        [None],
        [],
    ],
)
def test_text_builder_across_its_inline_buffer(steps):
    expected = host_text(steps)
    text, size = probe.build_text(steps)
    assert (text, size) == (expected, len(expected))
    assert probe.width(text) == host_width(expected)


@BOUNDED
@given(data=st.data())
def test_range_builder_gives_the_hosts_concatenation(data):
    pool = data.draw(st.lists(any_text(max_size=20), min_size=1, max_size=3))
    parts: list = []
    for _ in range(data.draw(st.integers(0, 8))):
        s = data.draw(st.sampled_from(pool))
        if data.draw(st.booleans()):
            parts.append(s)
            continue
        # Consecutive ranges of one str, as a scanner adds them.
        cuts = sorted(data.draw(st.lists(st.integers(0, len(s)), min_size=2, max_size=4)))
        parts.extend((s, lo, hi) for lo, hi in zip(cuts, cuts[1:]))
    expected = "".join(p if isinstance(p, str) else p[0][p[1] : p[2]] for p in parts)
    text, length = probe.build_ranges(parts)
    assert (text, length) == (expected, len(expected))
    assert probe.width(text) == host_width(expected)


@pytest.mark.parametrize(
    "parts, expected_width",
    [
        ([("排abc", 1, 4)], (1, True)),  # a narrow range of a wide str
        ([("\xe9 abc", 1, 5)], (1, True)),
        ([("\U0001f600\u2028", 1, 2)], (2, False)),
        ([("ab", 0, 1), ("ab", 1, 2), ("ab", 0, 2)], (1, True)),
        ([("ab", 2, 1), ("ab", 1, 1)], (1, True)),  # empty and reversed ranges add nothing
        ([], (1, True)),
    ],
)
def test_range_builder_picks_the_narrowest_width(parts, expected_width):
    text, _ = probe.build_ranges(parts)
    assert text == "".join(s[lo:hi] for s, lo, hi in parts)
    assert probe.width(text) == expected_width


@BOUNDED
@given(st.lists(any_text(), max_size=8))
def test_concat_strs_is_join(parts):
    text = probe.concat(parts)
    assert text == "".join(parts)
    assert probe.width(text) == probe.width("".join(parts))


@pytest.mark.parametrize("width", WIDTHS)
@BOUNDED
@given(data=st.data())
def test_same_text_is_equality_of_plain_strs(width, data):
    a = data.draw(texts(width, max_size=10))
    b = data.draw(
        st.one_of(
            st.just("".join(list(a))),  # equal, another object (mostly)
            st.just(a[:-1]),
            any_text(max_size=10),
            st.integers(0, max(len(a) - 1, 0)).map(lambda i: a[:i] + "\x00" + a[i + 1 :]),
        )
    )
    assert probe.same_text(a, b) == (a == b)
    assert probe.same_text(b, a) == (a == b)
