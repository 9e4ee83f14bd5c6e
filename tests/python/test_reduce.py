"""Reductions without arrays: sums and means exactly rounded (math.fsum of the evaluated values), extremes
and their indices as NumPy's, integrals as numpy.trapezoid and scipy.integrate.simpson applied axis by
axis; the same bits for any threads and chunks, on a two-process cluster too; NaN and infinities; memory
that does not grow with the grid; Ctrl-C; the errors."""

import math
import os
import random
import resource
import subprocess
import sys
import textwrap
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import ravelin_grid as rg
from interrupts import HAVE_THREAD_LIST, WATCHES, interrupt_when_walking
from ravelin_grid.reduce import reduction as named_reduction
from rg_random import random_expression, random_grid

PACKAGE_PARENT = str(Path(rg.__file__).resolve().parents[1])

EXPR = "sin(x)*cos(y) + 0.5*exp(-y*y)"
# More points than one thread takes, and boxes that cut blocks.
BIG = rg.Grid(x=(-1.0, 2.0, 700), y=(0.0, 3.0, 1500))


def bits(value):
    """The values as integers, equal for equal bits (every NaN counts as one: its sign says nothing)."""
    values = np.array(value, dtype=np.float64)
    values[np.isnan(values)] = np.nan
    return values.view(np.int64)


def listed(values):
    """An expression whose values on x = 0, 1, 2, ... are `values`."""
    x = rg.Axis("x")
    expr = rg.Const(values[-1])
    for i in reversed(range(len(values) - 1)):
        expr = rg.where(x < i + 0.5, values[i], expr)
    return expr


def numpy_reduction(name, values, dims):
    """What NumPy (math.fsum for sums) gives on the evaluated array, reducing the dimensions dims."""
    if name in ("argmin", "argmax"):
        function = np.argmin if name == "argmin" else np.argmax
        return function(values) if len(dims) == values.ndim else function(values, axis=dims[0])
    if name in ("min", "max"):
        return (np.min if name == "min" else np.max)(values, axis=dims)
    kept = [d for d in range(values.ndim) if d not in dims]
    moved = np.moveaxis(values, kept, range(len(kept))).reshape(*[values.shape[d] for d in kept], -1)
    sums = np.apply_along_axis(math.fsum, -1, moved) if moved.shape[-1] else np.zeros(moved.shape[:-1])
    if name == "mean":
        return sums / moved.shape[-1]
    return sums


def quadrature(method, values, grid, dims):
    """numpy.trapezoid or scipy.integrate.simpson applied along each of dims, last first."""
    if method == "simpson":
        simpson = pytest.importorskip("scipy.integrate").simpson
    for d in sorted(dims, reverse=True):
        x = grid.coords(grid.names[d])
        values = np.trapezoid(values, x, axis=d) if method == "trapezoid" else simpson(values, x=x, axis=d)
    return values


@pytest.mark.parametrize("seed", range(40))
def test_random_expressions_match_numpy_on_the_evaluated_array(seed):
    rng = random.Random(seed)
    grid = random_grid(rng, rng.randint(1, 3), 40)
    expr = random_expression(rng, list(grid.names), 4)
    values = rg.evaluate(expr, grid)
    dims = tuple(sorted(rng.sample(range(grid.ndim), rng.randint(1, grid.ndim))))
    axis = None if len(dims) == grid.ndim and rng.random() < 0.5 else tuple(grid.names[d] for d in dims)
    for name in ("sum", "mean", "min", "max"):
        got = getattr(rg, name)(expr, grid, axis=axis)
        want = numpy_reduction(name, values, dims)
        # sums and means are the exact sum rounded once: math.fsum's bits
        np.testing.assert_array_equal(bits(got), bits(want), err_msg=f"{name} of {expr!r} over {dims}")
    one = (rng.randrange(grid.ndim),)
    for name in ("argmin", "argmax"):
        assert getattr(rg, name)(expr, grid) == numpy_reduction(name, values, tuple(range(grid.ndim)))
        np.testing.assert_array_equal(getattr(rg, name)(expr, grid, axis=one[0]), numpy_reduction(name, values, one))
    for method in ("trapezoid", "simpson"):
        got = np.asarray(rg.integrate(expr, grid, axis=axis, method=method))
        want = quadrature(method, values, grid, dims)
        scale = np.abs(quadrature("trapezoid", np.abs(values), grid, dims)) + np.max(np.abs(values)) * 1e-300
        assert np.all(np.abs(got - want) <= 1e-12 * (np.abs(want) + scale)), (method, expr, dims)


@pytest.mark.parametrize(
    "points,want",
    [
        ([1e16, 1.0, -1e16], 1.0),  # NumPy's pairwise sum gives 0.0
        ([1e308, 1e308, -1e308], 1e308),  # the exact sum, not an overflow on the way
        ([1e308, 1e308], math.inf),
        ([-1e308, -1e308, 1e300], -math.inf),
        ([5e-324, 5e-324, 5e-324], 1.5e-323),
        ([2.0**-1074, -(2.0**-1074)], 0.0),
        ([1.0, 2.0**-53], 1.0),  # a tie rounds to even
        ([1.0, 2.0**-53, 2.0**-105], 1.0 + 2.0**-52),  # a tie broken by a bit far below
    ],
)
def test_sums_are_exact_sums_rounded_once(points, want):
    grid = rg.Grid(x=(0.0, len(points) - 1.0, len(points)))
    assert bits(rg.sum(listed(points), grid)) == bits(want)


def test_a_constant_counts_once_per_point():
    grid = rg.Grid(x=(0.0, 1.0, 100000), y=(0.0, 1.0, 100000))
    assert rg.sum("0.1", grid) == float(Fraction(0.1) * 10**10)
    np.testing.assert_array_equal(rg.sum(0.1, grid, axis="x"), np.full(100000, float(Fraction(0.1) * 10**5)))
    assert rg.mean("0.1", grid) == float(Fraction(0.1) * 10**10) / 10**10
    assert rg.argmax("0.1", grid) == 0 and rg.min(0.1, grid) == 0.1


@pytest.mark.parametrize("axis", [None, "x", "y", ("x", "y")])
@pytest.mark.parametrize("expr", ["x", "y", "x*x - y"])
def test_expressions_of_some_axes_only(expr, axis):
    """An axis the expression does not use repeats its values: each counts once per point."""
    grid = rg.Grid(x=(-1.0, 1.0, 37), y=(0.0, 2.0, 1030))
    values = rg.evaluate(expr, grid)
    dims = (0, 1) if axis is None else tuple(grid.index(a) for a in ((axis,) if isinstance(axis, str) else axis))
    for name in ("sum", "min", "max"):
        np.testing.assert_array_equal(
            bits(getattr(rg, name)(expr, grid, axis=axis)), bits(numpy_reduction(name, values, dims))
        )
    if len(dims) == 1:
        np.testing.assert_array_equal(rg.argmin(expr, grid, axis=axis), np.argmin(values, axis=dims[0]))
    got = rg.integrate(expr, grid, axis=axis, method="simpson")
    np.testing.assert_allclose(got, quadrature("simpson", values, grid, dims), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize(
    "expr,points",
    [
        ("log(x)", (-1.0, 1.0, 11)),  # NaN below 0, -inf at 0
        ("1 / x", (-1.0, 1.0, 11)),  # +inf at 0
        ("where(x > 0, 1 / (x - x), -1 / (x - x))", (-1.0, 1.0, 11)),  # both infinities
        ("where(x > 0.5, log(-x), x)", (-1.0, 1.0, 11)),  # a NaN after the least value
    ],
)
def test_nan_and_infinities_as_numpy(expr, points):
    grid = rg.Grid(x=points)
    values = rg.evaluate(expr, grid)
    with np.errstate(invalid="ignore"):
        for name, function in [("sum", np.sum), ("min", np.min), ("max", np.max), ("mean", np.mean)]:
            assert bits(getattr(rg, name)(expr, grid)) == bits(function(values)), name
    assert rg.argmin(expr, grid) == np.argmin(values)
    assert rg.argmax(expr, grid) == np.argmax(values)


def test_ties_give_the_first_index():
    grid = rg.Grid(x=(-1.0, 1.0, 2001), y=(0.0, 1.0, 3))
    # |x| is least at x = 0 only; cos(pi x)^2 is greatest at x = -1 and x = 1, and y does not change it
    assert rg.argmin("abs(x) + 0*y", grid) == 1000 * 3
    assert rg.argmax("where(abs(x) > 0.999, 1.0, 0.0) + 0*y", grid) == 0
    np.testing.assert_array_equal(rg.argmax("where(abs(x) > 0.999, 1.0, 0.0) + 0*y", grid, axis="x"), [0, 0, 0])


# ---- which zero and which NaN an extreme is ----------------------------------------------------------------

x_, y_ = rg.Axis("x"), rg.Axis("y")
# 0 * inf: the processor's default NaN, negative on x86 (positive elsewhere, where these cases test less).
DEFAULT_NAN = (x_ - x_) * math.inf


def raw_bits(value):
    """The values' bits, every NaN's sign and payload included."""
    return np.ascontiguousarray(value, dtype=np.float64).view(np.uint64)


def in_order(function, values, axis):
    """NumPy's minimum or maximum folding the values in C order (what np.min and np.max give where they
    do not fold runs in vector registers): the first NaN, else the last of equal values."""
    if axis is None:
        return function.accumulate(values.ravel())[-1]
    return np.take(function.accumulate(values, axis=axis), -1, axis=axis)


@pytest.mark.parametrize(
    "values",
    [
        [-0.0, -0.0, 0.0, 0.0, 0.0, 0.0],
        [0.0, 0.0, -0.0, -0.0, -0.0, -0.0],
        [-0.0, 0.0, -0.0, 0.0, -0.0, -0.0, 0.0, 0.0],
        [-1.0, 0.0, -0.0, -3.0, 0.0, -0.0],  # a zero the greatest
        [3.0, -0.0, 0.0, 2.0, -0.0, 0.0],  # a zero the least
        [math.nan, 1.0, -0.0, 0.0],
    ],
)
def test_extremes_of_signed_zeros_as_numpy(values):
    """Equal zeros: NumPy's minimum and maximum keep the later one. (Each case ends with one, so that
    NumPy's vector loops leave it to the scalar one on any processor.)"""
    grid = rg.Grid(x=(0.0, len(values) - 1.0, len(values)))
    evaluated = rg.evaluate(listed(values), grid)
    for name, function in [("min", np.min), ("max", np.max)]:
        assert raw_bits(getattr(rg, name)(listed(values), grid)) == raw_bits(function(evaluated)), (name, values)


@pytest.mark.parametrize(
    "expr",
    [
        DEFAULT_NAN,  # every value NaN
        rg.where(abs(x_ - 5) < 0.5, DEFAULT_NAN, x_),
        rg.where(abs(x_ - 96) < 0.5, DEFAULT_NAN, -x_),
        rg.where(x_ < 0.5, DEFAULT_NAN, x_),
        rg.where(abs(x_ - 40) < 0.5, math.nan, rg.where(x_ > 50, DEFAULT_NAN, x_)),
        rg.where(x_ < 30, -(x_ - x_), x_ - x_),  # zeros, the last one positive
    ],
)
def test_extremes_of_nans_as_numpy(expr):
    """NumPy folds a run of values to its default NaN (positive, quiet) whatever NaN the run holds. (The
    NaNs are among the first 97 of 100 values, which NumPy's vector loops take on any processor.)"""
    grid = rg.Grid(x=(0.0, 99.0, 100))
    evaluated = rg.evaluate(expr, grid)
    for name, function in [("min", np.min), ("max", np.max)]:
        assert raw_bits(getattr(rg, name)(expr, grid)) == raw_bits(function(evaluated)), name


# Zeros of both signs among negative values, and with negative and positive NaNs, over more points than a
# block.
SIGNED_ZEROS = rg.where(rg.sin(x_ * 57.0 + y_ * 3.0) > 0.8, -1.0, 0.0 * rg.sin(x_ * 123.4 + y_ * 7.7))
WITH_NANS = rg.where(
    (rg.cos(x_ * 91.0 + y_) > 0.995) & (y_ < 0.5), rg.where(rg.sin(x_ * 7.0) > 0.0, DEFAULT_NAN, math.nan), SIGNED_ZEROS
)
SIGNED_GRID = rg.Grid(x=(0.0, 30.0, 3000), y=(0.0, 1.0, 7))


@pytest.mark.parametrize("name", ["min", "max"])
@pytest.mark.parametrize("axis", [None, "x", "y"])
@pytest.mark.parametrize("signed", [SIGNED_ZEROS, WITH_NANS], ids=["zeros", "nans"])
def test_extremes_carry_numpys_bits_whatever_the_threads_and_chunks(signed, axis, name):
    expr = -signed if name == "min" else signed
    values = rg.evaluate(expr, SIGNED_GRID)
    dim = None if axis is None else SIGNED_GRID.index(axis)
    want = np.asarray(in_order(np.minimum if name == "min" else np.maximum, values, dim))
    if axis != "x":
        # NumPy folds runs along the last axis: any NaN is its default one.
        want = np.where(np.isnan(want), np.nan, want)
    else:
        # Along the first axis NumPy folds in order, on any processor.
        np.testing.assert_array_equal(raw_bits(want), raw_bits((np.min if name == "min" else np.max)(values, axis=0)))
    if axis == "y":
        found = {int(b) for b in raw_bits(want)}
        assert {0, 1 << 63} <= found and (signed is SIGNED_ZEROS or np.isnan(want).any()), "a case of each"
    reduction = getattr(rg, name)
    for threads in (1, 4, 7):
        np.testing.assert_array_equal(
            raw_bits(reduction(expr, SIGNED_GRID, axis=axis, threads=threads)), raw_bits(want)
        )
    for chunks in ((500, 3), ((1, 1023, 1976), (7,)), ((3000,), (1, 6))):
        lazy = reduction(expr, SIGNED_GRID, axis=axis, chunks=chunks)
        np.testing.assert_array_equal(raw_bits(lazy.compute(scheduler="sync")), raw_bits(want))


@pytest.mark.parametrize("name", ["sum", "mean", "min", "max", "argmin", "argmax", "trapezoid", "simpson"])
def test_the_same_bits_for_any_threads_and_chunks(name):
    reduction = named_reduction(name)
    for axis in (None, "y") if name.startswith("arg") else (None, "x", ("x", "y")):
        want = reduction(EXPR, BIG, axis=axis, threads=1)
        for threads in (2, 7):
            np.testing.assert_array_equal(bits(reduction(EXPR, BIG, axis=axis, threads=threads)), bits(want))
        for chunks in ((137, 301), (700, 1024), ((1, 699), (1500,))):
            lazy = reduction(EXPR, BIG, axis=axis, chunks=chunks)
            got = lazy.compute(scheduler="sync")
            np.testing.assert_array_equal(bits(got), bits(want))
        if axis is None:
            assert type(want) is (int if name.startswith("arg") else float)


def test_lazy_results_are_graphs_of_states_only():
    pytest.importorskip("dask")
    lazy = rg.sum(EXPR, BIG, chunks=(100, 100))
    assert sum(1 for key in lazy.dask if "box" in str(key)) == 7 * 15
    kept = rg.min(EXPR, BIG, axis="y", chunks=(100, 500))
    assert kept.shape == (700,) and kept.chunks == ((100,) * 7,)
    np.testing.assert_array_equal(kept.compute(scheduler="threads"), rg.min(EXPR, BIG, axis="y"))


def test_a_two_process_cluster_gives_the_eager_bits():
    distributed = pytest.importorskip("distributed")
    previous = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_PARENT, previous) if p)
    try:
        with (
            distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, memory_limit="1GB", dashboard_address=":0"
            ) as cluster,
            distributed.Client(cluster, set_as_default=False) as client,
        ):
            lazy = [
                rg.sum(EXPR, BIG, chunks=(200, 333)),
                rg.argmax(EXPR, BIG, axis="x", chunks=(350, 700)),
                rg.integrate(EXPR, BIG, axis="y", method="simpson", chunks=(300, 600)),
            ]
            got = client.compute(lazy, sync=True)
    finally:
        if previous is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = previous
    assert bits(got[0]) == bits(rg.sum(EXPR, BIG))
    np.testing.assert_array_equal(got[1], rg.argmax(EXPR, BIG, axis="x"))
    np.testing.assert_array_equal(bits(got[2]), bits(rg.integrate(EXPR, BIG, axis="y", method="simpson")))


def test_memory_does_not_grow_with_the_grid():
    grid = rg.Grid(x=(0.0, 3.0, 100000), y=(-1.0, 2.0, 10000))
    rg.sum(EXPR, rg.Grid(x=(0.0, 3.0, 1000), y=(-1.0, 2.0, 1000)))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    total = rg.sum(EXPR, grid)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert math.isfinite(total)
    assert grown * 1024 < 64 * 2**20


@pytest.mark.skipif(sys.platform == "win32" or not HAVE_THREAD_LIST, reason="SIGINT delivery, a list of threads")
def test_ctrl_c_stops_a_reduction():
    # 1e12 points: the reduction ends by the interrupt, sent once its threads have started.
    code = WATCHES + textwrap.dedent(
        """
        import ravelin_grid as rg
        g = rg.Grid(x=(0.5, 2.0, 10**6), y=(0.5, 1.5, 10**6))
        walking_when_threads_start()
        try:
            rg.sum("x ** (y * sin(x + y))", g, threads=2)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        print(rg.sum("x + y", rg.Grid(x=(0, 1, 2), y=(0, 1, 2))), flush=True)
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err, seconds = interrupt_when_walking(proc)
    assert out.split() == ["interrupted", "4.0"], out + err
    assert seconds < 5.0


@pytest.mark.parametrize(
    "call,error,match",
    [
        (lambda g: rg.sum("x", g, axis="z"), ValueError, "no axis 'z'"),
        (lambda g: rg.sum("x", g, axis=2), np.exceptions.AxisError, "out of bounds"),
        (lambda g: rg.max("x", g, axis=("x", 0)), ValueError, "more than once"),
        (lambda g: rg.mean("x", g, axis=1.0), TypeError, "name or an int"),
        (lambda g: rg.argmin("x", g, axis=("x", "y")), TypeError, "one axis"),
        (lambda g: rg.integrate("x", g, method="midpoint"), ValueError, "method must be one of"),
        (lambda g: rg.sum("x + z", g), Exception, "z"),
        (lambda g: rg.sum("x", g, threads=0), ValueError, "threads"),
        (lambda g: rg.sum("x", g, chunks=0), ValueError, "chunk"),
    ],
)
def test_errors(call, error, match):
    with pytest.raises(error, match=match):
        call(rg.Grid(x=(0.0, 1.0, 5), y=(0.0, 1.0, 3)))


def test_keyword_axes_params_and_negative_axes():
    values = rg.evaluate("a * x * y", x=(0.0, 1.0, 5), y=(1.0, 2.0, 3), params={"a": 2.0})
    got = rg.sum("a * x * y", x=(0.0, 1.0, 5), y=(1.0, 2.0, 3), params={"a": 2.0}, axis=-1)
    np.testing.assert_array_equal(got, numpy_reduction("sum", values, (1,)))
    assert rg.integrate("x", x=(0.0, 2.0, 3)) == 2.0
    assert rg.integrate("x*x", x=(0.0, 2.0, 3), method="simpson") == pytest.approx(8.0 / 3.0, rel=1e-15)
    # one point: nothing to integrate, as NumPy and SciPy give it
    assert rg.integrate("x", x=(1.0, 1.0, 1)) == 0.0
