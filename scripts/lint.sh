#!/usr/bin/env bash
# Checks the layout and the lint of the sources: ruff check and ruff format on the Python files (settings in
# pyproject.toml), clang-format on the tracked C++ files (settings in .clang-format). Installs ruff and
# clang-format at the versions pinned below into .venv when they are missing or at another version.
# Every check runs even when an earlier one fails; the exit status is non-zero on any finding.
#
#   bash scripts/lint.sh          check only
#   bash scripts/lint.sh --fix    apply ruff's safe fixes, then format the Python and the C++ files
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

RUFF_VERSION=0.17.7
CLANG_FORMAT_VERSION=23.1.5

fix=0
case "${1:-}" in
    "") ;;
    --fix) fix=1 ;;
    *) echo "usage: bash scripts/lint.sh [--fix]" >&2; exit 2 ;;
esac

venv=.venv
py=$venv/bin/python
if [ ! -x "$py" ]; then
    source scripts/python.sh
    echo "Creating $venv with $PYTHON"
    "$PYTHON" -m venv "$venv" || { echo "FAILED: cannot create $venv" >&2; exit 1; }
fi

installed_version() {  # distribution name; prints its version, or nothing when it is not installed
    "$py" - "$1" <<'EOF' 2>/dev/null
import importlib.metadata as metadata, sys
try:
    print(metadata.version(sys.argv[1]))
except metadata.PackageNotFoundError:
    pass
EOF
}
wanted=()
[ "$(installed_version ruff)" = "$RUFF_VERSION" ] && [ -x "$venv/bin/ruff" ] || wanted+=("ruff==$RUFF_VERSION")
[ "$(installed_version clang-format)" = "$CLANG_FORMAT_VERSION" ] && [ -x "$venv/bin/clang-format" ] \
    || wanted+=("clang-format==$CLANG_FORMAT_VERSION")
if [ "${#wanted[@]}" -gt 0 ]; then
    echo "Installing ${wanted[*]} into $venv"
    "$py" -m pip install --disable-pip-version-check -q "${wanted[@]}" \
        || { echo "FAILED: cannot install ${wanted[*]}" >&2; exit 1; }
fi
ruff=$venv/bin/ruff
clang_format=$venv/bin/clang-format

# The C++ files under version control; outside a git checkout, those of the source and test trees.
if cpp_list=$(git ls-files '*.cpp' '*.hpp' '*.inc' 2>/dev/null) && [ -n "$cpp_list" ]; then
    mapfile -t cpp_files <<<"$cpp_list"
else
    mapfile -t cpp_files < <(find src tests/cpp -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.inc' \) | sort)
fi

if [ "$fix" = 1 ]; then
    status=0
    "$ruff" check --fix . || status=1
    "$ruff" format . || status=1
    "$clang_format" -i "${cpp_files[@]}" || status=1
    [ "$status" = 0 ] || echo "Some findings need fixing by hand: see above, then run bash scripts/lint.sh" >&2
    exit "$status"
fi

check_status=0
echo "== ruff check"
"$ruff" check . || check_status=$?

format_status=0
echo "== ruff format --check"
"$ruff" format --check . || format_status=$?

cpp_status=0
echo "== clang-format (${#cpp_files[@]} files)"
"$clang_format" --dry-run -Werror "${cpp_files[@]}" || cpp_status=$?

if [ "$check_status" != 0 ] || [ "$format_status" != 0 ] || [ "$cpp_status" != 0 ]; then
    echo "== lint FAILED. To fix:" >&2
    [ "$check_status" = 0 ] || echo "  $ruff check --fix .    (then fix the rest by hand)" >&2
    [ "$format_status" = 0 ] || echo "  $ruff format ." >&2
    # shellcheck disable=SC2016
    [ "$cpp_status" = 0 ] || echo '  '"$clang_format"' -i $(git ls-files '"'*.cpp' '*.hpp' '*.inc'"')' >&2
    echo "  or all of them at once: bash scripts/lint.sh --fix" >&2
    exit 1
fi
echo "== lint passed"
