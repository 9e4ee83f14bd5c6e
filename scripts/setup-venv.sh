#!/usr/bin/env bash
# Creates (or reuses) a virtual environment in the repository and installs the distribution ravelin-grid
# (the package ravelin_grid and the extension module ravelin) into it with its test dependencies. pip
# builds in an isolated environment with the build requirements of pyproject.toml and SLEEF from Debian's
# archive (installed when missing); the build tree is kept in build/<wheel tag>, one per Python version.
#
#   bash scripts/setup-venv.sh           .venv, with Python 3.12 (the one the scripts and tools use)
#   bash scripts/setup-venv.sh VERSION   .venv-VERSION, with Python VERSION (3.11, 3.12 or 3.13)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

case $# in
    0) venv=.venv ;;
    1) ravelin_python_version=$1 venv=.venv-$1 ;;
    *) echo "usage: bash scripts/setup-venv.sh [VERSION]" >&2; exit 2 ;;
esac
source scripts/python.sh
source scripts/system-packages.sh
ravelin_need_sleef

if [ -x "$venv/bin/python" ] && ! ravelin_is_python_version "$venv/bin/python" "$ravelin_python_version"; then
    echo "Replacing $venv: it is not a Python $ravelin_python_version environment"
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
