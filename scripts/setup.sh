#!/usr/bin/env bash
# Makes .venv with the tool's interpreter (CPython 3.10) and builds and
# installs the package into it. Safe to run again: the build is incremental.
#
#   TARVOK_PYTHON     the interpreter to make the venv with (read only when the
#                     venv is made; default: pyenv's 3.10, else python3.10,
#                     else python3)
#   TARVOK_VENV       the venv (default .venv)
#   TARVOK_BUILD_DIR  the build directory (default build/<wheel tag>)
#   TARVOK_BUILD_TYPE the CMake build type (default Release; Debug keeps the
#                     assertions of the interpreter's headers live)
set -euo pipefail
cd "$(dirname "$0")/.."

venv="${TARVOK_VENV:-.venv}"

find_python() {
    local candidate
    if [ -n "${TARVOK_PYTHON:-}" ]; then echo "$TARVOK_PYTHON"; return; fi
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.10*/bin/python3.10; do
        if [ -x "$candidate" ]; then echo "$candidate"; return; fi
    done
    if command -v python3.10 >/dev/null 2>&1 && python3.10 -c pass >/dev/null 2>&1; then
        command -v python3.10; return
    fi
    echo "setup: no CPython 3.10 found; falling back to $(command -v python3) ($(python3 -V 2>&1))" >&2
    command -v python3
}

# A Debian-packaged interpreter has no venv module and no headers until its
# -venv and -dev packages are in, and a fresh machine may have no C++
# compiler: install what is missing where this is Debian and we are root,
# else say what to install.
ensure_prerequisites() {
    local python="$1" version missing=() debian=()
    version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    if ! "$python" -c 'import ensurepip, venv' >/dev/null 2>&1; then missing+=(venv); debian+=("python$version-venv"); fi
    if ! "$python" -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
        missing+=(headers); debian+=("python$version-dev")
    fi
    if ! command -v "${CXX:-c++}" >/dev/null 2>&1 && ! command -v g++ >/dev/null 2>&1; then
        missing+=("C++ compiler"); debian+=(g++)
    fi
    [ ${#missing[@]} -eq 0 ] && return
    local owned=no
    if command -v dpkg >/dev/null 2>&1 && dpkg -S "$(readlink -f "$python")" >/dev/null 2>&1; then owned=yes; fi
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1 && { [ $owned = yes ] || [ "${missing[*]}" = "C++ compiler" ]; }; then
        echo "setup: installing ${debian[*]} (missing: ${missing[*]})" >&2
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debian[@]}" >/dev/null
        return
    fi
    echo "setup: $python lacks: ${missing[*]} (on Debian: apt-get install ${debian[*]})" >&2
    exit 1
}

if [ ! -x "$venv/bin/python" ]; then
    python="$(find_python)"
    ensure_prerequisites "$python"
    echo "setup: creating $venv with $python" >&2
    "$python" -m venv "$venv"
elif [ -n "${TARVOK_PYTHON:-}" ]; then
    have="$("$venv/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    want="$("$TARVOK_PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    if [ "$have" != "$want" ]; then
        echo "setup: $venv has Python $have, not $want: TARVOK_PYTHON is read only when the venv is made" >&2
    fi
fi

pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
"${pip[@]}" install --upgrade pip
"${pip[@]}" install "scikit-build-core>=0.10" "nanobind>=2.4"
# Without build isolation nobody installs what the build backend needs beyond
# itself (CMake, and Ninja where there is no make) when the machine lacks it:
# ask the backend, as an isolated build would.
backend_needs="$("$venv/bin/python" -c 'from scikit_build_core.build import get_requires_for_build_wheel
print(" ".join(get_requires_for_build_wheel()))')"
# shellcheck disable=SC2086  # requirement strings hold no spaces
if [ -n "$backend_needs" ]; then "${pip[@]}" install $backend_needs; fi
echo "setup: building the extension modules" >&2
build_opts=()
# Several working copies may share a checkout; each can keep its own build.
if [ -n "${TARVOK_BUILD_DIR:-}" ]; then build_opts+=(--config-settings="build-dir=$TARVOK_BUILD_DIR"); fi
if [ -n "${TARVOK_BUILD_TYPE:-}" ]; then build_opts+=(--config-settings="cmake.build-type=$TARVOK_BUILD_TYPE"); fi
"${pip[@]}" install --no-build-isolation "${build_opts[@]}" ".${1:-}"
