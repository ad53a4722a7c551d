"""A replaced host module is honoured on every path.

The module folds text and measures its output natively only while its
unicodedata (and that module's normalize) and its json (and json.dumps) are
the host's own. Replaced either way, on the module or on the host module,
the replacement does the work for every text and every record, the ones the
module would otherwise handle itself included.
"""

import json
import types
import unicodedata

import pytest
from core_sample import sample_adapter

from tarvok.query.services.planner import tolvane as tv

CHART_QUERY = "图表 1b4e28ba-2fa1-11d2-883f-0016d3cca427"


def bracketing(form, text):
    return f"<{text}>"


@pytest.fixture(params=["module attribute", "host module function"])
def replace_normalize(request, monkeypatch):
    """replace_normalize(fn): the module's unicodedata.normalize becomes fn."""

    def replace(fn):
        if request.param == "module attribute":
            monkeypatch.setattr(tv, "unicodedata", types.SimpleNamespace(normalize=fn))
        else:
            monkeypatch.setattr(unicodedata, "normalize", fn)

    return replace


@pytest.mark.parametrize("helper, text, expected", [
    ("_normalize", " abc ", "< abc >"),          # ASCII
    ("_normalize", "销售额", "<销售额>"),          # CJK ideographs
    ("_normalize", "ＦＢＡ　库存", "<ｆｂａ　库存>"),  # full-width forms, ideographic space
    ("_normalize", "ﬁ", "<fi>"),                # folded by the host in any case
    ("_normalize_enum", "Amazon SC", "<amazonsc>"),
    ("_normalize_enum", "项目 九部", "<项目九部>"),
    ("_normalize_enum", "ﬁ x", "<fix>"),
])
def test_keys_come_from_the_replacement(replace_normalize, helper, text, expected):
    replace_normalize(bracketing)
    assert getattr(tv, helper)(text) == expected


def test_chart_route_reads_the_replacement(replace_normalize):
    replace_normalize(lambda form, text: "导出图表 abcdef")
    assert tv._extract_chart_uuids("anything") == ["abcdef"]
    assert tv._chart_action("plain ascii") == "run"


def test_a_replacement_made_during_the_call_is_used_from_then_on(monkeypatch):
    # enum_fn runs between the two projections of one call: the labels and
    # the request folded before it must not stand in for the host after it.
    seen = []

    def enum_fn(table_id, field_name, *, limit):
        if field_name == "platform_name":
            monkeypatch.setattr(tv, "unicodedata", types.SimpleNamespace(
                normalize=lambda form, text: seen.append(text) or unicodedata.normalize(form, text)))
            return ["Amazon SC", "Amazon VC"]
        return []

    query = "查询销售日报本月亚马逊的销售额和订单量"
    contract = tv.build_model_tolvane(sample_adapter(), query, enum_fn=enum_fn)
    assert contract["execution_ref"]["platform_enum_source"] == "auto_enum_service"
    assert query in seen


def large_record():
    return {"contract": "c", "rows": ["行" * 100] * 400}


@pytest.fixture(params=["module attribute", "host module function"])
def replace_dumps(request, monkeypatch):
    """replace_dumps(fn): the module's json.dumps becomes fn."""

    def replace(fn):
        if request.param == "module attribute":
            monkeypatch.setattr(tv, "json", types.SimpleNamespace(dumps=fn))
        else:
            monkeypatch.setattr(json, "dumps", fn)

    return replace


@pytest.mark.parametrize("record, written, fits", [
    ({"contract": "c"}, "x" * 24001, False),   # a small plain record the replacement calls too large
    (large_record(), "{}", True),               # a large plain record it calls small
    ({"contract": "c"}, "ü" * 12001, False),    # measured in UTF-8 bytes
    ({"contract": "c"}, "ü" * 12000, True),
])
def test_output_size_guard_uses_the_replacement(monkeypatch, replace_dumps, record, written, fits):
    calls = []

    def dumps(value, **kwargs):
        calls.append(kwargs)
        return written

    monkeypatch.setattr(tv, "_build_chart_query_contract", lambda query, uuids: record)
    replace_dumps(dumps)
    if fits:
        assert tv.build_model_tolvane(None, CHART_QUERY) is record
    else:
        with pytest.raises(RuntimeError, match="^tolvane_output_too_large$"):
            tv.build_model_tolvane(None, CHART_QUERY)
    assert calls == [{"ensure_ascii": False, "separators": (",", ":")}]


def test_the_hosts_own_again_after_a_replacement_is_undone(monkeypatch):
    monkeypatch.setattr(tv, "json", types.SimpleNamespace(dumps=lambda value, **kwargs: "{}"))
    monkeypatch.setattr(tv, "_build_chart_query_contract", lambda query, uuids: large_record())
    tv.build_model_tolvane(None, CHART_QUERY)
    monkeypatch.setattr(tv, "json", json)
    with pytest.raises(RuntimeError, match="^tolvane_output_too_large$"):
        tv.build_model_tolvane(None, CHART_QUERY)
