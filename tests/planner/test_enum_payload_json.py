"""The platform enumeration command writes its small JSON payload natively.

While the module's json and json.dumps are the host's own and the table id is
a plain str or int, the payload is written without the host's encoder; the
command must be the one json.dumps(..., ensure_ascii=False,
separators=(",", ":")) gives, character for character.
"""

import json
import types

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from tarvok.query.services.planner import tolvane as tv

IDS = st.one_of(
    st.text(),
    st.text(st.characters(blacklist_categories=())),  # lone surrogates included
    st.text(alphabet="\"\\'\x00\x01\x08\x09\x0a\x0c\x0d\x1f\x7f\x85\u2028\u2029 ab9中", max_size=12),
    st.integers(),
    st.integers(-(10**40), 10**40),
)


def host_command(table_id, monkeypatch):
    """The command built through a json that is not the module's own."""
    monkeypatch.setattr(tv, "json", types.SimpleNamespace(dumps=json.dumps))
    try:
        return tv._platform_enum_command(table_id)
    finally:
        monkeypatch.undo()


@settings(max_examples=400, deadline=None)
@given(IDS)
@example('a"b\\c')
@example("\x00\x1f\x7f")
@example("\ud800x")
@example("it's")
@example(-(2**70))
def test_native_payload_equals_the_hosts(table_id):
    with pytest.MonkeyPatch.context() as mp:
        expected = host_command(table_id, mp)
    assert tv._platform_enum_command(table_id) == expected


def test_a_replaced_dumps_is_called(monkeypatch):
    calls = []
    original = json.dumps

    def dumps(value, **kwargs):
        calls.append(value)
        return original(value, **kwargs)

    monkeypatch.setattr(json, "dumps", dumps)
    command = tv._platform_enum_command("t1")
    assert calls == [{"tableId": "t1", "dimensions": [{"field": "platform_name", "alias": "platform_name"}],
                      "metrics": [], "limit": 100}]
    assert '{"tableId":"t1",' in command
