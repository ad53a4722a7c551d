"""scripts/newest_python.sh, which picks the interpreter of CI's second run,
against fake interpreters under a private pyenv root and PATH: each fake
answers the script's question with a fixed version, as a real one would."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "newest_python.sh"


def final(minor, micro):
    return f"cpython final 0 3 {minor} {micro}"


# Each fake: (where, its answer). "pyenv/V" is pyenv's versions/V/bin/python3;
# "bin/NAME" and "usr/NAME" lie in the first and second PATH directories.
# An answer of None makes the fake fail, as a pyenv shim does for a version
# that is not selected.
CASES = [
    pytest.param([("pyenv/3.9.18", final(9, 18)), ("pyenv/3.10.13", final(10, 13)),
                  ("pyenv/3.13.0", final(13, 0))], [], "3.13 pyenv/3.13.0", id="minor-is-a-number"),
    pytest.param([("pyenv/3.13.0", final(13, 0)), ("usr/python3", final(14, 0))], [],
                 "3.14 usr/python3", id="newer-python3-on-path"),
    pytest.param([("usr/python3", final(13, 1))], [], "3.13 usr/python3", id="no-pyenv"),
    pytest.param([("pyenv/3.12.1", final(12, 1)), ("bin/python3.12", final(12, 8)), ("usr/python3.12", final(12, 3))],
                 [], "3.12 bin/python3.12", id="higher-micro-wins"),
    pytest.param([("pyenv/3.12.1", final(12, 1)), ("bin/python3.12", final(12, 1))], [],
                 "3.12 pyenv/3.12.1", id="tie-goes-to-first-found"),
    pytest.param([("pyenv/3.13.0", final(13, 0)), ("pyenv/3.14.0rc1", "cpython candidate 0 3 14 0"),
                  ("bin/python3.15", "cpython alpha 0 3 15 0")], [], "3.13 pyenv/3.13.0", id="pre-releases"),
    pytest.param([("pyenv/3.12.1", final(12, 1)), ("pyenv/3.13.0t", "cpython final 1 3 13 0")], [],
                 "3.12 pyenv/3.12.1", id="free-threaded"),
    pytest.param([("pyenv/3.10.13", final(10, 13)), ("bin/python3", "pypy final 0 3 11 0")], [],
                 "3.10 pyenv/3.10.13", id="not-cpython"),
    pytest.param([("pyenv/3.13.0", final(13, 0)), ("bin/python3.14-config", final(14, 0)),
                  ("bin/python3.14t", final(14, 0))], [], "3.13 pyenv/3.13.0", id="other-names-not-run"),
    pytest.param([("pyenv/3.12.1", final(12, 1)), ("bin/python3.14", None)], [],
                 "3.12 pyenv/3.12.1", id="failing-shim"),
    pytest.param([], [], None, id="none"),
    pytest.param([("pyenv/3.10.13", final(10, 13)), ("pyenv/3.13.0", final(13, 0))], ["--newer-than", "3.10"],
                 "3.13 pyenv/3.13.0", id="newer-than-found"),
    pytest.param([("pyenv/3.10.13", final(10, 13))], ["--newer-than", "3.10"], None, id="only-3.10"),
    # No 3.10 on the machine: the first run fell back to python3 itself.
    pytest.param([("usr/python3", final(13, 1))], ["--newer-than", "3.13"], None, id="only-the-fallback"),
]


@pytest.fixture
def machine(tmp_path):
    """A pyenv root, two PATH directories, and the few tools the script runs."""
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in ("timeout", "readlink"):
        (tools / tool).symlink_to(shutil.which(tool))
    dirs = {"bin": tmp_path / "bin", "usr": tmp_path / "usr"}
    for directory in dirs.values():
        directory.mkdir()
    env = {"PATH": os.pathsep.join(map(str, [tools, dirs["bin"], dirs["usr"]])),
           "PYENV_ROOT": str(tmp_path / "pyenv"), "HOME": str(tmp_path)}

    def place(where, answer):
        top, _, rest = where.partition("/")
        path = tmp_path / "pyenv" / "versions" / rest / "bin" / "python3" if top == "pyenv" else dirs[top] / rest
        path.parent.mkdir(parents=True, exist_ok=True)
        body = f'echo "{answer} $0"' if answer is not None else "exit 1"
        path.write_text(f"#!/bin/sh\n{body}\n")
        path.chmod(0o755)
        return path

    return place, env


@pytest.mark.parametrize("fakes, args, expected", CASES)
def test_newest_python(machine, fakes, args, expected):
    place, env = machine
    paths = {where: place(where, answer) for where, answer in fakes}
    run = subprocess.run([shutil.which("bash"), str(SCRIPT), *args], env=env, capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    if expected is None:
        assert run.stdout == ""
    else:
        version, where = expected.split()
        assert run.stdout == f"{version} {paths[where]}\n"
