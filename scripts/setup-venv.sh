#!/usr/bin/env bash
# Creates (or reuses) the virtual environment .venv in the repository and installs the distribution
# ravelin-grid (the package ravelin_grid and the extension module ravelin) into it with its test
# dependencies. pip builds in an isolated environment with the build requirements of
# pyproject.toml and SLEEF from Debian's archive (installed when missing); the build tree is kept in build/<wheel tag>.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/python.sh
source scripts/system-packages.sh
ravelin_need_sleef

venv=.venv
if [ -x "$venv/bin/python" ] && ! ravelin_is_py312 "$venv/bin/python"; then
    echo "Replacing $venv: it is not a Python 3.12 environment"
    rm -rf "$venv"
fi
if [ ! -x "$venv/bin/python" ]; then
    echo "Creating $venv with $PYTHON"
    "$PYTHON" -m venv "$venv"
fi

# This project was once installed as the distribution "ravelin" (a name another project has on the public
# index). An environment that still has it would hold two records of the same files, and removing the
# old one later would delete the new one's: it goes first. It is recognised by the files it installed.
if "$venv/bin/python" - <<'EOF'
import importlib.metadata as metadata, sys
try:
    files = metadata.distribution("ravelin").files or []
except metadata.PackageNotFoundError:
    sys.exit(1)
sys.exit(0 if any(str(path).startswith("ravelin_grid/") for path in files) else 1)
EOF
then
    echo "Removing the distribution 'ravelin', this project's former name, from $venv"
    "$venv/bin/python" -m pip uninstall --disable-pip-version-check -q -y ravelin
fi

echo "Building and installing ravelin-grid into $venv"
"$venv/bin/python" -m pip install --disable-pip-version-check -q ".[test]"
