"""The functions beyond arithmetic, comparisons, conditions and where: each function within its bound in
ulps of the exact value at the grid's coordinates; expressions of them NumPy's values whether written as
text, with the package's functions and operators or with NumPy's ufuncs (bit for bit, NaN, infinities and
signed zeros included, where IEEE operations, comparisons, roundings, remainders and extrema decide them;
with the other functions, whose last bits differ between libraries and between NumPy's builds for
different processors, NumPy's special values and the exact values within NumPy's own error); printing and
reading back; the same bits for any threads and boxes."""

from __future__ import annotations

import ast
import math
import random
from types import SimpleNamespace
from typing import Any

import numpy as np
import pytest

import ravelin_grid as rg
from exact_reference import ROUNDED_OPERATIONS, contract_failures, describe_point, exact_values, ulp_errors
from ravelin_grid import Axis, Binary, Const, Expr, Unary, parse

pytest.importorskip("ravelin_grid._native")

x, y = Axis("x"), Axis("y")
# Steps of 1/4 through -1, 0 and 1 exactly, and 2 and -1.5 beyond the domains of arcsin, arctanh, arccosh.
GRID = rg.Grid(x=(-2.0, 2.0, 17), y=(-1.5, 1.5, 13))

_erf = np.vectorize(math.erf, otypes=[np.float64])
_erfc = np.vectorize(math.erfc, otypes=[np.float64])

# The same names three ways: NumPy on the coordinates (the reference), the package's functions on
# expressions, and NumPy's ufuncs on expressions (where NumPy has one).
_NAMES = (
    "abs sign floor ceil trunc expm1 log1p cbrt arcsin arccos arctan arcsinh arccosh arctanh minimum "
    "maximum fmod hypot arctan2 log sqrt"
).split()
NUMPY = SimpleNamespace(
    **{name: getattr(np, name) for name in _NAMES},
    erf=_erf,
    erfc=_erfc,
    where=np.where,
    clip=np.clip,
    equal=np.equal,
    not_equal=np.not_equal,
    logical_not=np.logical_not,
)
PACKAGE = SimpleNamespace(
    **{name: getattr(rg, name) for name in _NAMES},
    erf=rg.erf,
    erfc=rg.erfc,
    where=rg.where,
    clip=rg.clip,
    equal=rg.equal,
    not_equal=rg.not_equal,
    logical_not=lambda c: ~c,
)
# np.equal on expressions compares their structure (as == does), and NumPy has no erf or where.
UFUNCS = SimpleNamespace(
    **{name: getattr(np, name) for name in _NAMES},
    erf=rg.erf,
    erfc=rg.erfc,
    where=rg.where,
    clip=np.clip,
    equal=rg.equal,
    not_equal=rg.not_equal,
    logical_not=np.logical_not,
)

# (text, the formula over a namespace m and x, y): evaluated on GRID.
CASES: list[tuple[str, Any]] = [
    ("abs(x - 0.5) + abs(-y)", lambda m, x, y: abs(x - 0.5) + m.abs(-y)),
    ("sign(x) * sign(1 / y)", lambda m, x, y: m.sign(x) * m.sign(1 / y)),
    ("sign(log(x))", lambda m, x, y: m.sign(m.log(x))),
    ("floor(x / 0.75) + ceil(y * 3)", lambda m, x, y: m.floor(x / 0.75) + m.ceil(y * 3)),
    ("trunc(-x * y)", lambda m, x, y: m.trunc(-x * y)),
    ("floor(-x) * ceil(-0.25 * y)", lambda m, x, y: m.floor(-x) * m.ceil(-0.25 * y)),
    ("x % y", lambda m, x, y: x % y),
    ("(x * 7) % 0.75 - y % -0.5", lambda m, x, y: (x * 7) % 0.75 - y % -0.5),
    ("fmod(x * 7, y)", lambda m, x, y: m.fmod(x * 7, y)),
    ("(1 / x) % y + fmod(x, 1 / y)", lambda m, x, y: (1 / x) % y + m.fmod(x, 1 / y)),
    ("x % (1 / y)", lambda m, x, y: x % (1 / y)),
    ("minimum(x, y) - maximum(x, log(y))", lambda m, x, y: m.minimum(x, y) - m.maximum(x, m.log(y))),
    ("maximum(-x * 0, y * 0)", lambda m, x, y: m.maximum(-x * 0, y * 0)),
    ("clip(x, -0.5, 1 / y)", lambda m, x, y: m.clip(x, -0.5, 1 / y)),
    ("clip(x * y, y, 1)", lambda m, x, y: m.clip(x * y, y, 1)),
    ("hypot(x, 1 / y)", lambda m, x, y: m.hypot(x, 1 / y)),
    ("atan2(y, x) + arctan2(-0.0 * x, -x)", lambda m, x, y: m.arctan2(y, x) + m.arctan2(-0.0 * x, -x)),
    ("expm1(x * 3) - log1p(y)", lambda m, x, y: m.expm1(x * 3) - m.log1p(y)),
    ("log1p(x)", lambda m, x, y: m.log1p(x)),
    ("cbrt(x * y)", lambda m, x, y: m.cbrt(x * y)),
    ("erf(x * 2) + erfc(y * 4)", lambda m, x, y: m.erf(x * 2) + m.erfc(y * 4)),
    ("arcsin(x) + acos(y)", lambda m, x, y: m.arcsin(x) + m.arccos(y)),
    ("atan(x / y)", lambda m, x, y: m.arctan(x / y)),
    ("asinh(x * 1e3) - arccosh(y * x)", lambda m, x, y: m.arcsinh(x * 1e3) - m.arccosh(y * x)),
    ("arctanh(x) * atanh(y)", lambda m, x, y: m.arctanh(x) * m.arctanh(y)),
    (
        "(x < y) + 2 * (x <= y) + 4 * (x > 0.5) + 8 * (y >= x)",
        lambda m, x, y: (x < y) + 2 * (x <= y) + 4 * (x > 0.5) + 8 * (y >= x),
    ),
    ("(x == y) * 2 - (x != 0)", lambda m, x, y: m.equal(x, y) * 2 - m.not_equal(x, 0)),
    ("(log(x) < y) * 2 + (log(x) != log(x))", lambda m, x, y: (m.log(x) < y) * 2 + m.not_equal(m.log(x), m.log(x))),
    ("(x > 0) & (y < 0) | ~(x >= y)", lambda m, x, y: (x > 0) & (y < 0) | m.logical_not(x >= y)),
    ("((x > 0) | (y > 0)) * 3 - 1", lambda m, x, y: ((x > 0) | (y > 0)) * 3 - 1),
    ("where(x * y > 0, x % y, fmod(x, y))", lambda m, x, y: m.where(x * y > 0, x % y, m.fmod(x, y))),
    ("where(x > 0, y, 1)", lambda m, x, y: m.where(x > 0, y, 1)),
    ("where(y > 0, x, -x)", lambda m, x, y: m.where(y > 0, x, -x)),
    ("where(x, log(y), -1)", lambda m, x, y: m.where(x, m.log(y), -1)),
    ("where(log(x), 1, 0)", lambda m, x, y: m.where(m.log(x), 1, 0)),
    (
        "where((x > 0) & (y > 0), sqrt(x * y), -inf)",
        lambda m, x, y: m.where((x > 0) & (y > 0), m.sqrt(x * y), -math.inf),
    ),
    ("where(1, x, y) + where(0, 2, 3)", lambda m, x, y: m.where(1, x, y) + m.where(0, 2, 3)),
]


def coordinates(grid: rg.Grid) -> list[np.ndarray]:
    return np.meshgrid(*(grid.coords(name) for name in grid.names), indexing="ij")


def numpy_values(values: Any) -> np.ndarray:
    """NumPy's result as the package gives it: a condition's booleans, anything else as float64."""
    values = np.asarray(values)
    return values if values.dtype == np.bool_ else values.astype(np.float64)


def reference(formula: Any, grid: rg.Grid = GRID) -> np.ndarray:
    with np.errstate(all="ignore"):
        values = numpy_values(formula(NUMPY, *coordinates(grid)))
    return np.broadcast_to(values, grid.shape)


def assert_same(actual: np.ndarray, expected: np.ndarray, context: str) -> None:
    """The same values: NaN in the same places, identical bits (the sign of zero too) elsewhere."""
    assert actual.shape == expected.shape and actual.dtype == expected.dtype, context
    if expected.dtype == np.bool_:
        assert np.array_equal(actual, expected), context
        return
    nan = np.isnan(expected)
    assert np.array_equal(np.isnan(actual), nan), f"{context}: NaN at other points"
    differs = actual.view(np.int64) != expected.view(np.int64)
    assert not np.any(differs & ~nan), f"{context}: {actual[differs & ~nan][:4]} != {expected[differs & ~nan][:4]}"


def uses_rounded_functions(expr: Expr) -> bool:
    return any(isinstance(node, (Unary, Binary)) and node.op in ROUNDED_OPERATIONS for node in rg.expr.postorder(expr))


def assert_numpy_s_values(actual: np.ndarray, expr: Expr, grid: rg.Grid, expected: np.ndarray, context: str) -> None:
    """`actual`, the evaluation of expr on grid, has the values of `expected`, NumPy's: bit for bit where
    expr has none of the functions whose results are rounded otherwise than once (ROUNDED_OPERATIONS);
    with them, the contract of exact_reference (NumPy's NaN and infinities, the error against the exact
    values at most three times NumPy's own, relative to max|f|) and zeros signed as NumPy's where both
    are zero."""
    if not uses_rounded_functions(expr):
        assert_same(actual, expected, context)
        return
    assert actual.shape == expected.shape, context
    failures = contract_failures(expr, grid, actual)
    assert not failures, f"{context}:\n" + "\n".join(failures)
    zeros = (actual == 0) & (expected == 0)
    assert np.array_equal(np.signbit(actual[zeros]), np.signbit(expected[zeros])), f"{context}: a zero's sign"


@pytest.mark.parametrize(("text", "formula"), CASES, ids=[case[0] for case in CASES])
def test_values_are_numpy_s_by_text_functions_and_ufuncs(text: str, formula: Any) -> None:
    expected = reference(formula)
    built = formula(PACKAGE, x, y)
    assert parse(text, GRID.names) == built
    assert formula(UFUNCS, x, y) == built
    assert_numpy_s_values(rg.evaluate(text, GRID), built, GRID, expected, text)
    assert_numpy_s_values(rg.evaluate(built, GRID), built, GRID, expected, str(built))
    # Both operand orders of the axes: the per-row and per-point paths swap.
    swapped = rg.Grid(y=(-1.5, 1.5, 13), x=(-2.0, 2.0, 17))
    assert_numpy_s_values(rg.evaluate(built, swapped), built, swapped, expected.T, f"{built} on y, x")
    assert parse(str(built)) == built


# NumPy's functions that are not ufuncs, called on expressions and on the coordinate arrays: (call, the
# package's expression it builds).
NUMPY_FUNCTION_CASES: list[tuple[Any, Expr]] = [
    (lambda x, y: np.where(x * y > 0, x, -y), rg.where(x * y > 0, x, -y)),
    (
        lambda x, y: np.where(x * x + y * y < 1, np.sqrt(np.abs(1 - x * x - y * y)), 0),
        rg.where(x * x + y * y < 1, rg.sqrt(rg.abs(1 - x * x - y * y)), 0),
    ),
    (
        lambda x, y: np.where(x > 0, np.log(x), -np.inf) + np.where(y, 1.5, 0.0),
        rg.where(x > 0, rg.log(x), -math.inf) + rg.where(y, 1.5, 0.0),
    ),
    (lambda x, y: np.clip(x * y, -0.5, 0.75), rg.clip(x * y, -0.5, 0.75)),
    (lambda x, y: np.clip(x, y, 1), rg.clip(x, y, 1)),
    (lambda x, y: np.clip(0.25, x, y), rg.clip(0.25, x, y)),
    (lambda x, y: np.clip(x, None, y), rg.minimum(x, y)),
    (lambda x, y: np.clip(x * 2, min=-1) - np.clip(y, max=0.5), rg.maximum(x * 2, -1) - rg.minimum(y, 0.5)),
]


@pytest.mark.parametrize(("call", "built"), NUMPY_FUNCTION_CASES, ids=[str(case[1]) for case in NUMPY_FUNCTION_CASES])
def test_numpy_functions_on_expressions_build_the_package_s_and_give_numpy_s_values(call: Any, built: Expr) -> None:
    assert call(x, y) == built
    with np.errstate(all="ignore"):
        expected = call(*coordinates(GRID))
    assert_numpy_s_values(rg.evaluate(call(x, y), GRID), built, GRID, expected, str(built))


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: np.where(x > 0), "numpy.where of a condition alone"),
        (lambda: np.where(x > 0, np.arange(3.0), 1), "evaluate"),
        (lambda: np.clip(x, 0, 1, out=np.empty(())), "out="),
        (lambda: np.clip(x, 0, min=0), "not a mix"),
        (lambda: np.clip(x, a_max=1), "not a mix"),
        (lambda: np.sum(x), "numpy.sum is not supported on expressions"),
        (lambda: np.round(x * y), "numpy.round is not supported"),
        (lambda: np.concatenate([x, y]), "numpy.concatenate is not supported"),
    ],
)
def test_other_numpy_functions_on_expressions_are_refused_by_name(call: Any, message: str) -> None:
    with pytest.raises(TypeError, match=message):
        call()


def sympy_namespace() -> SimpleNamespace:
    sp = pytest.importorskip("sympy")
    cf = pytest.importorskip("sympy.codegen.cfunctions")
    names = dict(
        abs=sp.Abs,
        sign=sp.sign,
        floor=sp.floor,
        ceil=sp.ceiling,
        expm1=cf.expm1,
        log1p=cf.log1p,
        cbrt=cf.Cbrt,
        erf=sp.erf,
        erfc=sp.erfc,
        arcsin=sp.asin,
        arccos=sp.acos,
        arctan=sp.atan,
        arcsinh=sp.asinh,
        arccosh=sp.acosh,
        arctanh=sp.atanh,
        minimum=sp.Min,
        maximum=sp.Max,
        hypot=cf.hypot,
        arctan2=sp.atan2,
        log=sp.log,
        sqrt=sp.sqrt,
        equal=sp.Eq,
        not_equal=sp.Ne,
        logical_not=sp.Not,
        where=lambda c, a, b: sp.Piecewise((a, c), (b, True)),
        clip=lambda a, lo, hi: sp.Min(sp.Max(a, lo), hi),
    )
    return SimpleNamespace(**names, symbols=sp.symbols("x y"))


# The cases SymPy writes as they are, with the cases' own values. It has no trunc or fmod, its relations
# are not numbers and the conditions of its Piecewise not numbers either, and it rewrites -0.0*x and 0*x
# as 0 and orders the arguments of Max, which decide the signs of zeros.
_NOT_SYMPY = (
    "trunc",
    "fmod",
    "(x < y) +",
    "(x == y)",
    "(log(x) < y)",
    "((x > 0) | (y > 0)) *",
    "where(log(",
    "* 0",
    "-0.0 *",
    "clip(x * y",
)
SYMPY_CASES = [case for case in CASES if not any(words in case[0] for words in _NOT_SYMPY)]


@pytest.mark.parametrize(("text", "formula"), SYMPY_CASES, ids=[case[0] for case in SYMPY_CASES])
def test_values_are_numpy_s_from_sympy(text: str, formula: Any) -> None:
    namespace = sympy_namespace()
    converted = rg.from_sympy(formula(namespace, *namespace.symbols), GRID)
    assert_numpy_s_values(rg.evaluate(converted, GRID), converted, GRID, reference(formula), f"{text}: {converted}")


def test_the_values_cover_nan_infinities_and_both_zeros() -> None:
    values = np.concatenate([reference(formula).ravel() for _, formula in CASES])
    assert np.isnan(values).any() and np.isposinf(values).any() and np.isneginf(values).any()
    zeros = values[values == 0]
    assert np.signbit(zeros).any() and not np.signbit(zeros).all()


def assert_special_values_numpy_s(
    actual: np.ndarray, expected: np.ndarray, expr: Expr, grid: rg.Grid, name: str
) -> None:
    """NumPy's bits where NumPy's value is NaN, an infinity or a zero, which every processor gives alike;
    elsewhere, for a function of ROUNDED_OPERATIONS, within the function's bound of the exact value, and
    NumPy's bits for the others."""
    if name not in ROUNDED_OPERATIONS:
        assert_same(actual, expected, name)
        return
    special = ~np.isfinite(expected) | (expected == 0)
    assert_same(actual[special], expected[special], f"{name}: special values")
    flat = np.flatnonzero(~special)
    exact = exact_values(expr, grid, flat)
    excess = ulp_errors(actual[flat], exact) - allowed_ulps(name, exact)
    assert excess.max(initial=0.0) <= 0.0, f"{name}: beyond its bound at {describe_point(grid, flat[excess.argmax()])}"


def test_remainders_and_extrema_on_special_operands() -> None:
    # Every pair of special values through one array axis and one constant each time.
    specials = [0.0, -0.0, 1.5, -1.5, 3.0, math.inf, -math.inf, math.nan]
    pairs = [(a, b) for a in specials for b in specials]
    grid = rg.Grid(i=(0.0, float(len(pairs) - 1), len(pairs)))
    index = rg.Axis("i")
    # a and b of pair i as expressions of the axis: where picks the constant of the pair at its index.
    a_of: Expr = Const(0.0)
    b_of: Expr = Const(0.0)
    for k, (a, b) in enumerate(pairs):
        a_of = rg.where(rg.equal(index, float(k)), a, a_of)
        b_of = rg.where(rg.equal(index, float(k)), b, b_of)
    a_values = np.array([a for a, _ in pairs])
    b_values = np.array([b for _, b in pairs])
    with np.errstate(all="ignore"):
        for name, function, numpy_function in [
            ("%", lambda p, q: p % q, np.remainder),
            ("fmod", rg.fmod, np.fmod),
            ("minimum", rg.minimum, np.minimum),
            ("maximum", rg.maximum, np.maximum),
            ("hypot", rg.hypot, np.hypot),
            ("arctan2", rg.arctan2, np.arctan2),
            ("<", lambda p, q: p < q, np.less),
            ("!=", lambda p, q: rg.not_equal(p, q), np.not_equal),
        ]:
            expected = numpy_function(a_values, b_values).astype(np.float64)
            expr = function(a_of, b_of)
            assert_special_values_numpy_s(rg.evaluate(expr, grid, dtype=np.float64), expected, expr, grid, name)
        for unary in (
            "abs",
            "sign",
            "floor",
            "ceil",
            "trunc",
            "expm1",
            "log1p",
            "cbrt",
            "erf",
            "erfc",
            "arcsin",
            "arccos",
            "arctan",
            "arcsinh",
            "arccosh",
            "arctanh",
        ):
            expected = getattr(NUMPY, unary)(a_values)
            expr = getattr(rg, unary)(a_of)
            assert_special_values_numpy_s(rg.evaluate(expr, grid), expected, expr, grid, unary)


def test_constant_operands_are_folded_to_numpy_s_values() -> None:
    # Nothing varies: the plan folds the whole expression once, through the scalar path. numpy.clip of
    # scalars keeps a zero's sign where its arrays do not: clip is minimum(maximum(a, lo), hi) here.
    scalars = SimpleNamespace(**{**vars(NUMPY), "clip": lambda a, lo, hi: np.minimum(np.maximum(a, lo), hi)})
    with np.errstate(all="ignore"):
        for text, formula in CASES:
            expected = np.float64(formula(scalars, np.float64(-0.75), np.float64(0.0)))
            folded = formula(PACKAGE, Const(-0.75), Const(0.0))
            got = rg.evaluate(folded, rg.Grid(), dtype=np.float64)
            assert_numpy_s_values(got, folded, rg.Grid(), np.asarray(expected), text)


@pytest.mark.parametrize(
    "text",
    [
        "where(x * y > 0, x % y, fmod(x, y)) + erf(x) * floor(3 * y)",
        "clip(hypot(x, y) - 1, -0.5, 0.5) * ((x > y) | (x < -y))",
        "arctan2(y, x) + arcsinh(x * y) - cbrt(x - y)",
    ],
)
def test_the_same_bits_for_any_threads_and_box(text: str) -> None:
    grid = rg.Grid(x=(-3.0, 3.0, 640), y=(-2.0, 2.5, 700))
    whole = rg.evaluate(text, grid, threads=1)
    assert_same(rg.evaluate(text, grid, threads=7), whole, text)
    box = rg.evaluate_box(text, grid, (13, 300), (500, 1999 - 1300), threads=3)
    assert_same(box, whole[13:500, 300:699], text)
    with np.errstate(all="ignore"):
        expected = reference(lambda m, x, y: eval_text(text, m, x, y), grid)
    assert_numpy_s_values(whole, parse(text, grid.names), grid, expected, text)


@pytest.mark.parametrize(
    "text",
    [
        "where(x * x + y * y < 1, sqrt(abs(1 - x * x - y * y)), 0)",
        # Branches selected in some blocks of a row only, one of them NaN wherever it is not selected.
        "where(y > 1.3, log(y - 1.3), where(y < -1.9, log(-1.9 - y), x + y))",
        "where(y > 10, log(-1 - y * y), y * x)",
        # Nested: the inner where is needed only where the outer condition holds.
        "where(y < -1, where(x > 0, log(y + 3), sqrt(y + 2)), where(x * y > 0, x * x * x - y, y * y))",
        # A node read by a branch and by the condition or the other branch is always computed.
        "where(y * y > 2, y * y + x, -(y * y)) + where(x > 0, y, -y)",
        "where(where(x > 0, y, -y) > 0.5, sqrt(y - 0.5), arctan2(y, x))",
    ],
)
def test_branches_no_point_selects_are_skipped_without_changing_a_value(text: str) -> None:
    # Rows of 5000 points span several blocks, so the branches are selected in some blocks and not others.
    grid = rg.Grid(x=(-1.5, 1.5, 31), y=(-2.0, 2.0, 5000))
    whole = rg.evaluate(text, grid, threads=1)
    with np.errstate(all="ignore"):
        expected = reference(lambda m, x, y: eval_text(text, m, x, y), grid)
    assert_numpy_s_values(whole, parse(text, grid.names), grid, expected, text)
    assert_same(rg.evaluate(text, grid, threads=5), whole, text)
    assert_same(rg.evaluate_box(text, grid, (3, 1500), (29, 4100), threads=2), whole[3:29, 1500:4100], text)


def eval_text(text: str, m: Any, x: Any, y: Any) -> Any:
    """The text run as Python over the namespace m (clip and where are functions of it)."""
    return eval(text, {"__builtins__": {}}, {**vars(m), "x": x, "y": y})


# ---- each function's accuracy ------------------------------------------------------------------------------


def line(start: float, stop: float, num: int) -> dict[str, tuple[float, float, int]]:
    return {"x": (start, stop, num)}


def scattered(low: float, high: float, signed: bool = True, around: float = 0.0) -> list[dict[str, Any]]:
    """Six short axes at random places: from around + m, m log-uniform in [low, high] in magnitude (of
    either sign if signed), towards `around` over 10**-12 to all of m, 101 points each."""
    rng = random.Random(f"{low} {high} {signed} {around}")
    axes = []
    for _ in range(6):
        m = math.exp(rng.uniform(math.log(low), math.log(high))) * (rng.choice((1.0, -1.0)) if signed else 1.0)
        axes.append(line(around + m, around + m * (1.0 - 10.0 ** -rng.uniform(0.0, 12.0)), 101))
    return axes


# Near the ends of the double range: the largest arguments of exp and of cosh with a finite value.
EXP_OVERFLOW = 709.782712893384
COSH_OVERFLOW = 710.4758600739439
SUBNORMALS = line(5e-324, 2.2e-308, 1001)
# Where cbrt's polynomials meet, for |x| = t 8^q with t in [1, 8).
CBRT_ENDS = [1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 3.5, 4.0, 5.0, 6.0, 7.0]
# Where erf's polynomials meet: x + x P(x^2) below 0.75, then eight intervals up to the smallest double whose
# erf rounds to 1.
ERF_ENDS = [0.75, 1.25, 1.75, 2.25, 2.75, 3.25, 3.875, 4.625, 5.921587195794507]
# Every function's largest error in ulps of the exact value at the grid's points (see allowed_ulps for
# results near the subnormal range), and the grids it is measured on: sweeps of its domain, random places
# of every magnitude, and the hard parts (zeros and poles, huge arguments, subnormals, overflow). exp, sin
# and cos are their expansions around anchors, within 2 ulp (the anchor's rounding and the polynomial's);
# erf and cbrt are the package's own polynomials, within 1 ulp (0.77 and 0.55 measured), hypot its own
# correction of the square root, within 0.5 ulp and 0.0001 more, arctan2 and arctan its own series around
# multiples of 1/8, within 1 ulp (0.51 measured), arcsin and arccos its own polynomial in x^2 or in (1 - |x|) / 2,
# within 1 ulp (0.67 measured); the other functions are SLEEF's
# deterministic ones, within 1 ulp by SLEEF's bounds (erfc 1.5). Square roots and NumPy's remainder are
# rounded once (it adds the divisor to C's fmod where their signs differ), fmod and the roundings exact.
ACCURACY: dict[str, tuple[str, float, list[dict[str, Any]]]] = {
    "exp": (
        "exp(x)",
        2.0,
        [
            line(-20.0, 20.0, 100_003),
            line(-1.0, 1.0, 20_001),
            line(-745.2, EXP_OVERFLOW, 100_003),
            line(-745.2, -708.0, 2001),
            line(700.0, EXP_OVERFLOW, 2001),
            line(-1e-300, 1e-300, 101),
            *scattered(1e-300, 700.0),
        ],
    ),
    "sin": ("sin(x)", 2.0, []),
    "cos": ("cos(x)", 2.0, []),
    "tan": (
        "tan(x)",
        1.0,
        [
            line(-10.0, 10.0, 20_001),
            line(1.5707963267948, 1.5707963267949, 1001),
            line(-3.1415926535898, -3.14159265358979, 1001),
            line(1e5, 1e5 + 10.0, 1001),
            line(1e22, 1.000001e22, 101),
            line(1e300, 1.7e308, 101),
            line(-1e-300, 1e-300, 101),
            *scattered(1e-300, 1e300),
        ],
    ),
    "log": ("log(x)", 1.0, []),
    "log2": ("log2(x)", 1.0, []),
    "log10": ("log10(x)", 1.0, []),
    "sinh": (
        "sinh(x)",
        1.0,
        [
            line(-COSH_OVERFLOW, COSH_OVERFLOW, 20_001),
            line(700.0, COSH_OVERFLOW, 1001),
            line(-1.0, 1.0, 2001),
            line(-1e-5, 1e-5, 1001),
            line(-1e-300, 1e-300, 101),
            *scattered(1e-300, 700.0),
        ],
    ),
    "cosh": (
        "cosh(x)",
        1.0,
        [
            line(-COSH_OVERFLOW, COSH_OVERFLOW, 20_001),
            line(-COSH_OVERFLOW, -700.0, 1001),
            line(-1.0, 1.0, 2001),
            line(-1e-5, 1e-5, 1001),
            *scattered(1e-300, 700.0),
        ],
    ),
    "tanh": (
        "tanh(x)",
        1.0,
        [
            line(-20.0, 20.0, 20_001),
            line(0.2, 1.5, 2001),
            line(-1e-5, 1e-5, 1001),
            line(18.0, 23.0, 1001),
            *scattered(1e-300, 30.0),
        ],
    ),
    "expm1": (
        "expm1(x)",
        1.0,
        [
            line(-40.0, EXP_OVERFLOW, 20_001),
            line(-1.0, 1.0, 2001),
            line(-1e-5, 1e-5, 1001),
            line(-1e-300, 1e-300, 101),
            line(700.0, EXP_OVERFLOW, 1001),
            *scattered(1e-300, 700.0),
        ],
    ),
    "log1p": (
        "log1p(x)",
        1.0,
        [
            line(-0.999999, 10.0, 20_001),
            line(-1.0 + 2.0**-52, -0.999, 1001),
            line(-1e-5, 1e-5, 1001),
            line(-1e-300, 1e-300, 101),
            line(1e300, 1.7e308, 101),
            *scattered(1e-300, 1e300, signed=False),
        ],
    ),
    "cbrt": (
        "cbrt(x)",
        1.0,
        [
            line(-10.0, 10.0, 20_001),
            SUBNORMALS,
            line(-1e-300, -1e-310, 1001),
            line(1e300, 1.7e308, 101),
            # Across the ends of its polynomials' intervals of t in [1, 8), |x| = t 8^q, in three binades of 8.
            *(
                line(-end * scale * (1 + 2e-15), -end * scale * (1 - 2e-15), 21)
                for end in CBRT_ENDS
                for scale in (1.0, 8.0**-300, 8.0**200)
            ),
            *scattered(1e-320, 1e300),
        ],
    ),
    "erf": (
        "erf(x)",
        1.0,
        [
            line(-6.0, 6.0, 20_001),
            line(-1e-5, 1e-5, 1001),
            line(-1e-300, 1e-300, 101),
            SUBNORMALS,
            # Across the ends of its polynomials' intervals, and the last double whose erf is below 1.
            *(line(end * (1 - 2e-15), end * (1 + 2e-15), 41) for end in ERF_ENDS),
            *scattered(1e-300, 10.0),
        ],
    ),
    "erfc": (
        "erfc(x)",
        1.5,
        [
            line(-6.0, 27.5, 20_001),
            line(26.0, 27.5, 2001),
            line(-1e-5, 1e-5, 1001),
            *scattered(1e-300, 27.0),
        ],
    ),
    "arcsin": ("arcsin(x)", 1.0, []),
    "arccos": ("arccos(x)", 1.0, []),
    "arctan": (
        "arctan(x)",
        1.0,
        [
            line(-50.0, 50.0, 20_001),
            line(-1e-5, 1e-5, 1001),
            line(-1e-300, 1e-300, 101),
            line(1e10, 1.7e308, 101),
            *scattered(1e-300, 1e300),
        ],
    ),
    "arcsinh": (
        "arcsinh(x)",
        1.0,
        [
            line(-50.0, 50.0, 20_001),
            line(-1e-5, 1e-5, 1001),
            line(-1e-300, 1e-300, 101),
            line(-1.7e308, -1e300, 101),
            *scattered(1e-300, 1e300),
        ],
    ),
    "arccosh": (
        "arccosh(x)",
        1.0,
        [
            line(1.0, 50.0, 20_001),
            line(1.0, 1.000001, 1001),
            line(1e300, 1.7e308, 101),
            *scattered(1e-15, 1e300, signed=False, around=1.0),
        ],
    ),
    "arctanh": (
        "arctanh(x)",
        1.0,
        [
            line(-1.0, 1.0, 20_001),
            line(0.999999, 1.0, 1001),
            line(-1.0, -0.999999, 1001),
            line(-1e-5, 1e-5, 1001),
            line(-1e-300, 1e-300, 101),
            *scattered(1e-300, 1.0),
        ],
    ),
    "sqrt": (
        "sqrt(x)",
        0.5,
        [line(0.0, 10.0, 20_001), SUBNORMALS, line(1e300, 1.7e308, 101), *scattered(1e-320, 1e300, signed=False)],
    ),
    "floor": ("floor(x)", 0.0, []),
    "ceil": ("ceil(x)", 0.0, []),
    "trunc": ("trunc(x)", 0.0, []),
    "**": (
        "x ** y",
        1.0,
        [
            dict(x=(0.1, 10.0, 61), y=(-30.0, 30.0, 61)),
            dict(x=(0.999, 1.001, 41), y=(-1e6, 1e6, 41)),
            dict(x=(-3.0, -0.5, 21), y=np.arange(-20.0, 21.0)),
            dict(x=(1.5, 2.5, 21), y=(1000.0, 1100.0, 41)),
            dict(x=(1e-300, 1e-5, 21), y=(0.5, 1.1, 21)),
            dict(x=(1e300, 1.7e308, 11), y=(-1.5, 1.5, 41)),
        ],
    ),
    "hypot": (
        "hypot(x, y)",
        0.5001,
        [
            dict(x=(-10.0, 10.0, 61), y=(-10.0, 10.0, 61)),
            dict(x=(1e-310, 1e-300, 21), y=(1e300, 1.7e308, 21)),
            dict(x=(1e307, 1.7e308, 21), y=(1e307, 1.7e308, 21)),
            dict(x=(5e-324, 1e-310, 21), y=(5e-324, 1e-310, 21)),
            dict(x=(1.0, 2.0, 21), y=(1e-10, 1e-7, 21)),
            # Across the magnitudes where the squares are scaled by a power of two, and either side of them.
            *(
                dict(x=(end * (1 - 1e-14), end * (1 + 1e-14), 21), y=(end * 1e-9, end, 21))
                for end in (2.0**500, 2.0**-500)
            ),
            dict(x=(1e150, 1e160, 31), y=(1e-160, 1e-150, 31)),
        ],
    ),
    "arctan2": (
        "arctan2(y, x)",
        1.0,
        [
            dict(x=(-10.0, 10.0, 61), y=(-10.0, 10.0, 61)),
            dict(x=(1e-310, 1e-300, 21), y=(-1.7e308, 1e300, 21)),
            dict(x=(-1e300, 1e300, 21), y=(-1e-300, 1e-300, 21)),
            dict(x=(-1.0, -0.5, 21), y=(-1e-20, 1e-20, 21)),
            # Ratios across every centre of the series and the ends between them.
            dict(x=(0.999, 1.001, 21), y=(-1.2, 1.2, 241)),
            dict(x=(1.0, 1.0, 1), y=(0.0625, 1.0, 16)),
            # Magnitudes scaled down with a quotient still normal.
            dict(x=(1e151, 1e152, 11), y=(1e-131, 1e-129, 11)),
        ],
    ),
    "fmod": ("fmod(x, y)", 0.0, []),
    "%": ("x % y", 0.5, []),
}
# arcsin and arccos: their polynomial's two arguments meet at |x| = 1/2.
_UNIT = [
    line(-1.0, 1.0, 20_001),
    line(0.999999, 1.0, 1001),
    line(-1.0, -0.999999, 1001),
    line(-1e-5, 1e-5, 1001),
    line(0.4999, 0.5001, 1001),
    line(-0.5001, -0.4999, 1001),
    line(-1e-300, 1e-300, 101),
    *scattered(1e-320, 1.0),
]
_POSITIVE = [
    line(1e-3, 10.0, 20_001),
    line(0.999999, 1.000001, 2001),
    SUBNORMALS,
    line(1e300, 1.7e308, 101),
    *scattered(1e-320, 1e300, signed=False),
]
_TRIG = [
    line(-20.0, 20.0, 100_003),
    line(-1.0, 1.0, 20_001),
    line(3.1415926535897, 3.1415926535899, 1001),
    line(1e5, 1e5 + 20.0, 20_001),
    line(1e22, 1.000001e22, 101),
    line(1e300, 1.7e308, 101),
    line(-1e-300, 1e-300, 101),
    *scattered(1e-300, 1e300),
]
_ROUNDINGS = [line(-10.5, 10.5, 20_001), line(-1.0, 1.0, 1001), line(1e15, 1e16, 1001), *scattered(1e-300, 1e300)]
_REMAINDERS = [
    dict(x=(-1e10, 1e10, 61), y=(0.1, 7.3, 61)),
    dict(x=(-7.5, 7.5, 61), y=(-3.0, -0.25, 12)),
    dict(x=(1e300, 1.7e308, 11), y=(1e-300, 1e-290, 11)),
    dict(x=(-1e-300, 1e-300, 21), y=(1e-310, 1e-305, 11)),
]
for _name, _grids in [
    ("sin", _TRIG),
    ("cos", _TRIG),
    ("log", _POSITIVE),
    ("log2", _POSITIVE),
    ("log10", _POSITIVE),
    ("arcsin", _UNIT),
    ("arccos", _UNIT),
    ("floor", _ROUNDINGS),
    ("ceil", _ROUNDINGS),
    ("trunc", _ROUNDINGS),
    ("fmod", _REMAINDERS),
    ("%", _REMAINDERS),
]:
    ACCURACY[_name] = (ACCURACY[_name][0], ACCURACY[_name][1], _grids)
# Points of a grid compared with the exact values: all of a small one, a random sample of a large one.
SAMPLE = 800
# Below 2**-1000, where SLEEF bounds its errors by the smallest normal number rather than in ulps, every
# function is held to 2 ulps (erfc's 1.7 the most seen).
TINY = 2.0**-1000
TINY_BOUND = 2.0


def allowed_ulps(name: str, exact: list) -> np.ndarray:
    """The error allowed at each of the exact values of function `name`, in ulps."""
    bound = ACCURACY[name][1]
    return np.array([max(bound, TINY_BOUND) if type(e) is not float and abs(e) < TINY else bound for e in exact])


@pytest.mark.parametrize("name", ACCURACY)
def test_each_function_is_within_its_bound_of_the_exact_value(name: str) -> None:
    text, bound, grids = ACCURACY[name]
    rng = np.random.default_rng(sorted(ACCURACY).index(name))
    failures = []
    for axes in grids:
        grid = rg.Grid(**axes)
        expr = parse(text, grid.names)
        got = rg.evaluate(expr, grid).reshape(-1)
        flat = (
            np.arange(grid.size)
            if grid.size <= SAMPLE
            else np.union1d([0, grid.size - 1], rng.choice(grid.size, SAMPLE))
        )
        exact = exact_values(expr, grid, flat)
        errors = ulp_errors(got[flat], exact)
        allowed = allowed_ulps(name, exact)
        worst = int(np.argmax(errors - allowed))
        if errors[worst] > allowed[worst]:
            failures.append(
                f"{text} on {grid}: {np.count_nonzero(errors > allowed)} of {flat.size} points beyond {bound} ulp "
                f"({TINY_BOUND} below {TINY}); at {describe_point(grid, flat[worst])}: {got[flat[worst]]!r}, "
                f"exact {exact[worst]}, {errors[worst]:.3g} ulp"
            )
    assert not failures, "\n".join(failures)


# ---- printing and reading back -------------------------------------------------------------------------------


def random_condition(rng: random.Random, pool: list[Expr]) -> Expr:
    kind = rng.random()
    if kind < 0.6:
        op = rng.choice(("<", "<=", ">", ">=", "==", "!="))
        return Binary(op, rng.choice(pool), rng.choice(pool))
    if kind < 0.8:
        return Unary("~", random_condition(rng, pool))
    return Binary(rng.choice(("&", "|")), random_condition(rng, pool), random_condition(rng, pool))


def random_expression(rng: random.Random, size: int) -> Expr:
    pool: list[Expr] = [x, y, Const(0.0), Const(-1.5), Const(2.0), Const(math.nan), Const(-math.inf)]
    for _ in range(size):
        kind = rng.random()
        if kind < 0.1:
            pool.append(-rng.choice(pool))
        elif kind < 0.25:
            pool.append(Unary(rng.choice(rg.FUNCTIONS), rng.choice(pool)))
        elif kind < 0.35:
            pool.append(Binary(rng.choice(rg.expr.BINARY_FUNCTIONS), rng.choice(pool), rng.choice(pool)))
        elif kind < 0.5:
            pool.append(random_condition(rng, pool))
        elif kind < 0.6:
            pool.append(rg.where(random_condition(rng, pool), rng.choice(pool), rng.choice(pool)))
        else:
            pool.append(Binary(rng.choice(("+", "-", "*", "/", "**", "%")), rng.choice(pool), rng.choice(pool)))
    return pool[-1]


class _AsPython(ast.NodeTransformer):
    """Python's reading of a printed text, with numbers as constants (so nothing folds) and == and != as
    the conditions they print (on expressions Python's own compare structure)."""

    def visit_Constant(self, node: ast.Constant) -> ast.AST:
        return ast.Call(ast.Name("Const", ast.Load()), [node], [])

    def visit_Compare(self, node: ast.Compare) -> ast.AST:
        self.generic_visit(node)
        assert len(node.ops) == 1, "a printed comparison chains"
        name = {ast.Eq: "equal", ast.NotEq: "not_equal"}.get(type(node.ops[0]))
        if name is None:
            return node
        return ast.Call(ast.Name(name, ast.Load()), [node.left, node.comparators[0]], [])


def read_as_python(text: str) -> Expr:
    tree = ast.fix_missing_locations(_AsPython().visit(ast.parse(text, mode="eval")))
    functions = rg.FUNCTIONS + rg.expr.BINARY_FUNCTIONS + ("where", "clip", "equal", "not_equal")
    names = {name: getattr(rg, name) for name in functions}
    names.update(x=x, y=y, Const=Const, inf=Const(math.inf), nan=Const(math.nan))
    result: Expr = eval(compile(tree, "<printed>", "eval"), {"__builtins__": {}}, names)
    return result


def test_printed_expressions_read_back_equal_in_this_grammar_and_in_python() -> None:
    for seed in range(400):
        expr = random_expression(random.Random(seed), 1 + seed % 20)
        text = str(expr)
        assert parse(text) == expr, f"seed {seed}: {text}"
        # Python groups the printed operators the same way: the grammar's precedence is Python's.
        assert read_as_python(text) == expr, f"seed {seed}: {text}"


@pytest.mark.parametrize(
    ("alias", "name"),
    [
        ("asin", "arcsin"),
        ("acos", "arccos"),
        ("atan", "arctan"),
        ("asinh", "arcsinh"),
        ("acosh", "arccosh"),
        ("atanh", "arctanh"),
    ],
)
def test_aliases_read_as_the_function_and_print_as_its_name(alias: str, name: str) -> None:
    assert parse(f"{alias}(x)") == parse(f"{name}(x)") == getattr(rg, alias)(x) == Unary(name, x)
    assert str(parse(f"{alias}(x)")) == f"{name}(x)"
    assert str(parse("atan2(y, x)")) == "arctan2(y, x)"


@pytest.mark.parametrize(
    ("text", "printed"),
    [
        ("x < y + 1", "x < y + 1.0"),
        ("x + 1 > 2 * y", "x + 1.0 > 2.0 * y"),
        ("x > 0 | y > 0", None),
        ("(x > 0) | (y > 0) & (x < y)", "(x > 0.0) | (y > 0.0) & (x < y)"),
        ("((x > 0) | (y > 0)) & (x < y)", "((x > 0.0) | (y > 0.0)) & (x < y)"),
        ("~(x > 0) & ~~(y > 0)", "~(x > 0.0) & ~~(y > 0.0)"),
        ("-x % 3 ** 2", "-x % 3.0 ** 2.0"),
        ("(x % y) % 2 + x % (y % 2)", "x % y % 2.0 + x % (y % 2.0)"),
        ("(x < y) == (y < x)", "(x < y) == (y < x)"),
        ("-(x < y)", "-(x < y)"),
        ("clip(x, 0, 1)", "minimum(maximum(x, 0.0), 1.0)"),
        ("where(x < 0, -x, x)", "where(x < 0.0, -x, x)"),
    ],
)
def test_precedence_is_python_s(text: str, printed: str | None) -> None:
    if printed is None:
        # x > (0 | y) > 0 in Python: a chained comparison, refused.
        with pytest.raises(rg.ExpressionError, match="chained comparison"):
            parse(text)
        return
    expr = parse(text)
    assert str(expr) == printed
    assert read_as_python(text) == expr
