#!/usr/bin/env bash
# Builds and runs every test: the C++ unit tests through CTest, then the Python tests with pytest, then
# the lint and layout checks (scripts/lint.sh), then the documentation's build (scripts/docs.sh).
# Everything runs on Python 3.12, in .venv; the Python tests run on 3.11 and 3.13 as well, each in its own
# environment (.venv-3.11, .venv-3.13) with its own build of the modules.
# Every step runs even when an earlier one fails; the exit status is non-zero when any failed.
# The C++ tests run three times: as built for use, under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer, and under ThreadSanitizer. Both extension modules are built with the first two
# sanitizers as well, and the Python tests of the grid evaluator and of the tree module run against them.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs=$(nproc 2>/dev/null || echo 2)
source scripts/system-packages.sh

have_gtest() {
    [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ]
}

# ---- the virtual environment with ravelin-grid built and installed ---------------------------------
if ! bash scripts/setup-venv.sh; then
    echo "FAILED: building and installing ravelin-grid" >&2
    exit 1
fi
py=.venv/bin/python

# ---- build tools for the C++ tests: GoogleTest from Debian, CMake, Ninja and pybind11 from PyPI ------
# (pybind11 for the sanitized build of the modules, in the range pyproject.toml builds with)
if ! have_gtest; then
    echo "Installing GoogleTest (libgtest-dev)"
    apt_install libgtest-dev || { echo "FAILED: cannot install GoogleTest" >&2; exit 1; }
fi
if [ ! -x .venv/bin/cmake ] || [ ! -x .venv/bin/ninja ] || ! "$py" -c 'import pybind11' 2>/dev/null; then
    "$py" -m pip install --disable-pip-version-check -q cmake ninja "pybind11>=3.0,<3.0.2" \
        || { echo "FAILED: cannot install cmake, ninja and pybind11" >&2; exit 1; }
fi

# ---- C++ tests: as built for use, under AddressSanitizer, UBSan and LeakSanitizer, under TSan ---------
configure() {  # build directory, then -D options
    local dir=$1
    shift
    .venv/bin/cmake -S . -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
        -DCMAKE_BUILD_TYPE=Release -DRAVELIN_TESTS=ON "$@" >/dev/null
}
cpp_tests() {  # build directory, then -D options
    local dir=$1
    shift
    configure "$dir" "$@" && .venv/bin/cmake --build "$dir" -j "$jobs" --target ravelin_cpp_tests \
        || { echo "FAILED: building the C++ tests in $dir" >&2; return 1; }
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        $tsan_run .venv/bin/ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
}
tsan_run=
echo "== C++ tests"
cpp_status=0
cpp_tests build/cpp -DRAVELIN_MODULE=OFF -DRAVELIN_SANITIZE=OFF -DRAVELIN_SANITIZE_THREAD=OFF || cpp_status=$?

# The sanitized build also holds both extension modules, so that the core is compiled once for both uses.
sanitize_dir=$PWD/build/cpp-sanitize
pybind11_dir=$("$py" -c 'import pybind11; print(pybind11.get_cmake_dir())')
echo "== C++ tests under sanitizers"
sanitized_status=0
cpp_tests "$sanitize_dir" -DRAVELIN_MODULE=ON -DRAVELIN_SANITIZE=ON -DRAVELIN_SANITIZE_THREAD=OFF \
    -DPython_EXECUTABLE="$PWD/$py" -Dpybind11_DIR="$pybind11_dir" || sanitized_status=$?

# ThreadSanitizer needs its own build: it cannot be combined with AddressSanitizer. Its runtime wants its
# memory at fixed addresses, which a kernel's large address randomisation can take; the tests run with
# randomisation off wherever setarch may turn it off.
echo "== C++ tests under ThreadSanitizer"
if setarch "$(uname -m)" -R true 2>/dev/null; then tsan_run="setarch $(uname -m) -R"; fi
tsan_status=0
cpp_tests build/cpp-tsan -DRAVELIN_MODULE=OFF -DRAVELIN_SANITIZE=OFF -DRAVELIN_SANITIZE_THREAD=ON \
    || tsan_status=$?
tsan_run=

# ---- Python tests --------------------------------------------------------------------------------------
echo "== Python tests"
py_status=0
"$py" -m pytest tests/python -q || py_status=$?

# ---- Python tests against the modules built with AddressSanitizer and UBSan ---------------------------
# The interpreter is not built with the sanitizer, so its runtime is preloaded; libstdc++ is preloaded with
# it, because the runtime looks up the library's __cxa_throw when it starts, and Python does not load it.
# Python keeps objects alive at exit by design: no leak checks here. Freed memory waits in a quarantine
# of 64 MiB rather than the default 256, since a test bounds the memory left resident after large grids.
sanitized_python() {
    .venv/bin/cmake --build "$sanitize_dir" -j "$jobs" --target ravelin ravelin_grid_native \
        || { echo "FAILED: building the modules in $sanitize_dir" >&2; return 1; }
    local cxx runtime libstdcxx site=$sanitize_dir/site
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$sanitize_dir/CMakeCache.txt")
    runtime=$("$cxx" -print-file-name=libasan.so)
    libstdcxx=$("$cxx" -print-file-name=libstdc++.so.6)
    if [ ! -f "$runtime" ] || [ ! -f "$libstdcxx" ]; then
        echo "FAILED: $cxx knows no libasan.so and libstdc++.so.6 to preload" >&2
        return 1
    fi
    # The package's sources beside the sanitized modules, ahead of the installed ones on the path.
    rm -rf "$site" && mkdir -p "$site" && cp -r python/ravelin_grid "$site/" \
        && cp "$sanitize_dir"/ravelin.*.so "$site/" && cp "$sanitize_dir"/_native.*.so "$site/ravelin_grid/" \
        || { echo "FAILED: assembling the sanitized package in $site" >&2; return 1; }
    local files=() f
    for f in test_rg_walk test_rg_evaluate_api test_exactness test_rg_grid test_threads test_isolation \
             test_evaluate test_module test_crgen test_differential test_states test_arrays; do
        [ -f "tests/python/$f.py" ] && files+=("tests/python/$f.py")
    done
    local run=(env LD_PRELOAD="$runtime $libstdcxx" PYTHONPATH="$site"
               ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:quarantine_size_mb=64
               UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$py")
    "${run[@]}" -c 'import sys, ravelin, ravelin_grid._native as n
for m in (ravelin, n):
    if not m.__file__.startswith(sys.argv[1]): sys.exit(f"{m.__name__} is not the sanitized build: {m.__file__}")' \
        "$site/" || return 1
    "${run[@]}" -m pytest -q -p no:cacheprovider "${files[@]}"
}
echo "== Python tests against the sanitized modules"
sanitized_py_status=0
sanitized_python || sanitized_py_status=$?

# ---- Python tests on the other supported versions -------------------------------------------------------
# The interpreters are found on PATH or from pyenv (scripts/python.sh); PYTHON, if set, names the 3.12 one.
# The smoke tests of the benchmarks are left out: the benchmark scripts run in .venv, on 3.12 alone.
other_versions=(3.11 3.13)
bench_smoke_tests=(tests/python/test_bench_smoke.py tests/python/test_grid_bench_smoke.py
                   tests/python/test_reduce_bench_smoke.py tests/python/test_operand_bench_smoke.py)
declare -A other_status
for version in "${other_versions[@]}"; do
    echo "== Python tests on Python $version"
    if ! PYTHON= bash scripts/setup-venv.sh "$version"; then
        echo "FAILED: building and installing ravelin-grid into .venv-$version" >&2
        other_status[$version]=1
        continue
    fi
    other_status[$version]=0
    ".venv-$version/bin/python" -m pytest tests/python -q "${bench_smoke_tests[@]/#/--ignore=}" \
        || other_status[$version]=$?
done

# ---- lint and layout: ruff (check and format) and clang-format, in check mode -------------------------
echo "== Lint"
lint_status=0
bash scripts/lint.sh || lint_status=$?

# ---- the documentation: built with warnings as errors, its gallery's examples run --------------------
echo "== Documentation"
docs_status=0
bash scripts/docs.sh || docs_status=$?

verdict() { [ "$1" = 0 ] && echo passed || echo "FAILED ($1)"; }
others=
others_status=0
for version in "${other_versions[@]}"; do
    others+=", on $version: $(verdict "${other_status[$version]}")"
    [ "${other_status[$version]}" = 0 ] || others_status=1
done
echo "== C++ tests: $(verdict "$cpp_status"), under ASan+UBSan: $(verdict "$sanitized_status")," \
     "under TSan: $(verdict "$tsan_status"); Python tests on 3.12: $(verdict "$py_status")," \
     "against the ASan+UBSan modules: $(verdict "$sanitized_py_status")$others; lint: $(verdict "$lint_status");" \
     "documentation: $(verdict "$docs_status")"
[ "$cpp_status" = 0 ] && [ "$sanitized_status" = 0 ] && [ "$tsan_status" = 0 ] && [ "$py_status" = 0 ] \
    && [ "$sanitized_py_status" = 0 ] && [ "$others_status" = 0 ] && [ "$lint_status" = 0 ] \
    && [ "$docs_status" = 0 ]
