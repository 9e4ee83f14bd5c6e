#!/usr/bin/env bash
# Runs bench/reduce_bench.py (rg.sum against numba's prange reduction, numexpr's sum() and NumPy's sum of
# the evaluated array) with the arguments given, e.g. --quick, --repeat N, --cases mixed,sin, --big.
#
# It uses what .venv already has and installs nothing: a peer that cannot be imported has its columns
# read n/a. The package measured is the source tree's python/ravelin_grid when its native part is built
# there, else the one installed in .venv (scripts/setup-venv.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

python=.venv/bin/python
if [ ! -x "$python" ]; then
    echo "No .venv here: run scripts/setup-venv.sh first" >&2
    exit 1
fi
if compgen -G "python/ravelin_grid/_native*.so" >/dev/null; then
    export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
fi
exec "$python" bench/reduce_bench.py "$@"
