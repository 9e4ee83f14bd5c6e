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


# What the case texts call, one point at a time.
MATH = {name: getattr(math, name) for name in ("sin", "cos", "exp", "sqrt", "log1p", "hypot", "cbrt", "erf")} | {
    "arctan2": math.atan2,
    "arcsin": math.asin,
    "minimum": min,
    "maximum": max,
    "where": lambda condition, a, b: a if condition else b,
}


def pointwise(case, axes):
    """The formula at every point of the linspace axes, one point at a time with math, in C order."""
    functions = MATH
    points = [np.linspace(start, stop, num).tolist() for _, start, stop, num in axes]
    values = [eval(case.text, dict(functions), {a[0]: v for a, v in zip(axes, p)}) for p in itertools.product(*points)]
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
    if case.numpy_scipy:
        pytest.importorskip("scipy")
    shape = TINY[case.ndim]
    coords = bench.full_coordinates(axes)
    assert [c.shape for c in coords] == [shape] * case.ndim
    tmp = np.full(shape, np.nan) if case.numpy_tmp else None
    mask = np.zeros(shape, dtype=bool) if case.numpy_mask else None
    out = np.full(shape, np.nan)
    assert bench.numpy_evaluate(case, coords, out, tmp, mask) is out
    assert_close(out, pointwise(case, axes))


@pytest.mark.parametrize("threads", [1, 2])
def test_numexpr_matches_pointwise(case_axes, threads):
    numexpr = pytest.importorskip("numexpr")
    case, axes = case_axes
    if case.numexpr_form() is None:
        pytest.skip(f"numexpr has no {case.numexpr_lacks}")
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


def test_reference_is_the_formula_at_the_float_coordinates(case_axes):
    pytest.importorskip("mpmath")
    case, axes = case_axes
    shape = TINY[case.ndim]
    indices = bench.sample_indices(shape, count=20)
    coordinates = bench.sample_coordinates(axes, indices)
    for (_, start, stop, num), column, d in zip(axes, coordinates, range(case.ndim)):
        assert np.array_equal(column, np.linspace(start, stop, num)[indices[:, d]])
    reference = bench.reference_values(case, axes, coordinates)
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


def test_the_two_references_take_different_points():
    """The primary reference is at the float64 coordinate, fl(0.1 / 3) here; the other one at the real
    point 0.1 / 3, stepping by (stop - start) / (num - 1) exactly. At the ends they agree."""
    mpmath = pytest.importorskip("mpmath")
    case = bench.CASE_BY_KEY["sin"]
    axes = [("x", 0.0, 0.1, 4)]
    indices = np.array([[1], [3]])
    at_floats = bench.reference_values(case, axes, bench.sample_coordinates(axes, indices))
    at_reals = bench.real_point_values(case, axes, indices)
    with mpmath.workdps(40):
        tiny = mpmath.mpf(10) ** -29
        third = float(np.linspace(0.0, 0.1, 4)[1])
        assert mpmath.mpf(third) != mpmath.mpf(0.1) / 3  # the coordinate is rounded
        assert abs(at_floats[0] - mpmath.sin(mpmath.mpf(third))) < tiny
        assert abs(at_reals[0] - mpmath.sin(mpmath.mpf(0.1) / 3)) < tiny
        assert abs(at_floats[0] - at_reals[0]) > mpmath.mpf(10) ** -20
        assert abs(at_floats[1] - mpmath.sin(mpmath.mpf(0.1))) < tiny
        assert abs(at_reals[1] - mpmath.sin(mpmath.mpf(0.1))) < tiny


def test_far_off_axis_is_exact_at_the_coordinates_only():
    """Far from 0 the rounding of x to float64 moves cos(136.1 - 151.5 (x - c)) by up to 1.8e-8, which
    the error at the real points counts and the error at the coordinates does not: NumPy's is then one
    rounding of cos."""
    pytest.importorskip("mpmath")
    case = bench.CASE_BY_KEY["faroff"]
    axes = case.axes((1001,))
    indices = bench.sample_indices((1001,), count=60)
    coords = bench.full_coordinates(axes)
    values = np.empty(1001)
    bench.numpy_evaluate(case, coords, values, None)
    scale = float(np.max(np.abs(values)))
    sample = values[indices[:, 0]]
    at_floats = bench.reference_values(case, axes, bench.sample_coordinates(axes, indices))
    at_reals = bench.real_point_values(case, axes, indices)
    assert bench.relative_error(sample, at_floats, scale) <= 2 * 2.0**-53
    assert 1e-10 < bench.relative_error(sample, at_reals, scale) < 2e-8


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
        ("err/bound", "cubic", 1.0, False),
        ("err/bound", "faroff", 1.01, True),
        ("err/bound", "cubic", float("inf"), True),
        ("err/bound", "cubic", float("nan"), True),
        ("memory_mb", "sin", 64.0, True),
        ("memory_mb", "sin", 12.0, False),
        ("tiny_us", "sin", 19.9, False),
        ("tiny_us", "sin", 20.0, True),
        ("tiny_us", "sin", float("nan"), True),
        ("rg/fill", "sin", None, False),
        # the function cases: no slower than any peer, on one thread too, and no fill bound
        ("numexpr/rg", "abssin", 1.0, False),
        ("numexpr/rg", "atan2", 0.99, True),
        ("numba1/rg", "disc", 0.99, True),
        ("numexpr1/rg", "hypotlog", 1.0, False),
        ("numpy/rg", "minmax", 0.99, True),
        ("numpy/rg", "minmax", 1.0, False),
        ("rg/fill", "atan2", 9.0, False),
        ("numba/rg", "erf", 0.99, True),
        ("numexpr/rg", "erf", None, False),  # numexpr has no erf: nothing to miss
        ("numexpr1/rg", "cubic", 0.1, False),
    ],
)
def test_target_marks(name, key, value, is_missed):
    case = bench.CASE_BY_KEY[key]
    assert bench.missed(name, case, value) is is_missed
    assert bench.marked(name, case, value).endswith(" ✗") is is_missed


def test_error_bound_is_three_times_numpys_or_one_ulp():
    def figure(err_rg, err_numpy, scale=1.0):
        row = bench.Row(bench.CASE_BY_KEY["sin40"], (10,), scale=scale, err_rg=err_rg, err_numpy=err_numpy)
        return row.figures()["err/bound"]

    assert figure(3e-15, 1e-15) == pytest.approx(1.0)
    assert bench.missed("err/bound", bench.CASE_BY_KEY["sin40"], figure(3.1e-15, 1e-15))
    # where NumPy is exact, or nearly, one ulp of max|f| is allowed: 2^-52 of 1, 2^-53 of 0.75 relative
    assert figure(2.0**-52, 0.0) == pytest.approx(1.0)
    assert figure(2.0**-51, 2.0**-60) == pytest.approx(2.0)
    assert figure(2.0**-53, 0.0, scale=0.75) == pytest.approx(0.75)
    assert figure(0.0, 0.0) == 0.0
    assert math.isnan(figure(float("nan"), 1e-16))
    assert math.isnan(figure(1e-16, 1e-16, scale=0.0))
    assert figure(None, 1e-16) is None


def test_cases_are_those_of_the_benchmark():
    by_dims = {d: sorted(c.key for c in bench.CASES if c.ndim == d) for d in (1, 2, 3)}
    assert by_dims == {
        1: ["cubic", "expsin", "faroff", "poly", "sin", "sin40"],
        2: [
            "abssin",
            "arcsin",
            "atan2",
            "cbrt",
            "disc",
            "erf",
            "gauss",
            "gausstrig",
            "hypotlog",
            "minmax",
            "radius",
            "recip",
            "sincos",
        ],
        3: ["square3"],
    }
    assert {c.key for c in bench.CASES if c.transcendental} == {
        "sin",
        "expsin",
        "gauss",
        "sincos",
        "sin40",
        "gausstrig",
        "faroff",
        "abssin",
        "minmax",
    }
    functions = [c for c in bench.CASES if c.functions]
    assert [c.key for c in functions] == ["abssin", "atan2", "disc", "minmax", "hypotlog", "cbrt", "erf", "arcsin"]
    assert all(c.shape() == (10**4, 10**4) and c.bounds() == (-2.0, 2.0) for c in functions)
    assert len({c.label for c in bench.CASES}) == len(bench.CASES)
    assert [a[3] for a in bench.CASE_BY_KEY["square3"].axes(bench.CASE_BY_KEY["square3"].shape())] == [464] * 3
    assert bench.CASE_BY_KEY["sin"].axes(bench.CASE_BY_KEY["sin"].shape()) == [("x", 0.0, 10.0, 10**8)]
    assert bench.CASE_BY_KEY["gauss"].shape(quick=True) == (316, 316)
    assert bench.CASE_BY_KEY["sin40"].axes((4 * 10**6,)) == [("x", 0.0, 40.0, 4 * 10**6)]
    assert bench.CASE_BY_KEY["sin40"].shape(quick=True) == (4000,)
    assert bench.CASE_BY_KEY["gausstrig"].axes((2000, 2000)) == [("x", -3.0, 3.0, 2000), ("y", -3.0, 3.0, 2000)]
    assert bench.CASE_BY_KEY["gausstrig"].shape() == (2000, 2000)
    assert bench.CASE_BY_KEY["faroff"].axes(bench.CASE_BY_KEY["faroff"].shape()) == [
        ("x", 1203763.3789, 1203763.3895, 10**7)
    ]
    assert bench.CASE_BY_KEY["faroff"].shape(quick=True) == (10**4,)
    with pytest.raises(ValueError, match="unknown case"):
        bench.parse_cases("sin,nosuch")


@pytest.mark.parametrize(
    "axes",
    [
        [("x", 1203763.3789, 1203763.3895, 10**4)],
        [("x", 0.0, 0.1, 12)],  # start + 11 * step is not 0.1
        [("x", 0.0, 0.1, 20), ("y", -3.0, 3.0, 1)],
        [("x", -2.0, 2.0, 3), ("y", 0.0, 40.0, 78), ("z", -3.0, 3.0, 48)],
    ],
)
def test_numba_walks_the_linspace_points(axes):
    """numba's kernel computes each point's coordinates, and must land on linspace's, last points (stop
    itself, where start + (num - 1) * step falls beside it) and single points included."""
    numba = pytest.importorskip("numba")
    for d, (name, *_) in enumerate(axes):
        case = bench.Case("coord", name, name, len(axes), False, None, False)
        kernel = bench.numba_kernel(numba, case)
        out = np.full([a[3] for a in axes], np.nan)
        bench.numba_evaluate(kernel, axes, out)
        assert np.array_equal(out, bench.full_coordinates(axes)[d])


def test_a_run_prints_its_tables():
    lines = []
    code = bench.main(
        [
            "--quick",
            "--repeat",
            "1",
            "--cases",
            "expsin,recip,square3,faroff,hypotlog,cbrt,erf",
            "--threads",
            "2",
            "--tiny-calls",
            "20",
            "--markdown",
        ],
        out=lambda text="": lines.append(text),
    )
    assert code == 0
    text = "\n".join(lines)
    for heading in (
        "## Machine",
        "## Seconds (median)",
        "## Nanoseconds per point",
        "## Targets",
        "## Details",
        "## Summary",
    ):
        assert heading in text
    cases = text.split("## Cases", 1)[1].split("\n\n", 2)[1].splitlines()
    assert cases[-4].startswith("| cos(136.1-151.5(x-1203763.38)) | 10^4 | x in [1203763.3789, 1203763.3895] |")
    # numexpr's own hypot; its closest form of cbrt, marked; nothing for erf
    assert cases[-3].endswith("| `hypot(x, y) + log1p(x*x)` | the formula |")
    assert cases[-2].endswith("| `copysign(abs(x*y)**(1/3), x*y)` † |")
    assert cases[-1].endswith("| `erf(x*y)` | none ‡ |")
    targets = text.split("## Targets", 1)[1].split("\n\n", 2)[1].splitlines()
    assert targets[0].startswith("| case | rg(all) / fill(all)")
    assert [row.split(" | ")[0] for row in targets[2:]] == [
        "| exp(0.1x)*sin(x)",
        "| 1/(1+x^2+y^2)",
        "| (x+y+z)^2",
        "| cos(136.1-151.5(x-1203763.38))",
        "| hypot(x,y)+log1p(x^2)",
        "| cbrt(xy)",
        "| erf(xy)",
    ]
    headers = [h.strip() for h in targets[0].strip("|").split("|")]
    assert headers[7:12] == [
        "rg error",
        "NumPy error",
        "rg error / max(3 × NumPy's, 1 ulp) ≤ 1",
        "rg error at real points",
        "NumPy error at real points",
    ]
    for row in [targets[0]] + targets[2:]:
        assert len(row.strip("|").split("|")) == 14  # no stray "|" inside a cell
    hypot = dict(zip(headers, (c.strip() for c in targets[-3].strip("|").split("|"))))
    assert hypot["rg(all) / fill(all) ≤ 1.5"].endswith(" —")  # no fill bound for a function case
    erf = dict(zip(headers, (c.strip() for c in targets[-1].strip("|").split("|"))))
    assert erf["numexpr(1) / rg(1) ≥ 1"] == "n/a" and erf["numba(1) / rg(1) ≥ 1"] != "n/a"
    if importlib.util.find_spec("mpmath") is not None:
        far = [c.strip() for c in targets[-4].strip("|").split("|")]
        # NumPy's far-off values are one rounding of cos from the formula at their coordinates, and the
        # coordinates' rounding alone puts them about 1e-8 from the formula at the real points
        assert float(far[8]) <= 2.3e-16
        assert 1e-10 < float(far[11]) < 2e-8
    per_point = text.split("## Nanoseconds per point", 1)[1].split("\n\n", 2)[1].splitlines()
    columns = [h.strip() for h in per_point[0].strip("|").split("|")]
    for label in ("fill(1)", "fill(1) fresh", "fill(2)", "numexpr(2)", "numba(2)", "rg(1)", "rg(2)", "rg(all)"):
        assert label in columns
    cells = {
        row.split(" | ")[0]: dict(zip(columns, (c.strip() for c in row.strip("|").split("|")))) for row in per_point[2:]
    }
    # numexpr has no cbrt: its figures are marked as another form, and only on that case; it has no erf
    # at all
    assert cells["| cbrt(xy)"]["numexpr(2)"].endswith(" †")
    assert cells["| erf(xy)"]["numexpr(all)"] == "n/a ‡"
    for label in ("| (x+y+z)^2", "| hypot(x,y)+log1p(x^2)"):
        assert cells[label]["numexpr(all)"][-1].isdigit()
    assert "† numexpr has no cbrt: it computes the form the Cases table gives." in text
    assert "‡ numexpr has no erf" in text and "numexpr has no minimum" not in text
    assert "n/a" not in cells["| (x+y+z)^2"]["rg(2)"]
    # peers that disagree with NumPy would leave a note saying so
    assert "differs from NumPy" not in text and "did not fill" not in text
    assert "subprocess" not in text and "two-core child ran on" not in text and "and rg(all) differ" not in text


def test_without_scipy_the_erf_case_is_skipped(monkeypatch):
    monkeypatch.setattr(bench, "scipy_special", None)
    lines = []
    args = ["--quick", "--repeat", "1", "--cases", "erf,arcsin", "--no-memory", "--no-two-cores", "--tiny-calls", "5"]
    assert bench.main(args + ["--markdown"], out=lambda text="": lines.append(text)) == 0
    text = "\n".join(lines)
    assert "| arcsin(xy/4) |" in text and "| erf(xy) |" not in text
    assert "- scipy: not importable; the cases whose NumPy evaluation needs it (erf) are skipped" in text


@pytest.mark.parametrize("text", ["0", "0,0", "a,b", "0,1,2", "0,100000"])
def test_two_cores_are_two_usable_cpus(text):
    with pytest.raises(ValueError, match="--two-cores"):
        bench.parse_cpus(text)
