#!/usr/bin/env bash
# Creates (or reuses) the virtual environment .venv in the repository and installs ravelin into it with
# its test dependencies. The build happens in build/<wheel tag>, so a re-install only recompiles what
# changed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/python.sh

venv=.venv
if [ -x "$venv/bin/python" ] && ! ravelin_is_py312 "$venv/bin/python"; then
    echo "Replacing $venv: it is not a Python 3.12 environment"
    rm -rf "$venv"
fi
if [ ! -x "$venv/bin/python" ]; then
    echo "Creating $venv with $PYTHON"
    "$PYTHON" -m venv "$venv"
fi

echo "Building and installing ravelin into $venv"
"$venv/bin/python" -m pip install --disable-pip-version-check -q ".[test]"
