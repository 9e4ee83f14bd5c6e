"""Integrals are exact weighted sums rounded once: each value times the product of its points' weights
along the axes integrated (the weights numpy.trapezoid and scipy.integrate.simpson give the float64
points), summed in rational arithmetic and rounded once, which is the reference here bit for bit. The
same bits for any chunks and threads; terms beyond the double range neither overflow nor give NaN, and
NaN and infinities come out as IEEE's products and sums of the terms give them."""

import math
import random
from fractions import Fraction
from itertools import product

import numpy as np
import pytest

import ravelin_grid as rg

dask = pytest.importorskip("dask")


def bits(value):
    """The value as an integer, equal for equal bits (every NaN counts as one)."""
    value = np.float64(value)
    return np.float64(np.nan).view(np.int64) if np.isnan(value) else value.view(np.int64)


def trapezoid_weights(x):
    """The weight of each point in numpy.trapezoid: half of each interval beside it."""
    d = np.diff(x)
    w = np.zeros(len(x))
    w[:-1] += d / 2
    w[1:] += d / 2
    return w


def _simpson_unscaled(x):
    n = len(x)
    w = [0.0] * n
    if n == 2:
        return [(x[1] - x[0]) / 2] * 2

    def ratio(num, den):
        return num / den if den != 0.0 else 0.0

    panels = (n - 1) // 2 if n % 2 == 1 else (n - 2) // 2
    for k in range(panels):
        h0, h1 = x[2 * k + 1] - x[2 * k], x[2 * k + 2] - x[2 * k + 1]
        hsum, hprod, h0divh1 = h0 + h1, h0 * h1, ratio(h0, h1)
        sixth = hsum / 6.0
        w[2 * k] += sixth * (2.0 - (1.0 / h0divh1 if h0divh1 != 0.0 else 0.0))
        w[2 * k + 1] += sixth * (hsum * ratio(hsum, hprod))
        w[2 * k + 2] += sixth * (2.0 - h0divh1)
    if n % 2 == 0:
        # the correction of the last interval, as scipy.integrate.simpson makes it (h1 cubed by products)
        h0, h1 = x[n - 2] - x[n - 3], x[n - 1] - x[n - 2]
        w[n - 1] += ratio(2 * h1 * h1 + 3 * h0 * h1, 6 * (h1 + h0))
        w[n - 2] += ratio(h1 * h1 + 3.0 * h0 * h1, 6 * h0)
        w[n - 3] -= ratio(h1 * h1 * h1, 6 * h0 * (h0 + h1))
    return w


def simpson_weights(x):
    """The weight of each point in scipy.integrate.simpson, its formula in float64 on the points scaled by
    a power of two (which changes no bit of the weights but keeps products of huge steps finite)."""
    x = [float(p) for p in x]
    exponent = math.frexp(max(abs(p) for p in x))[1]
    return [math.ldexp(w, exponent) for w in _simpson_unscaled([math.ldexp(p, -exponent) for p in x])]


WEIGHTS = {"trapezoid": trapezoid_weights, "simpson": simpson_weights}


def exact_integral(expr, grid, method):
    """The integral as the weighted sum of the evaluated values in rational arithmetic, rounded once."""
    values = rg.evaluate(expr, grid)
    weights = [[Fraction(float(w)) for w in WEIGHTS[method](grid.coords(name))] for name in grid.names]
    total = Fraction(0)
    for index in np.ndindex(values.shape):
        term = Fraction(float(values[index]))
        for d, i in enumerate(index):
            term *= weights[d][i]
        total += term
    try:
        return float(total)
    except OverflowError:
        return math.inf if total > 0 else -math.inf


# Points of one sign, sorted at random: rising, and falling.
IRREGULAR = np.sort(np.random.default_rng(11).uniform(0.1, 2.0, 13))
POINTS = [np.linspace(-0.37, 0.21, n) for n in (2, 3, 4, 5, 8, 11)] + [
    np.geomspace(1e-3, 10.0, 9),
    np.geomspace(5.0, 0.5, 6),
    IRREGULAR,
    -IRREGULAR[:8],
    np.array([0.0, 1e-3, 1.0, 1.001]),
]


@pytest.mark.parametrize("x", POINTS, ids=[f"{len(x)} from {x[0]:.3g} to {x[-1]:.3g}" for x in POINTS])
def test_the_weights_of_the_reference_are_those_of_numpy_and_scipy(x):
    simpson = pytest.importorskip("scipy.integrate").simpson
    n = len(x)
    eye = np.eye(n)
    assert [bits(w) for w in trapezoid_weights(x)] == [bits(np.trapezoid(eye[i], x)) for i in range(n)]
    # scipy cubes a step with pow: within an ulp of the product of three
    np.testing.assert_array_max_ulp(simpson_weights(x), [simpson(eye[i], x=x) for i in range(n)], maxulp=1)


CASES = [
    # the sum of a constant's weights, 1 to 3 axes, odd and even counts
    ("0.1", {"x": (0.0, 1.0, 7)}),
    ("0.7", {"x": (0.1, 1.0, 20), "y": (0.3, 1.0, 20), "z": (0.0, 1.7, 20)}),
    ("-1.3", {"x": (-0.4, 0.9, 6), "y": np.linspace(0.2, 0.6, 9)}),
    # an expression of the first axis repeated along the others, and of each axis alone
    ("exp(x)", {"x": (0.1, 1.0, 20), "y": (0.3, 1.0, 20), "z": (0.0, 1.7, 20)}),
    ("exp(y)", {"x": (0.1, 1.0, 9), "y": (0.3, 1.0, 10), "z": (0.0, 1.7, 4)}),
    ("exp(z) - z", {"x": (0.1, 1.0, 5), "y": (0.3, 1.0, 3), "z": (-1.0, 1.7, 30)}),
    ("sin(x) * cos(y) - x * y * z", {"x": (-1.0, 2.0, 13), "y": (0.0, 3.0, 8), "z": (-0.5, 0.5, 7)}),
    ("x * x - y", {"x": np.linspace(-1.0, 1.0, 33), "y": (0.0, 2.0, 14)}),
    # values and weights far from 1: terms beyond the double range, and below its normal range
    ("x", {"x": (-1e300, 1e300, 2)}),
    ("x + 3e299", {"x": (-1e300, 1e300, 5)}),
    ("1e308 + 0 * x", {"x": (0.0, 1.0, 5)}),
    ("1e300 * x", {"x": (0.0, 1e-300, 7)}),
    ("1e-300 * exp(x)", {"x": (0.0, 1.0, 17), "y": (0.0, 1e-10, 6)}),
    ("1e-320 + 0 * x", {"x": (-1.0, 1.0, 5)}),
    ("(x * 1e-250) * (y * 1e-250)", {"x": (-1e200, 3e200, 6), "y": (1e150, 3e150, 5)}),
    # uneven axes: logarithmic, irregular, falling, and steps beyond the double range
    ("exp(x) * y", {"x": rg.geomspace(0.01, 3.0, 17), "y": np.array([0.0, 0.1, 0.15, 0.7, 1.0, 2.5])}),
    ("sin(x) - x * y", {"x": IRREGULAR[::-1], "y": rg.geomspace(8.0, 0.25, 4), "z": np.array([-1.0, 0.5])}),
    ("1 / x", {"x": rg.geomspace(1e-3, 1e3, 30)}),
    ("x * 1e-300", {"x": rg.geomspace(-1e300, -1e290, 9)}),
]


@pytest.mark.parametrize("method", ["trapezoid", "simpson"])
@pytest.mark.parametrize("expr,axes", CASES, ids=[f"{e} {tuple(a)}" for e, a in CASES])
def test_integrals_are_exact_weighted_sums_rounded_once_for_any_chunks_and_threads(expr, axes, method):
    grid = rg.Grid(**axes)
    want = exact_integral(expr, grid, method)
    got = rg.integrate(expr, grid, method=method)
    assert bits(got) == bits(want), (got, want)
    for threads in (2, 5):
        assert bits(rg.integrate(expr, grid, method=method, threads=threads)) == bits(want)
    rng = random.Random(expr)
    for chunks in [1, tuple(rng.randint(1, n) for n in grid.shape), tuple(max(1, n - 1) for n in grid.shape)]:
        lazy = rg.integrate(expr, grid, method=method, chunks=chunks)
        assert bits(lazy.compute(scheduler="sync")) == bits(want), chunks


UNEVEN = [
    ("exp(-x) * cos(y)", {"x": rg.geomspace(0.01, 20.0, 201), "y": IRREGULAR}),
    ("x * x * y", {"x": IRREGULAR[::-1], "y": rg.geomspace(1e3, 1.0, 50)}),
    ("log(x)", {"x": np.cumsum(np.random.default_rng(5).exponential(size=1001))}),
]


@pytest.mark.parametrize("expr,axes", UNEVEN, ids=[f"{e} {tuple(a)}" for e, a in UNEVEN])
def test_integrals_on_uneven_axes_are_those_of_numpy_and_scipy(expr, axes):
    """numpy.trapezoid and scipy.integrate.simpson round as they go; the integral is their weighted sum
    rounded once, so the two agree to the roundings of their sums."""
    simpson = pytest.importorskip("scipy.integrate").simpson
    grid = rg.Grid(**axes)
    values = rg.evaluate(expr, grid)
    for method, rule in (("trapezoid", np.trapezoid), ("simpson", simpson)):
        want, size = values, np.abs(values)
        for name in reversed(grid.names):
            want = rule(want, x=grid.coords(name), axis=-1)
            size = np.trapezoid(size, x=grid.coords(name), axis=-1)
        got = rg.integrate(expr, grid, method=method)
        assert abs(got - want) <= 1e-14 * abs(size), (method, got, want)


def test_integrals_over_some_axes_are_exact_and_chunk_free():
    """Each cell of the axes kept is its own exact weighted sum, whichever axes are kept."""
    grid = rg.Grid(x=(-1.0, 2.0, 9), y=(0.0, 3.0, 8), z=(-0.5, 0.5, 7))
    expr = "sin(x) * cos(y) - x * y * z"
    values = rg.evaluate(expr, grid)
    for kept in range(3):
        axis = tuple(name for d, name in enumerate(grid.names) if d != kept)
        for method in ("trapezoid", "simpson"):
            weights = [[Fraction(float(w)) for w in WEIGHTS[method](grid.coords(n))] for n in grid.names]
            want = []
            for k in range(grid.shape[kept]):
                total = Fraction(0)
                for index in product(*[range(n) if d != kept else [k] for d, n in enumerate(grid.shape)]):
                    term = Fraction(float(values[index]))
                    for d, i in enumerate(index):
                        if d != kept:
                            term *= weights[d][i]
                    total += term
                want.append(float(total))
            got = rg.integrate(expr, grid, axis=axis, method=method)
            np.testing.assert_array_equal(got, want)
            lazy = rg.integrate(expr, grid, axis=axis, method=method, chunks=(2, 3, 1))
            np.testing.assert_array_equal(lazy.compute(scheduler="sync"), want)


@pytest.mark.parametrize(
    "expr,axes,want",
    [
        ("1 / x", {"x": (-1.0, 1.0, 11)}, math.inf),  # +inf times positive weights
        ("-1 / x + y", {"x": (-1.0, 1.0, 11), "y": (0.0, 1.0, 3)}, -math.inf),
        ("1 / x", {"x": (-1.0, 1.0, 11), "y": (0.0, 1.0, 4)}, math.inf),  # repeated along y
        ("where(x > 0, 1 / (x - x), -1 / (x - x))", {"x": (-1.0, 1.0, 11)}, math.nan),  # inf - inf
        ("log(x)", {"x": (-1.0, 1.0, 11)}, math.nan),  # a NaN value
        ("x", {"x": (-8e307, 8e307, 3)}, 0.0),  # terms of 3.2e615 that cancel
        ("x * x * 1e-300", {"x": (-1e300, 1e300, 3)}, math.inf),  # beyond the range: an infinity
        ("-x * x * 1e-300", {"x": (-1e300, 1e300, 3)}, -math.inf),
        ("1 / x", {"x": (0.0, 0.0, 3)}, math.nan),  # an infinity at points of no width
        ("1 / x", {"x": (0.0, 0.0, 1)}, 0.0),  # one point: no interval
    ],
)
def test_special_values_are_those_of_the_terms(expr, axes, want):
    grid = rg.Grid(**axes)
    for method in ("trapezoid", "simpson"):
        got = rg.integrate(expr, grid, method=method)
        assert bits(got) == bits(want), (method, got)
        assert bits(rg.integrate(expr, grid, method=method, chunks=1).compute(scheduler="sync")) == bits(want)
