"""Line boundaries, white space, digit runs and the end of text: the
toolkit's scans over a str's own data against the host's str and re."""

from __future__ import annotations

import re

import pytest
from hypothesis import given
from hypothesis import strategies as st
from toolkit_texts import (
    BOUNDED,
    WIDTHS,
    all_code_points,
    host_line_breaks,
    host_spaces,
    texts,
)

from tarvok import _native_probe as probe

LOW_BREAKS = "\n\r\x0b\x0c\x1c\x1d\x1e\x85"
WIDE_BREAKS = LOW_BREAKS + "\u2028\u2029"


@pytest.mark.parametrize(
    "which, host",
    [
        ("line_break", host_line_breaks),
        ("space", host_spaces),
        ("decimal", lambda: frozenset(map(ord, re.findall(r"\d", all_code_points())))),
    ],
)
def test_every_code_point_is_classified_as_the_host_does(which, host):
    assert set(probe.code_points(which)) == host()


def split_by_probe(s: str) -> list[str]:
    lines, i, n = [], 0, len(s)
    while i < n:
        j = probe.find_line_break(s, i)
        if j == n:
            lines.append(s[i:])
            break
        k = probe.after_line_break(s, j)
        lines.append(s[i:k])
        i = k
    return lines


@pytest.mark.parametrize("width", WIDTHS)
@BOUNDED
@given(data=st.data())
def test_lines_split_as_splitlines_keepends(width, data):
    s = data.draw(texts(width))
    assert split_by_probe(s) == s.splitlines(keepends=True)


@pytest.mark.parametrize("width", WIDTHS)
@BOUNDED
@given(data=st.data())
def test_find_line_break_from_any_start_and_end(width, data):
    s = data.draw(texts(width, max_size=70))
    end = data.draw(st.integers(0, len(s)))
    i = data.draw(st.integers(0, end))
    breaks = host_line_breaks()
    expected = next((j for j in range(i, end) if ord(s[j]) in breaks), end)
    assert probe.find_line_break(s, i, end) == expected


# Fillers are near misses of a boundary in the width's own code units, so a
# lane test that is off by one, or that reads only the low byte, finds one.
FILLERS = [
    (1, "a"),
    (1, "\t\x0e\x1b\x1f\x84\x86\x09 "),
    (2, "\u0100"),
    (2, "\u2027\u202a\u010a\u0a0a\u0d0d\u2128\u1c1c\u0185"),
    (4, "\U0001f600"),
    (4, "\U0001000a\U00012028\U00010085\U0001000d"),
]


@pytest.mark.parametrize("width, filler", FILLERS)
def test_a_boundary_is_found_at_every_block_position(width, filler):
    length = 50  # three 16-byte blocks of one-byte units and a tail
    base = (filler * length)[:length]
    for brk in LOW_BREAKS if width == 1 else WIDE_BREAKS:
        for p in range(length):
            s = base[:p] + brk + base[p + 1 :]
            for i in sorted(set(range(17)) | {p - 1, p, p + 1}):
                if not 0 <= i <= length:
                    continue
                assert probe.find_line_break(s, i) == (p if i <= p else length), (brk, p, i)
                if i <= p:
                    # The boundary at the end is outside the text searched.
                    assert probe.find_line_break(s, i, p) == p


@pytest.mark.parametrize("width, filler", FILLERS)
def test_no_boundary_means_the_end_at_every_length(width, filler):
    for length in range(50):
        s = (filler * length)[:length]
        for i in range(length + 1):
            assert probe.find_line_break(s, i) == length


@pytest.mark.parametrize(
    "s, i, end",
    [
        ("a\r\nb", 1, 3),  # "\r\n" is one boundary
        ("a\rb", 1, 2),
        ("a\r", 1, 2),  # "\r" at the very end
        ("a\r\r\n", 1, 2),
        ("\n\r", 0, 1),  # "\n\r" is two
        ("\u2028\n", 0, 1),
        ("\r\n\U0001f600", 0, 2),
    ],
)
def test_after_line_break(s, i, end):
    assert probe.after_line_break(s, i) == end


@pytest.mark.parametrize("width", WIDTHS)
@BOUNDED
@given(data=st.data())
def test_runs_of_spaces_and_decimals_end_where_the_host_says(width, data):
    s = data.draw(texts(width))
    end = data.draw(st.integers(0, len(s)))
    i = data.draw(st.integers(0, end))
    head = s[:end]
    assert probe.skip_decimals(s, i, end) == re.compile(r"\d*").match(head, i).end()
    assert probe.skip_spaces(s, i, end) == end - len(head[i:].lstrip())


@pytest.mark.parametrize("width", WIDTHS)
@BOUNDED
@given(data=st.data())
def test_at_end_is_a_dollar_without_multiline(width, data):
    s = data.draw(texts(width, max_size=6)) + data.draw(st.sampled_from(["", "\n", "\n\n", "\r\n", "\u2028"]))
    dollar = re.compile("$")
    for i in range(len(s) + 1):
        assert probe.at_end(s, i) == (dollar.match(s, i) is not None)


@pytest.mark.parametrize("width", WIDTHS)
@BOUNDED
@given(data=st.data())
def test_strip_span_is_strip_and_rstrip_of_the_range(width, data):
    s = data.draw(texts(width))
    hi = data.draw(st.integers(0, len(s)))
    lo = data.draw(st.integers(0, hi))
    part = s[lo:hi]
    left = lo + len(part) - len(part.lstrip())
    assert probe.strip_span(s, lo, hi, True) == (left, left + len(part.strip()))
    assert probe.strip_span(s, lo, hi, False) == (lo, lo + len(part.rstrip()))
    whole_left = len(s) - len(s.lstrip())
    assert probe.strip_span_of(s, True) == (whole_left, whole_left + len(s.strip()))
    assert probe.strip_span_of(s, False) == (0, len(s.rstrip()))
