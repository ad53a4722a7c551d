"""Literal matching on a str's own data against str.startswith and str.find,
over every pair of text and needle widths, and never past the text's end."""

from __future__ import annotations

import string

import pytest
from hypothesis import given
from hypothesis import strategies as st
from toolkit_texts import BOUNDED, WIDTHS, any_text, texts

from tarvok import _native_probe as probe


def needles(s: str) -> st.SearchStrategy[str]:
    """Mostly parts of the text itself, so that matches happen; also NUL
    ends, needles longer than the text and needles of another width."""
    n = len(s)
    part = st.tuples(st.integers(0, n), st.integers(0, n)).map(lambda r: s[min(r) : max(r)])
    return st.one_of(
        part,
        part.map(lambda p: p + "\x00"),
        st.just(s + s[-1:] if s else "\x00"),
        any_text(max_size=3),
    )


@pytest.mark.parametrize("width", WIDTHS)
@BOUNDED
@given(data=st.data())
def test_find_and_match_agree_with_the_host(width, data):
    s = data.draw(texts(width))
    needle = data.draw(needles(s))
    end = data.draw(st.integers(0, len(s)))
    head = s[:end]  # what lies after `end` must never be matched
    start = data.draw(st.integers(0, end + 2))
    anchored = head.startswith(needle, start)
    assert probe.find_literal(s, start, needle, False, end) == head.find(needle, start)
    assert probe.find_literal(s, start, needle, True, end) == (start if anchored else -1)
    at = data.draw(st.integers(-2, end + 2))
    assert probe.matches_at(s, at, needle, end) == (at >= 0 and head.startswith(needle, at))


@pytest.mark.parametrize(
    "s, needle, end, found",
    [
        ("a", "a\x00", None, -1),  # the host's terminating NUL is not text
        ("", "\x00", None, -1),
        ("", "", None, 0),
        ("ab\x00", "\x00", None, 2),
        ("abc", "abcd", None, -1),
        ("abcd", "cd", 3, -1),  # "d" lies past the end
        ("abcd", "c", 3, 2),
        ("abcd", "", 4, 0),
        ("\u0141", "A", None, -1),  # U+0141 ends in the byte of "A"
        ("\U0001000a", "\n", None, -1),
        ("\u0100a", "a", None, 1),
        ("a\xe9", "\xe9", None, 1),
        ("abc", "\u0100", None, -1),  # a needle wider than the text
        ("排a\U0001f600", "a\U0001f600", None, 1),
        ("\U0001f600\U0001f600", "\U0001f600", 1, 0),
    ],
)
def test_find_literal_edges(s, needle, end, found):
    assert probe.find_literal(s, 0, needle, False, end) == found
    assert probe.matches_at(s, max(found, 0), needle, end) == (found >= 0)


@pytest.mark.parametrize("s, start", [("ab", 2), ("ab", 3), ("ab", 9)])
def test_an_empty_needle_is_found_only_within_the_text(s, start):
    assert probe.find_literal(s, start, "", False) == s.find("", start)
    assert probe.find_literal(s, start, "", True) == s.find("", start)


_UPPER_TO_LOWER = str.maketrans(string.ascii_uppercase, string.ascii_lowercase)

# Letters whose case the host folds to or from an ASCII one, or whose code
# units end in the byte of one: none of them may match an ASCII word.
OTHER_LETTERS = {
    1: "\xe9\xc9\xdf\xb5",
    2: "\u212a\u017f\u0130\u0131\u0141\u0161\u0100",
    4: "\U00010061\U0001d41a",
}
WIDENER = {1: "", 2: "\u0100", 4: "\U0001f600"}


def ascii_letters_text(width: int) -> st.SearchStrategy[str]:
    others = "".join(OTHER_LETTERS[w] for w in WIDTHS if w <= width)
    pool = string.ascii_letters + string.digits + "-_@[`{ " + others
    return st.text(st.sampled_from(pool), max_size=20).map(lambda t: t + WIDENER[width])


@pytest.mark.parametrize("width", WIDTHS)
@BOUNDED
@given(data=st.data())
def test_ascii_iequal_at_folds_only_ascii_letters(width, data):
    s = data.draw(ascii_letters_text(width))
    end = data.draw(st.integers(0, len(s)))
    at = data.draw(st.integers(0, end))
    size = data.draw(st.integers(1, 6))
    # A word taken from the text with its case flipped, or any ASCII word.
    taken = "".join(c if c.isascii() else "k" for c in s[at : at + size]).swapcase()
    other = st.text(st.sampled_from(string.ascii_letters + "-_"), max_size=4)
    word = data.draw(st.one_of(st.just(taken), other))
    segment = s[at:end][: len(word)]
    folded = segment.translate(_UPPER_TO_LOWER) == word.translate(_UPPER_TO_LOWER)
    expected = len(segment) == len(word) and folded
    assert probe.ascii_iequal_at(s, at, word.encode("ascii"), end) == expected


@pytest.mark.parametrize(
    "s, word, expected",
    [
        ("KeLvIn", b"kelvin", True),
        ("\u212aelvin", b"kelvin", False),  # KELVIN SIGN
        ("\u0141", b"a", False),
        ("\u0161", b"a", False),
        ("\U00010061", b"a", False),
        ("ab", b"abc", False),
        ("", b"", True),
        ("`", b"@", False),  # the neighbours of the capitals are not letters
        ("@", b"`", False),
        ("[", b"{", False),
        ("{", b"[", False),
    ],
)
def test_ascii_iequal_at_edges(s, word, expected):
    assert probe.ascii_iequal_at(s, 0, word) == expected
