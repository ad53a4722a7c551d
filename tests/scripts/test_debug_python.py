"""scripts/debug_python.sh, which finds (or installs) the interpreter of CI's
debug run, against fake interpreters and a fake apt on a private PATH: a fake
python3.Nd answers the script's probe with its own path when it plays a
debug build, and with nothing when it does not."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "debug_python.sh"


@pytest.fixture
def machine(tmp_path):
    """Two PATH directories with the tools the script runs; `place` puts a
    fake interpreter or command into one of them."""
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in ("timeout", "grep", "sort", "tail", "cat", "chmod"):
        (tools / tool).symlink_to(shutil.which(tool))
    dirs = {"bin": tmp_path / "bin", "usr": tmp_path / "usr"}
    for directory in dirs.values():
        directory.mkdir()
    env = {"PATH": os.pathsep.join(map(str, [tools, dirs["bin"], dirs["usr"]])), "HOME": str(tmp_path)}

    def place(where, body):
        top, _, name = where.partition("/")
        path = dirs[top] / name
        path.write_text(f"#!/bin/sh\n{body}\n")
        path.chmod(0o755)
        return path

    def run():
        return subprocess.run([shutil.which("bash"), str(SCRIPT)], env=env, capture_output=True, text=True,
                              timeout=60)

    return place, run, dirs, tmp_path


DEBUG = 'echo "$0"'
NOT_DEBUG = "echo"


@pytest.mark.parametrize("fakes, chosen", [
    pytest.param({"bin/python3.11d": DEBUG, "usr/python3.13d": DEBUG}, "usr/python3.13d", id="highest-minor"),
    pytest.param({"bin/python3.9d": DEBUG, "bin/python3.12d": DEBUG}, "bin/python3.12d", id="minor-is-a-number"),
    pytest.param({"bin/python3.13d": NOT_DEBUG, "usr/python3.11d": DEBUG}, "usr/python3.11d",
                 id="release-build-under-a-debug-name"),
    pytest.param({"bin/python3.12d": "exit 1", "usr/python3.11d": DEBUG}, "usr/python3.11d", id="failing-fake"),
])
def test_debug_interpreter_on_path_is_used(machine, fakes, chosen):
    place, run, _, _ = machine
    paths = {where: place(where, body) for where, body in fakes.items()}
    # Never asked: an interpreter on PATH needs no install.
    place("bin/apt-get", "exit 99")
    result = run()
    assert (result.returncode, result.stdout) == (0, f"{paths[chosen]}\n"), result.stderr


# A fake apt: apt-cache lists what `offer` holds (after `apt-get update`, what
# `offer-updated` holds); apt-get install makes a debug python3.Nd in bin/ for
# a python3.N-dbg, unless `broken` exists. Every apt-get call is logged.
APT_CACHE = 'cat "$STATE/offer"'
APT_GET = """echo "$*" >>"$STATE/log"
case "$1" in
update) [ -f "$STATE/offer-updated" ] && cat "$STATE/offer-updated" >"$STATE/offer"; exit 0;;
install) [ -f "$STATE/broken" ] && exit 100
    for p; do case "$p" in python3.*-dbg) v="${p%-dbg}"
        printf '#!/bin/sh\\necho "$0"\\n' >"$BIN/${v}d"; chmod 755 "$BIN/${v}d";; esac; done;;
esac"""


@pytest.mark.parametrize("uid, offer, updated, broken, expected, calls", [
    pytest.param(0, "python3.11-dbg\npython3.9-dbg\npython3.13-dbg\npython3-dbg\npython3.13-dbg-extra\n", None,
                 False, "bin/python3.13d", ["install -y -qq --no-install-recommends python3.13-dbg"],
                 id="newest-package-installed"),
    pytest.param(0, "", "python3.11-dbg\n", False, "bin/python3.11d",
                 ["update -qq", "install -y -qq --no-install-recommends python3.11-dbg"],
                 id="lists-refreshed-when-empty"),
    pytest.param(0, "", "", False, "the package lists offer no python3.N-dbg", ["update -qq"],
                 id="no-such-package"),
    pytest.param(0, "python3.11-dbg\n", None, True, "installing python3.11-dbg failed",
                 ["install -y -qq --no-install-recommends python3.11-dbg", "update -qq",
                  "install -y -qq --no-install-recommends python3.11-dbg"], id="install-fails"),
    pytest.param(1000, "python3.11-dbg\n", None, False, "not root: cannot install a python3.N-dbg package", [],
                 id="not-root"),
])
def test_package_installed_where_none_is_on_path(machine, uid, offer, updated, broken, expected, calls):
    place, run, dirs, tmp_path = machine
    state = tmp_path / "state"
    state.mkdir()
    (state / "offer").write_text(offer)
    if updated is not None:
        (state / "offer-updated").write_text(updated)
    if broken:
        (state / "broken").write_text("")
    place("usr/id", f"echo {uid}")
    place("usr/apt-cache", f'STATE="{state}"\n{APT_CACHE}')
    place("usr/apt-get", f'STATE="{state}" BIN="{dirs["bin"]}"\n{APT_GET}')
    result = run()
    log = (state / "log").read_text().splitlines() if (state / "log").exists() else []
    assert log == calls
    if expected.startswith("bin/"):
        assert (result.returncode, result.stdout) == (0, f"{dirs['bin'] / expected[4:]}\n"), result.stderr
    else:
        assert (result.returncode, result.stdout) == (1, expected + "\n")


def test_no_apt_no_interpreter(machine):
    _, run, _, _ = machine
    result = run()
    assert (result.returncode, result.stdout) == (1, "no apt: no python3.N-dbg package to install\n")
