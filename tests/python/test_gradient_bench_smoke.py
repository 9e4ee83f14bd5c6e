"""The gradient benchmark on tiny grids: the peers compute the values rg does, and a run prints one row of
figures per case. Nothing here looks at a time."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import ravelin_grid as rg

BENCH_PATH = Path(__file__).resolve().parents[2] / "bench" / "gradient_bench.py"
sympy = pytest.importorskip("sympy")
numba = pytest.importorskip("numba")


def load_bench():
    spec = importlib.util.spec_from_file_location("ravelin_gradient_bench", BENCH_PATH)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


bench = load_bench()


@pytest.mark.parametrize("text", bench.CASES.values(), ids=list(bench.CASES))
def test_peers_compute_the_value_and_gradient_rg_does(text):
    grid = rg.Grid(x=(*bench.DOMAIN, 7), y=(*bench.DOMAIN, 1030))
    f = rg.parse(text)
    gradient = rg.grad(f, ["x", "y"])
    want = rg.evaluate([f, gradient["x"], gradient["y"]], grid)
    xs, ys = sympy.symbols("x y")
    symbolic = sympy.sympify(text, locals={"x": xs, "y": ys})
    exprs = [symbolic, sympy.diff(symbolic, xs), sympy.diff(symbolic, ys)]
    outs = [np.empty(grid.shape) for _ in range(3)]
    bench.numba_loop(numba, sympy, exprs, (xs, ys))(grid.coords("x"), grid.coords("y"), *outs)
    lambdified = sympy.lambdify((xs, ys), exprs, "numpy", cse=True)
    broadcast = [
        np.broadcast_to(v, grid.shape) for v in lambdified(grid.coords("x")[:, None], grid.coords("y")[None, :])
    ]
    for values, peer, other in zip(want, outs, broadcast):
        scale = np.abs(values).max()
        assert np.abs(peer - values).max() <= 1e-13 * scale
        assert np.abs(other - values).max() <= 1e-13 * scale


def test_a_run_prints_a_row_per_case():
    run = subprocess.run(
        [sys.executable, str(BENCH_PATH), "--num", "64", "--strip", "8", "--repeat", "1", "--threads", "2"],
        capture_output=True,
        text=True,
        timeout=600,
        check=True,
    )
    rows = [line.split(" | ") for line in run.stdout.splitlines()[2:]]
    assert [row[0] for row in rows] == list(bench.CASES)
    assert all(len(row) == len(run.stdout.splitlines()[1].split(" | ")) for row in rows)
