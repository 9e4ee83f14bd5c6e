#!/usr/bin/env bash
# Creates (or reuses) the virtual environment .venv in the repository and installs ravelin into it with
# its test dependencies. pip builds in an isolated environment with the build requirements of
# pyproject.toml; the build tree is kept in build/<wheel tag>.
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
