#!/usr/bin/env bash
# Runs bench/grid_bench.py (ravelin_grid against NumPy, numexpr, numba and the fill limit) with the
# arguments given, e.g. --quick, --repeat N, --cases sin,gauss, --markdown, --two-cores 0,1.
#
# It uses what .venv already has and installs nothing: a peer that cannot be imported (numexpr, numba,
# mpmath) has its columns read n/a, with a note under the tables; without scipy (NumPy's erf) the erf case
# is skipped. Build and install the package first (scripts/setup-venv.sh) when ravelin_grid itself is
# missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

python=.venv/bin/python
if [ ! -x "$python" ]; then
    echo "No .venv here: run scripts/setup-venv.sh first" >&2
    exit 1
fi

for module in numexpr numba mpmath; do
    "$python" -c "import $module" >/dev/null 2>&1 \
        || echo "$module is not installed in .venv: its columns are skipped" >&2
done
"$python" -c "import scipy.special" >/dev/null 2>&1 \
    || echo "scipy is not installed in .venv: the erf case is skipped" >&2

# The package measured is the source tree's python/ravelin_grid when its native part is built there, else
# the one installed in .venv (scripts/setup-venv.sh builds and installs it there).
package=python/ravelin_grid
if ! compgen -G "$package/_native*.so" >/dev/null; then
    installed="$("$python" -I -c 'import importlib.util, os
spec = importlib.util.find_spec("ravelin_grid")
print(os.path.dirname(spec.origin) if spec and spec.origin else "")' 2>/dev/null || true)"
    if [ -n "$installed" ] && compgen -G "$installed/_native*.so" >/dev/null; then
        echo "No native part in $package: measuring the package installed in .venv ($installed)" >&2
        package="$installed"
    fi
fi

# The run measures a copy of that package, native part included: a rebuild of its _native*.so during the
# run then changes nothing under the running processes. A native part written in the last two seconds,
# or while it is copied, may be half-built: copy again.
native_state() { stat -c '%Y %s %i' "$package"/_native*.so 2>/dev/null || true; }
snapshot="$(mktemp -d)"
trap 'rm -rf "$snapshot"' EXIT
for _ in $(seq 60); do
    before="$(native_state)"
    rm -rf "$snapshot/ravelin_grid"
    cp -R -p "$package" "$snapshot/ravelin_grid"
    after="$(native_state)"
    newest="$( (stat -c '%Y' "$package"/_native*.so 2>/dev/null || true) | sort -n | tail -1)"
    if [ "$before" = "$after" ] && [ $(( $(date +%s) - ${newest:-0} )) -ge 2 ]; then
        break
    fi
    sleep 1
done
export PYTHONPATH="$snapshot${PYTHONPATH:+:$PYTHONPATH}"
"$python" bench/grid_bench.py "$@"
