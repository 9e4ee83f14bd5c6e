"""The benchmark's cases on a tiny grid: ravelin, NumPy and the other peers compute the same values.

Correctness only; nothing here looks at a time.
"""

import importlib.util
import itertools
import math
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")

BENCH_PATH = Path(__file__).resolve().parents[2] / "bench" / "bench.py"


def load_bench():
    spec = importlib.util.spec_from_file_location("ravelin_bench", BENCH_PATH)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up while the class is made
    spec.loader.exec_module(module)
    return module


bench = load_bench()

EXTENT = 7
ROWS = [(case, ndims) for case in bench.CASES for ndims in (1, 2, 3)]
ROW_IDS = [f"{case.name}-{ndims}d" for case, ndims in ROWS]


@pytest.mark.parametrize("case,ndims", ROWS, ids=ROW_IDS)
def test_creval_matches_numpy(case, ndims):
    extents = [EXTENT] * ndims
    root = bench.build_tree(case, extents)
    root.crinit(extents)
    values, seconds, loop_seconds = bench.timed_creval(root)
    assert math.isfinite(loop_seconds) and loop_seconds >= 0.0  # the report was found and parsed
    ref = bench.numpy_full(case, extents)
    assert ref.shape == tuple(extents)
    assert len(values) == EXTENT**ndims
    assert bench.max_rel_error(values, ref) < 1e-9
    assert bench.max_rel_error(bench.numpy_list(case, extents), ref) == 0.0


@pytest.mark.parametrize("case,ndims", ROWS, ids=ROW_IDS)
def test_reference_follows_the_variable_mapping(case, ndims):
    """x_j runs along dimension min(j, D - 1) from 0 in steps of 2 / extent: evaluated here point by
    point, independently of the benchmark's own helpers, and compared with its NumPy reference and its
    plain Python loop."""
    extents = [EXTENT] * ndims
    functions = {"sin": math.sin, "cos": math.cos, "exp": math.exp, "log": math.log}
    expected = []
    for index in itertools.product(range(EXTENT), repeat=ndims):
        point = {f"x{j}": 2.0 / EXTENT * index[min(j, ndims - 1)] for j in range(3)}
        expected.append(eval(case.text, dict(functions), point))
    expected = np.array(expected)
    assert bench.max_rel_error(bench.numpy_full(case, extents), expected) < 1e-13
    assert bench.max_rel_error(bench.python_loop(case, ndims)(extents), expected) < 1e-13


@pytest.mark.parametrize("case,ndims", ROWS, ids=ROW_IDS)
def test_numexpr_matches_numpy(case, ndims):
    numexpr = pytest.importorskip("numexpr")
    extents = [EXTENT] * ndims
    got = bench.numexpr_full(numexpr, case, extents)
    assert got.shape == tuple(extents)
    assert bench.max_rel_error(got, bench.numpy_full(case, extents)) < 1e-12


def test_capture_reads_what_c_code_prints_and_restores_stdout(capfd):
    import ctypes

    libc = ctypes.CDLL(None)
    result, seconds, text = bench.capture_fd1(lambda: libc.printf(b"Total loop time: 1.5 ms\n") and 42)
    assert result == 42 and seconds >= 0.0
    assert bench.loop_time_ms(text) == 1.5
    print("after")
    assert capfd.readouterr().out == "after\n"


def test_missing_loop_time_is_an_error():
    with pytest.raises(RuntimeError, match="no loop time"):
        bench.loop_time_ms("Total time: 3 ms\n")


def test_growth_exponent_of_a_power_law():
    sizes = [10, 100, 1000, 10_000]
    assert bench.growth_exponent(sizes, [3e-6 * n**2 for n in sizes]) == pytest.approx(2.0)
