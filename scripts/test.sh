#!/usr/bin/env bash
# Builds and runs every test: the C++ unit tests through CTest, then the Python tests with pytest.
# Both suites run even when the first fails; the exit status is non-zero when either failed.
#
# RAVELIN_SANITIZE=1 builds the C++ tests with AddressSanitizer and UBSan.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs=$(nproc 2>/dev/null || echo 2)
apt_updated=0

apt_install() {
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "apt-get is not available: install $* by hand" >&2
        return 1
    fi
    if [ "$apt_updated" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get update -q || return 1
        apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"
}

have_gtest() {
    [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ]
}

# ---- the virtual environment with ravelin built and installed --------------------------------------
if ! bash scripts/setup-venv.sh; then
    echo "FAILED: building and installing ravelin" >&2
    exit 1
fi
py=.venv/bin/python

# ---- build tools for the C++ tests: GoogleTest from Debian, CMake and Ninja from PyPI ----------------
if ! have_gtest; then
    echo "Installing GoogleTest (libgtest-dev)"
    apt_install libgtest-dev || { echo "FAILED: cannot install GoogleTest" >&2; exit 1; }
fi
if [ ! -x .venv/bin/cmake ] || [ ! -x .venv/bin/ninja ]; then
    "$py" -m pip install --disable-pip-version-check -q cmake ninja \
        || { echo "FAILED: cannot install cmake and ninja" >&2; exit 1; }
fi

# ---- C++ tests -----------------------------------------------------------------------------------------
cpp_status=0
sanitize=OFF
[ "${RAVELIN_SANITIZE:-0}" = 1 ] && sanitize=ON
echo "== C++ tests (sanitizers: $sanitize)"
if .venv/bin/cmake -S . -B build/cpp -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
        -DCMAKE_BUILD_TYPE=Release -DRAVELIN_TESTS=ON -DRAVELIN_MODULE=OFF \
        -DRAVELIN_SANITIZE="$sanitize" \
    && .venv/bin/cmake --build build/cpp -j "$jobs"; then
    .venv/bin/ctest --test-dir build/cpp --output-on-failure --no-tests=error -j "$jobs" || cpp_status=$?
else
    echo "FAILED: building the C++ tests" >&2
    cpp_status=1
fi

# ---- Python tests --------------------------------------------------------------------------------------
echo "== Python tests"
py_status=0
"$py" -m pytest tests/python -q || py_status=$?

echo "== C++ tests: $([ "$cpp_status" = 0 ] && echo passed || echo "FAILED ($cpp_status)")," \
     "Python tests: $([ "$py_status" = 0 ] && echo passed || echo "FAILED ($py_status)")"
[ "$cpp_status" = 0 ] && [ "$py_status" = 0 ]
