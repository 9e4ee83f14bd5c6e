#!/usr/bin/env bash
# Builds and runs every test: the C++ unit tests through CTest, then the Python tests with pytest.
# Both suites run even when the first fails; the exit status is non-zero when either failed.
# The C++ tests run twice: as built for use, and under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer.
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

# ---- the virtual environment with ravelin-grid built and installed ---------------------------------
if ! bash scripts/setup-venv.sh; then
    echo "FAILED: building and installing ravelin-grid" >&2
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

# ---- C++ tests: once as built for use, once under AddressSanitizer, UBSan and LeakSanitizer --------
cpp_tests() {  # build directory, sanitize ON/OFF
    .venv/bin/cmake -S . -B "$1" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
            -DCMAKE_BUILD_TYPE=Release -DRAVELIN_TESTS=ON -DRAVELIN_MODULE=OFF \
            -DRAVELIN_SANITIZE="$2" >/dev/null \
        && .venv/bin/cmake --build "$1" -j "$jobs" \
        || { echo "FAILED: building the C++ tests in $1" >&2; return 1; }
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        .venv/bin/ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$jobs"
}
echo "== C++ tests"
cpp_status=0
cpp_tests build/cpp OFF || cpp_status=$?
echo "== C++ tests under sanitizers"
sanitized_status=0
cpp_tests build/cpp-sanitize ON || sanitized_status=$?

# ---- Python tests --------------------------------------------------------------------------------------
echo "== Python tests"
py_status=0
"$py" -m pytest tests/python -q || py_status=$?

verdict() { [ "$1" = 0 ] && echo passed || echo "FAILED ($1)"; }
echo "== C++ tests: $(verdict "$cpp_status"), under sanitizers: $(verdict "$sanitized_status")," \
     "Python tests: $(verdict "$py_status")"
[ "$cpp_status" = 0 ] && [ "$sanitized_status" = 0 ] && [ "$py_status" = 0 ]
