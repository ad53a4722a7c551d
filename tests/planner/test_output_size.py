"""The output-size guard measures a record as the host's compact JSON does.

Plain records are measured without writing them out; the guard must agree
with len(json.dumps(record, ensure_ascii=False, separators=(",", ":"))
.encode("utf-8")) to the byte, and leave everything else to the host.
"""

import collections
import functools
import json

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvok.query.services.planner import tolvane as tv

CHART_QUERY = "图表 1b4e28ba-2fa1-11d2-883f-0016d3cca427"

SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(-(2**70), 2**70), st.floats(),
    st.text(), st.text(st.characters(min_codepoint=0, max_codepoint=0x40)),
    st.text(st.characters(blacklist_categories=())),  # lone surrogates included
)
PLAIN = st.recursive(
    SCALARS,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner),
                            st.dictionaries(st.text(max_size=5), inner, max_size=4)),
    max_leaves=25,
)
ODD = st.recursive(
    SCALARS,
    lambda inner: st.one_of(st.lists(inner, max_size=3),
                            st.dictionaries(st.one_of(st.text(max_size=3), st.integers(), st.booleans(),
                                                      st.none(), st.floats()), inner, max_size=3),
                            st.builds(collections.OrderedDict, st.dictionaries(st.text(max_size=3), inner,
                                                                                max_size=2))),
    max_leaves=10,
)


def host_outcome(record):
    try:
        return len(json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))
    except Exception as exc:
        return type(exc)


def guard_outcome(monkeypatch, record, limit):
    monkeypatch.setattr(tv, "_build_chart_query_contract", lambda query, uuids: record)
    monkeypatch.setattr(tv, "MAX_OUTPUT_BYTES", limit)
    try:
        tv.build_model_tolvane(None, CHART_QUERY)
    except RuntimeError as exc:
        assert str(exc) == "tolvane_output_too_large"
        return "too large"
    except Exception as exc:
        return type(exc)
    return "fits"


@settings(max_examples=400, deadline=None)
@given(st.one_of(PLAIN, ODD))
def test_guard_measures_as_the_host(record):
    with pytest.MonkeyPatch.context() as monkeypatch:
        expected = host_outcome(record)
        if isinstance(expected, int):
            assert guard_outcome(monkeypatch, record, expected) == "fits"
            assert guard_outcome(monkeypatch, record, expected - 1) == "too large"
        else:
            assert guard_outcome(monkeypatch, record, 10**9) is expected


@pytest.mark.parametrize("make, error", [
    (lambda: (lambda d: d.update(self=d) or d)({}), ValueError),          # a cycle
    (lambda: (lambda l: l.append(l) or l)([]), ValueError),
    (lambda: {"x": object()}, TypeError),
    (lambda: {"x": "\ud800"}, UnicodeEncodeError),
    (lambda: functools.reduce(lambda inner, _: {"k": [inner]}, range(300), "deep"), None),
])
def test_guard_leaves_the_rest_to_the_host(monkeypatch, make, error):
    record = make()
    outcome = guard_outcome(monkeypatch, record, 10**9)
    assert outcome == (error if error else "fits")
