#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the whole test suite. pytest fails when no
# test was collected, so an empty run never passes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh "[test]"
exec "${TARVOK_VENV:-.venv}/bin/python" -m pytest "$@"
