#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the whole test suite. pytest fails when no
# test was collected, so an empty run never passes.
#
#   TARVOK_DEV_MODE=1  runs pytest under `-X dev` (the interpreter's own
#                      run-time checks)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh "[test]"
dev=()
if [ "${TARVOK_DEV_MODE:-}" = 1 ]; then dev=(-X dev); fi
exec "${TARVOK_VENV:-.venv}/bin/python" "${dev[@]}" -m pytest "$@"
