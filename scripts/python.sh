# Sourced by the other scripts: sets PYTHON to a working Python 3.12 interpreter, or exits.
# Looks at, in order: $PYTHON, python3.12 on PATH, the newest 3.12 that pyenv has installed
# (under `pyenv root`, or $PYENV_ROOT or ~/.pyenv when pyenv is not on PATH).

ravelin_is_py312() {
    [ -n "$1" ] && "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1
}

ravelin_find_python() {
    if [ -n "${PYTHON:-}" ]; then
        if ravelin_is_py312 "$PYTHON"; then
            return 0
        fi
        echo "PYTHON=$PYTHON is not a working Python 3.12 interpreter" >&2
        return 1
    fi
    # A pyenv shim may exist for python3.12 and still fail, so it is run, not just found.
    if command -v python3.12 >/dev/null 2>&1 && ravelin_is_py312 python3.12; then
        PYTHON=$(python3.12 -c 'import sys; print(sys.executable)')
        return 0
    fi
    local root= candidate
    if command -v pyenv >/dev/null 2>&1; then
        root=$(pyenv root 2>/dev/null) || root=
    fi
    [ -n "$root" ] || root=${PYENV_ROOT:-$HOME/.pyenv}
    for candidate in $(ls -d "$root"/versions/3.12* 2>/dev/null | sort -V -r); do
        if ravelin_is_py312 "$candidate/bin/python"; then
            PYTHON=$candidate/bin/python
            return 0
        fi
    done
    return 1
}

if ! ravelin_find_python; then
    echo "ravelin needs Python 3.12: set PYTHON=/path/to/python3.12, put python3.12 on PATH, or install 3.12 with pyenv" >&2
    exit 1
fi
export PYTHON
