#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the demonstration on the bundled inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec "${TARVOK_VENV:-.venv}/bin/python" examples/demo.py "$@"
