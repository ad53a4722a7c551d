"""Generated strs in each of the host's three widths, and the host's own
answers that the native toolkit is held to."""

from __future__ import annotations

import functools

from hypothesis import settings
from hypothesis import strategies as st

# Bounded, so the whole suite stays quick; no deadline, as a loaded shared
# machine makes single examples slow.
BOUNDED = settings(max_examples=150, deadline=None)

WIDTHS = (1, 2, 4)

# Characters the toolkit tells apart, with near misses whose code units
# differ from a line boundary, a space or a digit only in one bit or in a
# high byte (U+010A ends in 0x0A, U+1000A in 0x000A, U+12028 in 0x2028).
TRICKY = {
    1: "\n\r\x0b\x0c\x1c\x1d\x1e\x85\t\x0e\x1b\x1f\x84\x86 \xa0\x00019\xb2\xb9aAzZ",
    2: "\u2028\u2029\u2027\u202a\u3000\u1680\u200a\u200b\u202f\u205f"
    "\u010a\u0a0a\u0d0d\u0185\u2128\u0141\u0663\uff10\uff19排名\u4e00"
    "\ud800\udbff\udc00\udfff",
    4: "\U0001f600\U0001f9d1\U0001000a\U00012028\U00010085\U0001d7ce\U0001d7ff\U00020000",
}

# One character that gives a str its width, placed somewhere in it.
WIDENERS = {1: "\xe9\x85 a", 2: "\u2028排\ud800\u0100", 4: "\U0001f600\U0001000a\U0001d7ce"}

LIMITS = {1: 0xFF, 2: 0xFFFF, 4: 0x10FFFF}


@functools.cache
def chars(width: int) -> st.SearchStrategy[str]:
    pool = "".join(TRICKY[w] for w in WIDTHS if w <= width)
    return st.one_of(st.sampled_from(pool), st.characters(max_codepoint=LIMITS[width]))


def _widened(text: str, widener: str, at: int) -> str:
    return text[:at] + widener + text[at:]


@functools.cache
def texts(width: int, max_size: int = 40) -> st.SearchStrategy[str]:
    """Strs the host stores with `width` bytes per character."""
    widened = st.builds(
        _widened,
        st.text(chars(width), max_size=max_size),
        st.sampled_from(WIDENERS[width]),
        st.integers(0, max_size),
    )
    return st.one_of(st.just(""), widened) if width == 1 else widened


@functools.cache
def any_text(max_size: int = 12) -> st.SearchStrategy[str]:
    return st.one_of(*(texts(w, max_size) for w in WIDTHS))


def host_width(s: str) -> tuple[int, bool]:
    """Bytes per character of the narrowest str holding `s`, and whether
    it is ASCII: what "".join gives, as the host always makes it."""
    top = max(map(ord, s), default=0)
    return (1 if top < 0x100 else 2 if top < 0x10000 else 4), top < 0x80


@functools.cache
def all_code_points() -> str:
    return "".join(map(chr, range(0x110000)))


@functools.cache
def host_line_breaks() -> frozenset[int]:
    # Each chunk but the last ends in a boundary; a chunk with one still
    # splits in two with a character after it.
    chunks = all_code_points().splitlines(keepends=True)
    return frozenset(ord(c[-1]) for c in chunks if len((c + "x").splitlines()) == 2)


@functools.cache
def host_spaces() -> frozenset[int]:
    return frozenset(ord(c) for c in all_code_points() if not c.strip())
