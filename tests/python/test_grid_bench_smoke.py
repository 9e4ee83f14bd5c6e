"""The grid benchmark's cases on tiny grids: every peer computes the same values, the references and
the target marks are right, and a run prints its tables. Nothing here looks at a time."""

import importlib.util
import itertools
import math
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")

BENCH_PATH = Path(__file__).resolve().parents[2] / "bench" / "grid_bench.py"


def load_bench():
    spec = importlib.util.spec_from_file_location("ravelin_grid_bench", BENCH_PATH)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up while the class is made
    spec.loader.exec_module(module)
    return module


bench = load_bench()

# Unequal extents, so that an axis taken for another shows.
TINY = {1: (13,), 2: (5, 7), 3: (3, 4, 5)}
CASE_IDS = [c.key for c in bench.CASES]


def rg_or_skip():
    rg = pytest.importorskip("ravelin_grid")
    try:
        grid = rg.Grid(x=(0.0, 1.0, 3))
        rg.evaluate(grid.x, grid)
    except ImportError as exc:  # the package is there, its native part not yet
        pytest.skip(f"ravelin_grid cannot evaluate: {exc}")
    return rg


def pointwise(case, axes):
    """The formula at every point of the linspace axes, one point at a time with math, in C order."""
    functions = {name: getattr(math, name) for name in ("sin", "cos", "exp", "sqrt")}
    points = [np.linspace(start, stop, num).tolist() for _, start, stop, num in axes]
    values = [eval(case.text, dict(functions), {a[0]: v for a, v in zip(axes, p)})
              for p in itertools.product(*points)]
    return np.array(values).reshape([a[3] for a in axes])


def assert_close(got, want):
    assert got.shape == want.shape and got.dtype == np.float64
    scale = float(np.max(np.abs(want)))
    assert float(np.max(np.abs(got - want))) <= 1e-13 * scale


@pytest.fixture(params=bench.CASES, ids=CASE_IDS)
def case_axes(request):
    case = request.param
    return case, case.axes(TINY[case.ndim])


def test_numpy_matches_pointwise(case_axes):
    case, axes = case_axes
    shape = TINY[case.ndim]
    coords = bench.full_coordinates(axes)
    assert [c.shape for c in coords] == [shape] * case.ndim
    tmp = np.full(shape, np.nan) if case.numpy_tmp else None
    out = np.full(shape, np.nan)
    assert bench.numpy_evaluate(case, coords, out, tmp) is out
    assert_close(out, pointwise(case, axes))


@pytest.mark.parametrize("threads", [1, 2])
def test_numexpr_matches_pointwise(case_axes, threads):
    numexpr = pytest.importorskip("numexpr")
    case, axes = case_axes
    numexpr.set_num_threads(threads)
    inputs = {a[0]: c for a, c in zip(axes, bench.full_coordinates(axes))}
    out = np.full(TINY[case.ndim], np.nan)
    bench.numexpr_evaluate(numexpr, case, inputs, out)
    assert_close(out, pointwise(case, axes))


@pytest.mark.parametrize("threads", [1, 2])
def test_numba_matches_pointwise(case_axes, threads):
    numba = pytest.importorskip("numba")
    case, axes = case_axes
    kernel, fill = bench.compile_numba(numba, case)
    numba.set_num_threads(threads)
    out = np.full(TINY[case.ndim], np.nan)
    bench.numba_evaluate(kernel, axes, out)
    assert_close(out, pointwise(case, axes))
    fill(out.reshape(-1), bench.FILL_VALUE)
    assert np.all(out == bench.FILL_VALUE)


@pytest.mark.parametrize("threads", [1, 2])
def test_ravelin_grid_matches_pointwise(case_axes, threads):
    rg = rg_or_skip()
    case, axes = case_axes
    grid, expr = bench.rg_objects(rg, case, axes)
    out = np.full(TINY[case.ndim], np.nan)
    rg.evaluate(expr, grid, out=out, threads=threads)
    assert_close(out, pointwise(case, axes))
    assert_close(rg.evaluate(expr, grid), pointwise(case, axes))


def test_reference_is_the_formula_at_the_exact_points(case_axes):
    pytest.importorskip("mpmath")
    case, axes = case_axes
    shape = TINY[case.ndim]
    indices = bench.sample_indices(shape, count=20)
    reference = bench.reference_values(case, axes, indices)
    want = pointwise(case, axes)[tuple(indices.T)]
    scale = float(np.max(np.abs(pointwise(case, axes))))
    # float evaluation at the linspace points is within a few units in the last place of the reference
    assert bench.relative_error(want, reference, scale) < 1e-14
    # and an error is seen: one value off by a millionth of the scale
    off = want.copy()
    off[-1] += 1e-6 * scale
    assert bench.relative_error(off, reference, scale) == pytest.approx(1e-6, rel=1e-6)
    nan = want.copy()
    nan[0] = np.nan
    assert math.isnan(bench.relative_error(nan, reference, scale))


def test_exact_points_are_not_the_rounded_ones():
    """The reference steps by (stop - start) / (num - 1) exactly, not by the rounded float step."""
    mpmath = pytest.importorskip("mpmath")
    case = bench.CASE_BY_KEY["sin"]
    axes = [("x", 0.0, 0.1, 4)]
    (value,) = bench.reference_values(case, axes, np.array([[3]]))
    with mpmath.workdps(40):
        assert abs(value - mpmath.sin(mpmath.mpf(0.1))) < mpmath.mpf(10) ** -29


@pytest.mark.parametrize("shape", [(1,), (10,), (2, 5), (1, 2, 5), (7, 1, 9), (10**8,), (464, 464, 464)])
def test_sample_has_the_corners_and_stays_in_the_grid(shape):
    indices = bench.sample_indices(shape, count=500)
    points = [tuple(p) for p in indices]
    assert len(points) == len(set(points)) == min(500, math.prod(shape))
    assert np.all(indices >= 0) and np.all(indices < np.array(shape))
    for corner in itertools.product(*[(0, n - 1) for n in shape]):
        assert corner in points
    again = bench.sample_indices(shape, count=500)
    assert np.array_equal(indices, again)


@pytest.mark.parametrize(
    "name,key,value,is_missed",
    [
        ("rg/fill", "sin", 1.5, False),
        ("rg/fill", "cubic", 1.51, True),
        ("numexpr/rg", "sin", 3.9, True),
        ("numexpr/rg", "sin", 4.0, False),
        ("numexpr/rg", "recip", 1.0, False),
        ("numba/rg", "radius", 0.99, True),
        ("numba/rg", "sincos", 3.0, True),
        ("numpy/rg", "gauss", 19.0, True),
        ("numpy/rg", "square3", 6.0, False),
        ("numpy/rg", "cubic", 4.9, True),
        ("err/numpy", "cubic", 10.0, False),
        ("err/numpy", "cubic", float("inf"), True),
        ("memory_mb", "sin", 64.0, True),
        ("memory_mb", "sin", 12.0, False),
        ("tiny_us", "sin", 19.9, False),
        ("tiny_us", "sin", 20.0, True),
        ("tiny_us", "sin", float("nan"), True),
        ("rg/fill", "sin", None, False),
    ],
)
def test_target_marks(name, key, value, is_missed):
    case = bench.CASE_BY_KEY[key]
    assert bench.missed(name, case, value) is is_missed
    assert bench.marked(name, case, value).endswith(" ✗") is is_missed


def test_cases_are_those_of_the_benchmark():
    by_dims = {d: sorted(c.key for c in bench.CASES if c.ndim == d) for d in (1, 2, 3)}
    assert by_dims == {1: ["cubic", "expsin", "sin"], 2: ["gauss", "radius", "recip", "sincos"], 3: ["square3"]}
    assert {c.key for c in bench.CASES if c.transcendental} == {"sin", "expsin", "gauss", "sincos"}
    assert [a[3] for a in bench.CASE_BY_KEY["square3"].axes(bench.FULL_NUM)] == [464] * 3
    assert bench.CASE_BY_KEY["sin"].axes(bench.FULL_NUM) == [("x", 0.0, 10.0, 10**8)]
    with pytest.raises(ValueError, match="unknown case"):
        bench.parse_cases("sin,nosuch")


def test_a_run_prints_its_tables():
    lines = []
    code = bench.main(["--quick", "--repeat", "1", "--cases", "expsin,recip,square3", "--threads", "2",
                       "--tiny-calls", "20", "--markdown"], out=lambda text="": lines.append(text))
    assert code == 0
    text = "\n".join(lines)
    for heading in ("## Machine", "## Seconds (median)", "## Nanoseconds per point", "## Targets", "## Details",
                    "## Summary"):
        assert heading in text
    targets = text.split("## Targets", 1)[1].split("\n\n", 2)[1].splitlines()
    assert targets[0].startswith("| case | rg(all) / fill(all)")
    assert [row.split(" | ")[0] for row in targets[2:]] == ["| exp(0.1x)*sin(x)", "| 1/(1+x^2+y^2)", "| (x+y+z)^2"]
    for row in [targets[0]] + targets[2:]:
        assert len(row.strip("|").split("|")) == 10  # no stray "|" inside a cell
    # peers that disagree with NumPy would leave a note saying so
    assert "differs from NumPy" not in text and "did not fill" not in text
