#!/usr/bin/env bash
# Builds ravelin into .venv and runs the example evaluation.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup-venv.sh
.venv/bin/python examples/grid.py
