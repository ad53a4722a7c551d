"""TARVOK_ID: the host's interned str of a literal, one object for good."""

from __future__ import annotations

import subprocess
import sys

import pytest

from tarvok import _native_probe as probe


def fresh(text: str) -> str:
    """An equal str that is another object (unless the host shares it)."""
    return "".join(list(text)) if len(text) > 1 else text


LITERALS = [
    (lambda: probe.id_site(), "tarvok probe: one site"),
    (lambda: probe.id_texts()[0], "排名"),
    (lambda: probe.id_texts()[1], "\U0001f600 ok\u2028"),
    (lambda: probe.id_texts()[2], ""),
    (lambda: probe.id_texts()[3], "get"),  # interned by the host long before
]


@pytest.mark.parametrize("made, literal", LITERALS)
def test_an_id_is_the_interned_literal(made, literal):
    value = made()
    assert type(value) is str
    assert value == literal
    assert sys.intern(fresh(literal)) is value
    assert made() is value


def test_one_site_gives_one_object_and_sites_share_it():
    looped = probe.id_loop(50)
    assert all(v is looped[0] for v in looped)
    assert probe.id_loop(1)[0] is looped[0]
    assert probe.id_other_site() is probe.id_site()


def test_an_id_is_the_object_the_host_interned_first():
    # In a fresh process the text is interned by the host before the
    # module's first use of the literal.
    script = (
        "import sys\n"
        "first = sys.intern(''.join(['tarvok probe: ', 'one site']))\n"
        "from tarvok import _native_probe as probe\n"
        "assert probe.id_site() is first\n"
        "assert probe.id_other_site() is first\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)
