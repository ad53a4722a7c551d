#!/usr/bin/env bash
# Prints the path of a debug CPython (built with Py_DEBUG, which asserts the
# C API's own rules); when none can be had, prints why in one line instead
# and exits 1.
# A python3.Nd already on PATH is used (the highest N); else, as root on
# Debian (apt), the newest python3.N-dbg the package lists offer is
# installed, after refreshing the lists where they offer none or the install
# fails.
# Only 3.10 and newer count: the modules are built for those.
set -uo pipefail

probe='import sys, sysconfig
ok = (sys.implementation.name == "cpython" and hasattr(sys, "gettotalrefcount")
      and sys.version_info >= (3, 10) and not sysconfig.get_config_var("Py_GIL_DISABLED"))
print(sys.executable if ok else "")'

# The highest python3.Nd on PATH that really is a debug build.
find_debug() {
    local dir candidate name best="" best_minor=-1 minor path
    IFS=: read -ra dirs <<<"${PATH:-}"
    for dir in "${dirs[@]}"; do
        for candidate in "${dir:-.}"/python3.*d; do
            name="${candidate##*/}"
            [[ "$name" =~ ^python3\.([0-9]+)d$ ]] && [ -x "$candidate" ] || continue
            minor="${BASH_REMATCH[1]}"
            [ "$minor" -gt "$best_minor" ] || continue
            path="$(timeout 30 "$candidate" -c "$probe" 2>/dev/null)" || continue
            [ -n "$path" ] || continue
            best="$path"
            best_minor="$minor"
        done
    done
    [ -n "$best" ] && echo "$best"
}

# The newest python3.N-dbg in the package lists, or nothing.
newest_package() {
    apt-cache pkgnames python3. 2>/dev/null | grep -E '^python3\.[0-9]+-dbg$' | sort -t. -k2 -n | tail -n 1
}

if found="$(find_debug)"; then
    echo "$found"
    exit 0
fi
if ! command -v apt-get >/dev/null 2>&1 || ! command -v apt-cache >/dev/null 2>&1; then
    echo "no apt: no python3.N-dbg package to install"
    exit 1
fi
if [ "$(id -u)" != 0 ]; then
    echo "not root: cannot install a python3.N-dbg package"
    exit 1
fi
package="$(newest_package)"
if [ -z "$package" ]; then
    apt-get update -qq >/dev/null 2>&1
    package="$(newest_package)"
fi
if [ -z "$package" ]; then
    echo "the package lists offer no python3.N-dbg"
    exit 1
fi
echo "debug_python: installing $package" >&2
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$package" >/dev/null 2>&1; then
    apt-get update -qq >/dev/null 2>&1
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$package" >/dev/null 2>&1; then
        echo "installing $package failed"
        exit 1
    fi
fi
if found="$(find_debug)"; then
    echo "$found"
    exit 0
fi
echo "$package is installed but gives no debug CPython 3.10 or newer"
exit 1
