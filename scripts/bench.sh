#!/usr/bin/env bash
# Builds ravelin into .venv, adds the benchmark's peers (numexpr, and matplotlib for --plot) when they
# are missing, and runs bench/bench.py with the arguments given, e.g. --quick, --repeat N,
# --plot FILE.png, --markdown.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup-venv.sh >&2  # stdout carries only the tables

missing=()
for module in numexpr matplotlib; do
    .venv/bin/python -c "import $module" >/dev/null 2>&1 || missing+=("$module")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing ${missing[*]} into .venv" >&2
    # Both are optional: without numexpr its column is skipped, without matplotlib --plot fails.
    .venv/bin/python -m pip install --disable-pip-version-check -q "${missing[@]}" \
        || echo "Could not install ${missing[*]}; going on without" >&2
fi

exec .venv/bin/python bench/bench.py "$@"
