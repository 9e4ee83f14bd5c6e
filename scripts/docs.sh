#!/usr/bin/env bash
# Builds the documentation as HTML into build/docs (open build/docs/index.html): the guide, made of the
# README's sections (docs/guide, see docs/_ext/readme_sections.py), the API reference of ravelin_grid from its
# docstrings (docs/api.rst) and the gallery, whose examples (docs/gallery/*.py) run during the build and draw
# its pictures (docs/_ext/gallery.py). Warnings are errors; nothing is fetched from the network.
# Builds in .venv, running scripts/setup-venv.sh first when .venv lacks Sphinx or its ravelin_grid differs
# from the sources, so that the API reference is that of the tree.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
py=.venv/bin/python

installed_package() {  # prints the directory of the ravelin_grid that .venv imports
    "$py" -c 'import os, ravelin_grid; print(os.path.dirname(ravelin_grid.__file__))' 2>/dev/null
}
current() {
    local installed
    [ -x "$py" ] && "$py" -c 'import sphinx, myst_parser, matplotlib' 2>/dev/null && installed=$(installed_package) \
        && diff -rq --exclude=__pycache__ --exclude='*.so' python/ravelin_grid "$installed" >/dev/null
}
current || bash scripts/setup-venv.sh

rm -rf build/docs
SECONDS=0
if ! "$py" -m sphinx -b html -W --keep-going -q docs build/docs; then
    echo "FAILED: building the documentation (the warnings above are errors)" >&2
    exit 1
fi
echo "documentation built in ${SECONDS} s: build/docs/index.html"
