"""The platform enumeration command carries its payload as the module's
json.dumps writes it (compact, ensure_ascii off), read when the command is
made: the payload parses back to the same values, and a replaced json or
json.dumps is the one that writes it.
"""

import json
import shlex
import types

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


def payload_of(table_id):
    return {"tableId": table_id, "dimensions": [{"field": "platform_name", "alias": "platform_name"}],
            "metrics": [], "limit": 100}


def payload_text(command):
    """The --json argument of a command, as the shell hands it over."""
    _, rest = command.split(" --json '", 1)
    assert rest.endswith("' --run --pretty")
    return rest[: -len("' --run --pretty")].replace("'\\''", "'")


@settings(max_examples=400, deadline=None)
@given(IDS)
@example('a"b\\c')
@example("\x00\x1f\x7f")
@example("\x1f\x7f")
@example("\ud800x")
@example("it's")
@example(-(2**70))
def test_payload_parses_back_to_the_same_values(table_id):
    command = tv._platform_enum_command(table_id)
    if table_id == "" or (isinstance(table_id, str) and "\0" in table_id):
        assert command is None
        return
    text = payload_text(command)
    assert json.loads(text) == payload_of(table_id)
    assert text == json.dumps(payload_of(table_id), ensure_ascii=False, separators=(",", ":"))


def test_a_replaced_dumps_is_called(monkeypatch):
    calls = []
    original = json.dumps

    def dumps(value, **kwargs):
        calls.append(value)
        return original(value, **kwargs)

    monkeypatch.setattr(json, "dumps", dumps)
    command = tv._platform_enum_command("t1")
    assert calls == [payload_of("t1")]
    assert '{"tableId":"t1",' in command


def test_a_replaced_json_module_writes_the_payload(monkeypatch):
    seen = []

    def dumps(value, **kwargs):
        seen.append(kwargs)
        return "PAYLOAD's"

    monkeypatch.setattr(tv, "json", types.SimpleNamespace(dumps=dumps))
    command = tv._platform_enum_command(7)
    assert seen == [{"ensure_ascii": False, "separators": (",", ":")}]
    assert shlex.split(command)[6] == "PAYLOAD's"
    monkeypatch.undo()
    assert json.loads(shlex.split(tv._platform_enum_command(7))[6]) == payload_of(7)
