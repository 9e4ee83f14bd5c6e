"""The reduction benchmark on tiny grids: numba's reduction loop, numexpr's sum and NumPy's sum compute what
rg.sum does, and a run prints its tables. Nothing here looks at a time."""

import importlib.util
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")

BENCH_PATH = Path(__file__).resolve().parents[2] / "bench" / "reduce_bench.py"


def load_bench():
    spec = importlib.util.spec_from_file_location("ravelin_reduce_bench", BENCH_PATH)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


bench = load_bench()
TINY = {1: (13,), 2: (5, 1030)}


def tiny_axes(case):
    axes = case.axes(True)
    return [(name, start, stop, n) for (name, start, stop, _), n in zip(axes, TINY[case.ndim])]


@pytest.fixture(params=bench.CASES, ids=[c.key for c in bench.CASES])
def case(request):
    return request.param


def test_peers_sum_what_rg_sums(case):
    rg = pytest.importorskip("ravelin_grid")
    axes = tiny_axes(case)
    want = bench.rg_sum(rg, case, axes, 2)
    grid = rg.Grid(**{a[0]: a[1:] for a in axes})
    assert want == rg.sum(case.text, grid, threads=1)
    scale = rg.sum(f"abs({case.text})", grid)
    points = bench.broadcast_points(axes)
    assert abs(bench.numpy_sum(case, points) - want) <= 1e-12 * scale
    numexpr = pytest.importorskip("numexpr")
    assert abs(bench.numexpr_sum(numexpr, case, points) - want) <= 1e-12 * scale
    numba = pytest.importorskip("numba")
    kernel = bench.numba_kernel(numba, case)
    assert abs(kernel(*bench.numba_arguments(axes)) - want) <= 1e-12 * scale


def test_the_cases():
    assert bench.CASES[0].text == "sin(x)*cos(y) + 0.5*exp(-y*y)"
    assert all(c.ndim in (1, 2) for c in bench.CASES)
    assert {c.key for c in bench.CASES if not c.transcendental} == {"cubic", "poly", "recip", "radius"}
    with pytest.raises(ValueError, match="unknown case"):
        bench.parse_cases("mixed,nosuch")


def test_a_run_prints_its_tables():
    pytest.importorskip("ravelin_grid")
    lines = []
    code = bench.main(["--quick", "--repeat", "1", "--cases", "mixed,cubic", "--threads", "2"], out=lines.append)
    assert code == 0
    text = "\n".join(lines)
    assert "## Seconds" in text and "## Ratios" in text
    assert "differs" not in text
    ratios = text.split("## Ratios", 1)[1].splitlines()
    rows = [line for line in ratios if line.startswith("| ") and not line.startswith("| case")]
    assert [row.split(" | ")[0] for row in rows] == ["| sin(x)cos(y)+exp(-y^2)/2", "| x^3+2x+1"]
