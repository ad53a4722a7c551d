#!/usr/bin/env bash
# Makes .venv with the tool's interpreter (CPython 3.10) and builds and
# installs the package into it. Safe to run again: the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

venv="${TARVOK_VENV:-.venv}"

find_python() {
    local candidate
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.10*/bin/python3.10; do
        if [ -x "$candidate" ]; then echo "$candidate"; return; fi
    done
    if command -v python3.10 >/dev/null 2>&1 && python3.10 -c pass >/dev/null 2>&1; then
        command -v python3.10; return
    fi
    echo "setup: no CPython 3.10 found; falling back to $(command -v python3) ($(python3 -V 2>&1))" >&2
    command -v python3
}

if [ ! -x "$venv/bin/python" ]; then
    python="$(find_python)"
    echo "setup: creating $venv with $python" >&2
    "$python" -m venv "$venv"
fi

pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
"${pip[@]}" install --upgrade pip
"${pip[@]}" install "scikit-build-core>=0.10" "nanobind>=2.4"
echo "setup: building the extension modules" >&2
build_opts=()
# Several working copies may share a checkout; each can keep its own build.
if [ -n "${TARVOK_BUILD_DIR:-}" ]; then build_opts=(--config-settings="build-dir=$TARVOK_BUILD_DIR"); fi
"${pip[@]}" install --no-build-isolation "${build_opts[@]}" ".${1:-}"
