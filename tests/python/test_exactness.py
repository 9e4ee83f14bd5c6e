"""rg.evaluate(f, g) is f at the float64 points g.coords(name) gives, as NumPy computes it there, give or
take NumPy's own rounding.

- An axis alone is its coordinates, bit for bit, whatever the grid.
- Where NumPy's direct evaluation is nan, +inf or -inf, so is rg's; where NumPy is finite, rg is finite;
  but where the rounding of a function decides the kind, as exact_reference states it.
- rg's error against the value in real arithmetic at the float64 points (exact_reference) is at most
  three times NumPy's own on the grid, or one unit in the last place of max|f|.
- Threads, boxes, Dask chunks and the kernels' instruction set change no bit.

The cases put grid points on and next to the places where the expressions are singular (zeros of
denominators, poles of tan, zero and negative arguments of log and sqrt, negative bases of powers),
far from the origin and on long axes.
"""

import math
import os
import random
import subprocess
import sys

import numpy as np
import pytest

import ravelin_grid as rg
from exact_reference import assert_same_bits, contract_failures
from rg_random import random_expression

SHOWN = 5


def report(failures, total):
    return f"{len(failures)} of {total} cases break the contract; the first {min(len(failures), SHOWN)}:\n" + (
        "\n".join(failures[:SHOWN])
    )


# ---- axes alone are their coordinates ------------------------------------------------------------------


def assert_axes_exact(grid):
    for dim, name in enumerate(grid.names):
        shape = [1] * grid.ndim
        shape[dim] = grid.shape[dim]
        want = np.broadcast_to(grid.coords(name).reshape(shape), grid.shape)
        for expr in (name, rg.Axis(name)):
            assert_same_bits(rg.evaluate(expr, grid), want, f"{name} on {grid}")


@pytest.mark.parametrize(
    "axes",
    [
        dict(x=(0.1, 0.7, 3_000_001)),
        dict(x=(0.7, 0.1, 1001)),
        dict(x=(10.0, -10.0, 2001)),
        dict(x=(0.3, 0.3, 1)),
        dict(x=(0.3, 17.0, 1)),
        dict(x=(-1e9 + 0.1, -1e9, 12345)),
        dict(x=(1203763.3789, 1203763.3895, 7777)),
        dict(x=(1e-300, 3e-300, 1000)),
        dict(x=(0.0, 1.0, 11), y=(0.1, 0.7, 30_001)),
        dict(x=(5.0, 5.0, 1), y=(3.0, -2.0, 4099), z=(-1.0, 1.0, 3)),
        dict(x=np.linspace(-3.0, 3.0, 7001), y=(0.1, 0.2, 5)),
        dict(x=np.arange(1000) * 0.1),
        dict(x=np.array([2.5])),
    ],
    ids=lambda axes: ",".join(f"{k}={v if isinstance(v, tuple) else f'array[{v.size}]'}" for k, v in axes.items()),
)
def test_axis_is_its_coordinates(axes):
    assert_axes_exact(rg.Grid(**axes))


UNEVEN = {
    "tiny wobble": np.array([0.0, 1.0, 2.0000000001, 3.0]),
    "gap": np.array([0.0, 1.0, 5.0, 5.5]),
    "random sorted": np.sort(np.random.default_rng(7).uniform(-5.0, 5.0, 50)),
    "unsorted": np.array([3.0, -1.0, 2.5, 0.25]),
    "far, wobbling": 1e8 + np.array([0.0, 0.001, 0.0020000001, 0.003, 0.004]),
}


@pytest.mark.parametrize("values", UNEVEN.values(), ids=UNEVEN.keys())
def test_array_axis_exact_or_refused(values):
    """An array axis is its values exactly, or the grid refuses it outright: never other points."""
    try:
        grid = rg.Grid(x=values, y=(0.0, 1.0, 3))
    except ValueError as error:
        assert "'x'" in str(error), f"the refusal does not name the axis: {error}"
        return
    assert_axes_exact(grid)
    assert not contract_failures("1e10*x + y", grid, rg.evaluate("1e10*x + y", grid))


def test_array_axis_scaled_value():
    values = np.array([0.0, 1.0, 2.0000000001, 3.0])
    try:
        rg.Grid(x=values)
    except ValueError:
        return
    got = rg.evaluate("1e10*x", x=values)
    assert got[2] == 20000000001.0, f"{got[2]!r}"
    assert_same_bits(got, 1e10 * values, "1e10*x")


# ---- concrete cases ----------------------------------------------------------------------------------------

CASES = [
    ("sin(x)/x", dict(x=(-10.0, 10.0, 101))),
    ("sin(x)/x", dict(x=(-10.0, 10.0, 1001))),
    ("sin(x)/x", dict(x=(-10.0, 10.0, 2001))),
    ("1/x", dict(x=(-10.0, 10.0, 1001))),
    ("log(x**2)", dict(x=(-10.0, 10.0, 1001))),
    ("(exp(x)-1)/x", dict(x=(-10.0, 10.0, 1001))),
    ("x**y", dict(x=(-5.0, 5.0, 801), y=(-4.0, 4.0, 601))),
    ("x**y", dict(x=(0.0, 1.0, 3), y=(0.0, 1.0, 3))),
    ("sqrt(1/x)", dict(x=(-1.0, 1.0, 9))),
    ("sqrt(1 - exp(-20*x))", dict(x=(1.0, -1.0, 9))),
    ("sqrt(log(x))", dict(x=(0.0, 2.0, 5))),
    ("sqrt(1 - x*x)", dict(x=(-1.0, 1.0, 2_000_001))),
    ("tan(x)", dict(x=(-10.0, 10.0, 200_001))),
    ("tan(x)", dict(x=(1.5, 1.5707963, 2))),
    ("sinh(x)", dict(x=(1e-8, 2e-8, 2))),
    ("tanh(x)", dict(x=(1e-5, 2e-5, 2))),
    ("cosh(x)", dict(x=(709.0, 710.0, 2))),
    ("sinh(x)", dict(x=(-710.4, -710.0, 2))),
    ("log(x*x)", dict(x=(-4000.0, 2e-09, 5))),
    ("1/(0.001 + x**2)", dict(x=(-1e4, 1e4, 3))),
    ("sqrt(x**2 + y**2)", dict(x=(-1.0, 1.0, 415), y=(-1.0, 1.0, 311))),
    ("0.0/(1.0 + y**2)", dict(y=(-1e8, 0.0, 2))),
    ("y**9", dict(y=(-9.0, 9.0, 993))),
    ("2**x", dict(x=(-30.0, 30.0, 1001))),
    ("exp(x)*exp(-x)", dict(x=(-20.0, 20.0, 1001))),
    ("(x - 2.0)**2000", dict(x=(3.0, 3.2, 3))),
    ("sin(x)", dict(x=(0.0, 1e15, 4))),
    ("cos(136.1 - 151.5*(x - 1203763.38))", dict(x=(1203763.3789, 1203763.3895, 3))),
    ("sin(x)", dict(x=(0.0, 40.0, 4_000_000))),
    ("exp(-(x**2+y**2))*cos(5*x)*sin(3*y)", dict(x=(-3.0, 3.0, 2000), y=(-3.0, 3.0, 2000))),
    # x = 0.30000000000000004 among the points, and x = 0.3 exactly.
    ("1/(x - 0.3)", dict(x=(0.0, 1.0, 11))),
    ("1/(x - 0.3)", dict(x=(0.1, 0.5, 3))),
    ("1/(x - 0.3)", dict(x=(0.0, 0.6, 3))),
]


def case_id(case):
    text, axes = case
    return text.replace(" ", "") + "@" + ",".join(f"{k}={v}" for k, v in axes.items()).replace(" ", "")


def test_case_grids_hit_the_points_meant():
    assert 0.30000000000000004 in np.linspace(0.0, 1.0, 11)
    assert 0.30000000000000004 in np.linspace(0.1, 0.5, 3)
    assert np.linspace(0.0, 0.6, 3)[1] == 0.3
    for num in (101, 1001, 2001):
        assert np.linspace(-10.0, 10.0, num)[num // 2] == 0.0


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_concrete_case(case):
    text, axes = case
    grid = rg.Grid(**axes)
    failures = contract_failures(text, grid, rg.evaluate(text, grid), limit=2000)
    assert not failures, "\n".join(failures)


def test_special_values_only_rounding_decides_may_differ_from_numpy_s():
    # An infinity of the wrong sign, a number for NaN, NaN for a number: IEEE operations and the special
    # values of functions decide them, and the contract refuses them.
    grid = rg.Grid(x=(0.0, 1.0, 11))
    for text, point, wrong in [("1 / (x - 0.5)", 5, -math.inf), ("log(x - 0.5)", 2, 0.0), ("sqrt(x) * x", 4, math.nan)]:
        got = rg.evaluate(text, grid)
        got[point] = wrong
        assert contract_failures(text, grid, got), text
    # -exp(10**t) * cos(t**20): the sign of cos where t**20, an ulp off, is near a zero of cos, or where an ulp
    # of it is radians. Another evaluation with t**20 an ulp higher is as right as NumPy's.
    text = "-exp(10 ** (x + 1)) * cos((x + 1) ** 20)"
    grid = rg.Grid(x=(2.5, 7.0, 100_001))
    t = grid.coords("x") + 1
    with np.errstate(over="ignore", invalid="ignore"):
        other = -np.exp(10**t) * np.cos(np.nextafter(t**20, math.inf))
        assert np.count_nonzero(np.sign(other) != np.sign(-np.exp(10**t) * np.cos(t**20))) > 1000
    assert not contract_failures(text, grid, other)


# ---- random expressions on grids through singular places ------------------------------------------------

ANCHORS = [0.0, 0.3, 0.1, 1.0, -1.0, 2.0, math.pi / 2, -math.pi / 2, 1.5 * math.pi, math.pi, math.e]
CONSTANTS = [0.0, 1.0, -1.0, 2.0, 0.5, 0.3, 3.0, -2.5, 1e-8, 1e8, 710.0]
WHOLE_POWERS = [0.0, 2.0, 3.0, -1.0, -2.0, 4.0, 5.0, 9.0, -3.0, 20.0]
FRACTIONAL_POWERS = [0.5, -0.5, 1.5, 1.0 / 3.0, -2.5, 0.1]


def linspace_through_zero(rng, max_num):
    """(-a, a, 2k+1) whose centre point is exactly 0."""
    for _ in range(20):
        a = rng.choice([1.0, 2.0, 3.5, 10.0, math.pi, 0.7, 1e-3, 40.0]) * rng.choice([1.0, rng.uniform(0.5, 2.0)])
        k = rng.randint(1, max(1, max_num // 2))
        if np.linspace(-a, a, 2 * k + 1)[k] == 0.0:
            return (-a, a, 2 * k + 1)
    return (-1.0, 1.0, 2 * k + 1)


def random_axis(rng, kind, max_num):
    """(spec, anchors): an axis of the kind, and values its points hit exactly (or next to, for 'near')."""
    num = rng.randint(2, max(2, max_num))
    if kind == "symmetric":
        return linspace_through_zero(rng, max_num), [0.0]
    if kind == "through":
        c = rng.choice(ANCHORS)
        span = rng.uniform(0.05, 3.0)
        form = rng.randrange(4)
        if form == 0:
            return (c, c + span, num), [c]
        if form == 1:
            return (c - span, c, num), [c]
        if form == 2:
            return (c + span, c, num), [c]
        spec = (c - span, c + rng.uniform(0.05, 3.0), num)
        points = np.linspace(*spec)
        return spec, [c, float(points[np.argmin(np.abs(points - c))])]
    if kind == "faroff":
        offset = rng.choice([-1.0, 1.0]) * 10.0 ** rng.uniform(6.0, 9.0)
        span = 10.0 ** rng.uniform(-3.0, 0.0)
        spec = (offset, offset + span, num) if rng.random() < 0.5 else (offset + span, offset, num)
        return spec, [offset, float(np.linspace(*spec)[num // 2])]
    if kind == "long":
        c = rng.choice(ANCHORS)
        num = rng.randint(50_000, 400_000)
        spec = (c - rng.uniform(0.5, 20.0), c + rng.uniform(0.5, 20.0), num)
        return spec, [c]
    if kind == "reversed":
        a, b = sorted((rng.uniform(-3.0, 3.0), rng.uniform(-3.0, 3.0)))
        return (b, a, num), [rng.choice(ANCHORS)]
    if kind == "point":
        c = rng.choice(ANCHORS + [rng.uniform(-3.0, 3.0)])
        return (c, rng.uniform(-3.0, 3.0), 1), [c]
    if kind == "array":
        if rng.random() < 0.5:
            c = rng.choice(ANCHORS)
            values = np.linspace(c - rng.uniform(0.1, 3.0), c, num)[:: rng.choice([1, -1])].copy()
            return values, [c]
        h = 2.0 ** -rng.randint(2, 12)
        origin = rng.randint(-num, 0) * h
        values = origin + h * np.arange(num)
        return values, [float(values[rng.randrange(num)]), 0.0]
    a, b = rng.uniform(-3.0, 0.0), rng.uniform(0.0, 3.0)
    return (a, b, num), [rng.choice(ANCHORS)]


AXIS_KINDS = ["symmetric", "through", "through", "faroff", "reversed", "point", "array", "plain"]


def random_grid(rng, ndim, max_num):
    axes, anchors = {}, {}
    for name in "xyz"[:ndim]:
        kind = "long" if ndim == 1 and rng.random() < 0.1 else rng.choice(AXIS_KINDS)
        axes[name], anchors[name] = random_axis(rng, kind, max_num)
    return rg.Grid(**axes), anchors


def hostile_expression(rng, anchors, depth):
    """A random expression that leaves the safe domains: raw quotients, logarithms and roots of anything,
    whole and fractional powers of negative bases, tan of anything, exp of large values, and differences
    from the anchors, which are zero on grid points."""
    names = list(anchors)
    if depth <= 0 or rng.random() < 0.15:
        name = rng.choice(names)
        r = rng.random()
        if r < 0.45:
            return rg.Axis(name)
        if r < 0.8:
            return rg.Axis(name) - rg.Const(rng.choice(anchors[name]))
        return rg.Const(rng.choice(CONSTANTS + anchors[name]))

    def sub():
        return hostile_expression(rng, anchors, depth - 1)

    form = rng.randrange(17)
    if form == 0:
        return sub() + sub()
    if form == 1:
        return sub() - sub()
    if form == 2:
        return sub() * sub()
    if form in (3, 4):
        return sub() / sub()
    if form == 5:
        return -sub()
    if form == 6:
        return rng.choice([rg.sin, rg.cos])(sub())
    if form == 7:
        return rg.tan(sub())
    if form == 8:
        return rg.exp(sub())
    if form == 9:
        return rng.choice([rg.log, rg.log2, rg.log10])(sub())
    if form == 10:
        return rg.sqrt(sub())
    if form == 11:
        return sub() ** rg.Const(rng.choice(WHOLE_POWERS))
    if form == 12:
        return sub() ** rg.Const(rng.choice(FRACTIONAL_POWERS))
    if form == 13:
        return rg.Const(rng.choice([2.0, 0.5, 10.0, -2.0, 0.0, 1.0])) ** sub()
    if form == 14:
        return sub() ** sub()
    if form == 15:
        return rng.choice([rg.sinh, rg.cosh, rg.tanh])(sub())
    # A subexpression that keeps to its domains, for mixtures of the two.
    return random_expression(rng, names, depth - 1)


def random_cases(seed, count, ndim, max_num):
    rng = random.Random(seed)
    for _ in range(count):
        grid, anchors = random_grid(rng, ndim, max_num)
        expr = hostile_expression(rng, anchors, rng.randint(2, 4))
        while isinstance(expr, (rg.Axis, rg.Const)):
            expr = hostile_expression(rng, anchors, rng.randint(2, 4))
        yield expr, grid


RANDOM_RUNS = {1: (11, 200, 2000), 2: (12, 120, 60), 3: (13, 50, 12)}


@pytest.mark.parametrize("ndim", sorted(RANDOM_RUNS))
def test_random_expressions_match_numpy(ndim):
    seed, count, max_num = RANDOM_RUNS[ndim]
    failures = []
    for number, (expr, grid) in enumerate(random_cases(seed, count, ndim, max_num)):
        try:
            got = rg.evaluate(expr, grid)
        except Exception as error:  # noqa: BLE001 - any refusal of a valid expression is a failure here
            failures.append(f"{expr} on {grid}: rg raised {type(error).__name__}: {error}")
            continue
        found = contract_failures(expr, grid, got, limit=400, seed=number)
        if found:
            failures.append("\n".join(found))
    assert not failures, report(failures, count)


# ---- threads, boxes and Dask chunks change no bit ---------------------------------------------------------


def random_box(rng, shape):
    lo, hi = [], []
    for n in shape:
        a, b = sorted((rng.randint(0, n - 1), rng.randint(1, n)))
        lo.append(a)
        hi.append(max(b, a + 1))
    return lo, hi


def random_chunks(rng, shape):
    return tuple(tuple(_split(rng, n, rng.randint(1, 4))) for n in shape)


def _split(rng, n, parts):
    cuts = sorted(set(rng.sample(range(1, n), min(parts - 1, n - 1)))) if n > 1 else []
    edges = [0] + cuts + [n]
    return [b - a for a, b in zip(edges, edges[1:])]


def assert_bits_everywhere(expr, grid, rng):
    whole = rg.evaluate(expr, grid)
    for threads in (1, 2, 7):
        assert_same_bits(rg.evaluate(expr, grid, threads=threads), whole, f"{expr} on {grid}, threads={threads}")
    for _ in range(2):
        lo, hi = random_box(rng, grid.shape)
        box = rg.evaluate_box(expr, grid, lo, hi, threads=rng.choice([1, 3]))
        part = whole[tuple(slice(a, b) for a, b in zip(lo, hi))]
        assert_same_bits(box, part, f"{expr} on {grid}, box {lo}..{hi}")
    chunks = random_chunks(rng, grid.shape)
    lazy = rg.to_dask(expr, grid, chunks=chunks).compute()
    assert_same_bits(lazy, whole, f"{expr} on {grid}, dask chunks {chunks}")


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_concrete_case_same_bits(case):
    text, axes = case
    assert_bits_everywhere(text, rg.Grid(**axes), random.Random(case_id(case)))


# Larger grids than the differential runs, so that several blocks and threads share an axis.
BITS_RUNS = {1: (21, 30, 300_000), 2: (22, 20, 700), 3: (23, 10, 40)}


@pytest.mark.parametrize("ndim", sorted(BITS_RUNS))
def test_random_expressions_same_bits(ndim):
    seed, count, max_num = BITS_RUNS[ndim]
    rng = random.Random(seed)
    for expr, grid in random_cases(seed, count, ndim, max_num):
        assert_bits_everywhere(expr, grid, rng)


def test_baseline_kernels_give_the_same_bits():
    # The kernels are compiled for baseline x86-64 and for AVX2; RAVELIN_KERNELS=baseline makes a process
    # use the former. Both must write the same bits, on grids that reach every kind of segment.
    script = (
        "import sys, numpy as np, ravelin_grid as rg\n"
        "from test_exactness import CASES, random_cases\n"
        "cases = [(t, rg.Grid(**a)) for t, a in CASES] + list(random_cases(31, 40, 2, 300))\n"
        "out = [rg.evaluate(e, g, threads=2) for e, g in cases]\n"
        "np.savez(sys.argv[1], *out)\n"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    results = {}
    for kernels in ("", "baseline"):
        path = os.path.join(
            os.environ.get("TMPDIR", "/tmp"), f"ravelin-kernels-{os.getpid()}-{kernels or 'default'}.npz"
        )
        env = dict(
            os.environ, RAVELIN_KERNELS=kernels, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")])
        )
        subprocess.run([sys.executable, "-c", script, path], env=env, check=True, cwd=here, timeout=600)
        with np.load(path) as data:
            results[kernels] = [data[k] for k in sorted(data.files, key=lambda k: int(k.split("_")[1]))]
        os.unlink(path)
    for a, b in zip(results[""], results["baseline"], strict=True):
        assert_same_bits(a, b, "baseline kernels")
