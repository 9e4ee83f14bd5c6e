"""The grid walk itself: values do not depend on the thread count or on how the grid is cut, seeds where the
translation takes other rules still give the direct values, infinities and NaN propagate, and Ctrl-C stops a
long walk promptly.
"""

import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ravelin_grid as rg
from interrupts import WATCHES, interrupt_when_walking
from rg_random import random_expression

# Enough points for the walk to use several threads and several seed blocks per row.
BIG = rg.Grid(x=(-1.0, 1.0, 37), y=(-0.9, 0.8, 211), z=(-1.0, 1.0, 2500))


def bits(a):
    return np.ascontiguousarray(a).view(np.int64)


@pytest.mark.parametrize("seed", range(6))
def test_threads_and_boxes_give_the_same_bits(seed):
    rng = random.Random(seed)
    expr = random_expression(rng, list(BIG.names), 4)
    whole = rg.evaluate(expr, BIG, threads=1)
    for threads in (2, 3, 16):
        np.testing.assert_array_equal(bits(rg.evaluate(expr, BIG, threads=threads)), bits(whole))
    for _ in range(4):
        lo = [rng.randrange(n) for n in BIG.shape]
        hi = [rng.randrange(a + 1, n + 1) for a, n in zip(lo, BIG.shape)]
        box = rg.evaluate_box(expr, BIG, lo, hi, threads=rng.choice([1, 4]))
        window = tuple(slice(a, b) for a, b in zip(lo, hi))
        np.testing.assert_array_equal(bits(box), bits(whole[window]))


@pytest.mark.parametrize(
    "start,stop,num",
    [
        (0.0, 10.0, 10_000),
        (-3.7, 1e5, 4097),
        (1e300, -1e300, 3001),
        (0.0, 5e-324, 2049),
        (2.0, 2.0, 1500),
        (0.1, 0.7, 1),
    ],
)
def test_blocks_start_at_the_points_of_linspace(start, stop, num):
    # Every block of the walk starts from the exact coordinate there, computed as numpy.linspace does.
    g = rg.Grid(x=(start, stop, num))
    values = rg.evaluate("x", g)
    np.testing.assert_array_equal(values[::1024], g.coords("x")[::1024])


GRID = rg.Grid(x=np.linspace(-2.0, 3.0, 11), y=(0.25, 3.0, 3000))
X, Y = np.meshgrid(GRID.coords("x"), GRID.coords("y"), indexing="ij")

# Rows where x is 0, 1 or a whole number make the translation take other rules than at the first row
# (a coefficient that vanishes, a power that becomes a polynomial); each such row is translated afresh.
RULE_CHANGES = [
    ("x * y", X * Y),
    ("(x - 1) * y + x", (X - 1) * Y + X),
    ("y ** x", Y**X),
    ("(y + 1) ** (x + 2)", (Y + 1) ** (X + 2)),
    ("(x + 2) ** y", (X + 2) ** Y),
    ("exp(x * y) * sin(y)", np.exp(X * Y) * np.sin(Y)),
    ("(x * 0.5) ** 2 * y", (X * 0.5) ** 2 * Y),
]


@pytest.mark.parametrize("text,expected", RULE_CHANGES, ids=[t for t, _ in RULE_CHANGES])
def test_rows_with_other_rules_are_direct_values(text, expected):
    got = rg.evaluate(text, GRID, threads=4)
    scale = np.nanmax(np.abs(np.where(np.isfinite(expected), expected, 0.0)))
    finite = np.isfinite(expected)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(expected))
    assert np.nanmax(np.abs(got[finite] - expected[finite])) <= 1e-12 * scale
    np.testing.assert_array_equal(bits(rg.evaluate_box(text, GRID, [3, 100], [9, 2900])), bits(got[3:9, 100:2900]))


def test_infinities_and_nan_propagate():
    g = rg.Grid(x=(0.0, 2.0, 5000))
    x = g.coords("x")
    with np.errstate(divide="ignore", invalid="ignore"):
        for text, expected in [
            ("log(x)", np.log(x)),
            ("1 / x", 1 / x),
            ("log(x - 1)", np.log(x - 1)),
            ("x * inf", x * np.inf),
            ("nan + x", x + np.nan),
        ]:
            got = rg.evaluate(text, g)
            np.testing.assert_array_equal(np.isnan(got), np.isnan(expected), err_msg=text)
            np.testing.assert_array_equal(np.isinf(got), np.isinf(expected), err_msg=text)
            finite = np.isfinite(expected)
            np.testing.assert_allclose(got[finite], expected[finite], rtol=1e-12, atol=1e-12, err_msg=text)


@pytest.mark.parametrize(
    "text",
    [
        "-0.0 * (x + 2)",
        "(x + 2) * -0.0",
        "-0.0 * sqrt(x + 2)",
        "minimum(sqrt(x + 1), -0.0)",
        "-0.0 / (x * 1 + 1)",
        "abs(x) * -0.0 - 0.0",
    ],
)
def test_a_negative_zero_operand_keeps_its_sign_in_chains(text):
    # Chains of arithmetic take their constant operands as vectors: the sign of a zero must survive.
    g = rg.Grid(x=(0.0, 1.0, 300))
    x = g.coords("x")
    expected = eval(text, {"x": x, "sqrt": np.sqrt, "minimum": np.minimum, "abs": np.abs})
    got = rg.evaluate(text, g)
    np.testing.assert_array_equal(np.signbit(got), np.signbit(expected), err_msg=text)
    np.testing.assert_array_equal(got, expected, err_msg=text)


def test_axes_the_expression_does_not_use_repeat_its_values():
    g = rg.Grid(a=(0.0, 1.0, 3), b=(0.0, 1.0, 700), c=(0.0, 2.0, 5))
    got = rg.evaluate("sin(b) * a", g)
    A, B, _ = np.meshgrid(g.coords("a"), g.coords("b"), g.coords("c"), indexing="ij")
    np.testing.assert_allclose(got, np.sin(B) * A, rtol=1e-13, atol=1e-15)
    np.testing.assert_array_equal(rg.evaluate("2.5", g), np.full(g.shape, 2.5))


def test_deep_expressions_walk():
    g = rg.Grid(x=(0.0, 1.0, 3000))
    e = g.x
    for _ in range(3000):
        e = e * 0.999 + rg.sin(g.x) * 0.001
    got = rg.evaluate(e, g)
    x = g.coords("x")
    want = x.copy()
    for _ in range(3000):
        want = want * 0.999 + np.sin(x) * 0.001
    np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-13)


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT delivery")
def test_ctrl_c_stops_a_long_walk():
    # 4e7 points of three powers with varying exponents, each a library call per point: seconds of work.
    # After the interrupt `out` is still partly NaN: the walk stopped before its end.
    code = WATCHES + textwrap.dedent(
        """
        import numpy as np
        import ravelin_grid as rg
        g = rg.Grid(x=(0.5, 2.0, 4000), y=(0.5, 1.5, 10000))
        out = np.full(g.shape, np.nan)
        walking_when_written(out)
        try:
            rg.evaluate("x ** (y * sin(x + y)) + (x * y) ** (y - x) + (x + y) ** (x - y)", g, out=out, threads=1)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", bool(np.isnan(out).any()), flush=True)
        print(rg.evaluate("x + y", rg.Grid(x=(0, 1, 2), y=(0, 1, 2)))[1, 1], flush=True)
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err, seconds = interrupt_when_walking(proc)
    assert out.split() == ["interrupted", "True", "2.0"], out + err
    # The walk is asked every 10 ms; the rest is the child's exit.
    assert seconds < 5.0
