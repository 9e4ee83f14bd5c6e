# Sourced by the other scripts: sets PYTHON to a working interpreter of the Python version in
# $ravelin_python_version (3.11, 3.12 or 3.13; 3.12, the default, when the sourcing script leaves it
# unset), or exits. Looks at, in order: $PYTHON (which must then be of that version), python3.X on PATH,
# the newest 3.X that pyenv has installed (under `pyenv root`, or $PYENV_ROOT or ~/.pyenv when pyenv is
# not on PATH).

# The versions the project supports (pyproject.toml's requires-python), and the one a plain set-up uses.
ravelin_python_versions=(3.11 3.12 3.13)
ravelin_default_python_version=3.12

ravelin_is_python_version() {  # interpreter, version such as 3.12
    [ -n "$1" ] && "$1" -c 'import sys; sys.exit(0 if "%d.%d" % sys.version_info[:2] == sys.argv[1] else 1)' \
        "$2" >/dev/null 2>&1
}

ravelin_is_supported_python_version() {  # version such as 3.12
    local version
    for version in "${ravelin_python_versions[@]}"; do
        [ "$1" = "$version" ] && return 0
    done
    return 1
}

ravelin_find_python() {  # version such as 3.12
    local version=$1
    if [ -n "${PYTHON:-}" ]; then
        if ravelin_is_python_version "$PYTHON" "$version"; then
            return 0
        fi
        echo "PYTHON=$PYTHON is not a working Python $version interpreter" >&2
        return 1
    fi
    # A pyenv shim may exist for python3.X and still fail, so it is run, not just found.
    if command -v "python$version" >/dev/null 2>&1 && ravelin_is_python_version "python$version" "$version"; then
        PYTHON=$("python$version" -c 'import sys; print(sys.executable)')
        return 0
    fi
    local root= candidate
    if command -v pyenv >/dev/null 2>&1; then
        root=$(pyenv root 2>/dev/null) || root=
    fi
    [ -n "$root" ] || root=${PYENV_ROOT:-$HOME/.pyenv}
    for candidate in $(ls -d "$root/versions/$version".* 2>/dev/null | sort -V -r); do
        if ravelin_is_python_version "$candidate/bin/python" "$version"; then
            PYTHON=$candidate/bin/python
            return 0
        fi
    done
    return 1
}

ravelin_python_version=${ravelin_python_version:-$ravelin_default_python_version}
if ! ravelin_is_supported_python_version "$ravelin_python_version"; then
    echo "ravelin supports Python ${ravelin_python_versions[*]}, not '$ravelin_python_version'" >&2
    exit 2
fi
if ! ravelin_find_python "$ravelin_python_version"; then
    echo "ravelin needs Python $ravelin_python_version here: set PYTHON=/path/to/python$ravelin_python_version," \
        "put python$ravelin_python_version on PATH, or install $ravelin_python_version with pyenv" >&2
    exit 1
fi
export PYTHON
