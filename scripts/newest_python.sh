#!/usr/bin/env bash
# Prints "MAJOR.MINOR PATH" of the newest CPython on this machine, or nothing
# when there is none (with --newer-than 3.N: none newer than 3.N).
# Candidates are pyenv's versions and every python3 and python3.N on PATH;
# each is asked for its own version, so a name that lies (a pyenv shim for a
# version not selected, a broken link) costs nothing.
# Only final, GIL-enabled releases count: the modules are built for those.
# On equal MAJOR.MINOR the higher micro release wins, then the first found.
set -uo pipefail

floor=-1
if [ "${1:-}" = --newer-than ]; then
    floor="${2#3.}"
    [[ "$floor" =~ ^[0-9]+$ ]] || { echo "newest_python: --newer-than wants 3.N, not '${2:-}'" >&2; exit 2; }
fi

probe='import sys, sysconfig
v = sys.version_info
print(sys.implementation.name, v.releaselevel, int(bool(sysconfig.get_config_var("Py_GIL_DISABLED"))),
      v.major, v.minor, v.micro, sys.executable)'

candidates=()
for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3; do
    [ -x "$candidate" ] && candidates+=("$candidate")
done
IFS=: read -ra path_dirs <<<"${PATH:-}"
for dir in "${path_dirs[@]}"; do
    for candidate in "${dir:-.}"/python3 "${dir:-.}"/python3.*; do
        # Not python3.13-config, nor python3.13t (free-threaded).
        [[ "${candidate##*/}" =~ ^python3(\.[0-9]+)?$ ]] || continue
        [ -x "$candidate" ] && candidates+=("$candidate")
    done
done

declare -A seen=()
best_key=-1
best=""
for candidate in "${candidates[@]}"; do
    real="$(readlink -f "$candidate")" || continue
    [ -z "${seen[$real]:-}" ] || continue
    seen[$real]=1
    out="$(timeout 30 "$candidate" -c "$probe" 2>/dev/null)" || continue
    read -r impl level no_gil major minor micro executable <<<"$out"
    [ "$impl" = cpython ] && [ "$level" = final ] && [ "$no_gil" = 0 ] && [ "$major" = 3 ] || continue
    [[ $minor =~ ^[0-9]+$ && $micro =~ ^[0-9]+$ ]] && [ "$minor" -gt "$floor" ] || continue
    key=$((minor * 1000 + micro))
    if [ "$key" -gt "$best_key" ]; then
        best_key=$key
        best="3.$minor $executable"
    fi
done
[ -n "$best" ] && echo "$best"
exit 0
