"""SymPy expressions converted to expression objects: structure, values, refusals, deep trees."""

from __future__ import annotations

import math
import subprocess
import sys
import time
from typing import Any

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import Axis, Const, Expr, ExpressionError, from_sympy

sp = pytest.importorskip("sympy")
cfunctions = pytest.importorskip("sympy.codegen.cfunctions")

X, Y = sp.symbols("x y")
x, y = Axis("x"), Axis("y")
GRID = rg.Grid(x=(0.1, 2.0, 7), y=(-1.0, 1.0, 5))


@pytest.mark.parametrize(
    ("sympy_expr", "expected"),
    [
        (X + Y, x + y),
        (X - 2 * Y, x - 2.0 * y),
        (X - 2.5 * Y, x - 2.5 * y),
        (-X, -x),
        (-3 - X, Const(-3.0) - x),
        (-X + Y, y - x),
        (-X - Y + 2, 2.0 - x - y),
        (X * Y, x * y),
        (-X * Y, -(x * y)),
        (-2 * X, -2.0 * x),
        (X / 3, x / 3.0),
        (2 * X / 3, 2.0 * x / 3.0),
        (X - X * Y / 3, x - x * y / 3.0),
        (X / Y, x / y),
        (1 / (1 + X**2), 1.0 / (1.0 + x**2.0)),
        (X**-2, 1.0 / x**2.0),
        (X**3, x**3.0),
        (X**2.5, x**2.5),
        (X**Y, x**y),
        (sp.sqrt(X), rg.sqrt(x)),
        (1 / sp.sqrt(X), 1.0 / rg.sqrt(x)),
        (X ** sp.Rational(-3, 2), 1.0 / x**1.5),
        (X ** sp.Rational(1, 3), x ** (1 / 3)),
        (sp.pi * X, math.pi * x),
        (sp.E + X, math.e + x),
        (sp.exp(X), rg.exp(x)),
        (sp.log(X), rg.log(x)),
        (2 * sp.cos(Y), 2.0 * rg.cos(y)),
        (sp.tan(X), rg.tan(x)),
        (sp.sinh(X), rg.sinh(x)),
        (sp.cosh(X), rg.cosh(x)),
        (sp.tanh(X), rg.tanh(x)),
        (cfunctions.log2(X), rg.log2(x)),
        (cfunctions.log10(X), rg.log10(x)),
        (sp.Integer(3), Const(3.0)),
        (sp.S.NegativeOne, Const(-1.0)),
        (sp.S.Zero, Const(0.0)),
        (sp.S.Half, Const(0.5)),
        (sp.Rational(1, 3), Const(1 / 3)),
        (sp.Float("0.1"), Const(0.1)),
        (sp.GoldenRatio * X, x * ((1 + 5**0.5) / 2)),
        (sp.oo, Const(math.inf)),
        (-sp.oo, Const(-math.inf)),
        (sp.Mul(X, 2, evaluate=False), x * 2.0),
    ],
    ids=str,
)
def test_structure(sympy_expr: Any, expected: Expr) -> None:
    assert from_sympy(sympy_expr, GRID) == expected


def test_nan() -> None:
    converted = from_sympy(sp.nan, GRID)
    assert isinstance(converted, Const) and math.isnan(converted.value)


@pytest.mark.parametrize(
    ("p", "q", "value"),
    [
        (10**400, 1, math.inf),
        (-(10**400), 1, -math.inf),
        (10**400, 3 * 10**399, 10 / 3),
        (1, 10**400, 0.0),
        (-1, 10**400, -0.0),
        (2**1100 + 1, 2**1099, 2.0),
        (10**5000 + 7, 10**5000, 1.0),
    ],
    ids=["huge", "huge negative", "huge over huge", "tiny", "tiny negative", "just above two", "thousands of digits"],
)
def test_huge_rationals_become_the_nearest_float(p: int, q: int, value: float) -> None:
    converted = from_sympy(sp.Rational(p, q), GRID)
    assert isinstance(converted, Const)
    assert converted.value == value
    assert math.copysign(1.0, converted.value) == math.copysign(1.0, value)


SAMPLES = [
    sp.sin(X) * sp.exp(-(Y**2)) + sp.Rational(1, 2) * X**3 - 1 / (1 + Y**2),
    sp.sqrt(X**2 + Y**2) - X / 7,
    (X + Y + 1) ** 2 - sp.log(X) / sp.log(2),
    sp.cos(X + Y) * sp.exp(-Y) - sp.pi * X * Y / 3,
    sp.tanh(X) - 2 * sp.sinh(Y) + sp.cosh(X * Y) ** -1,
    sp.tan(X / 2) + X ** sp.Rational(-3, 2),
    -X * Y**2 / (3 * X + 1),
    cfunctions.log2(X) + cfunctions.log10(X + 1) + sp.E ** (Y / 2),
]


@pytest.mark.parametrize("expr", SAMPLES, ids=str)
def test_values_agree_with_sympy(expr: Any) -> None:
    pytest.importorskip("ravelin")
    tree = rg.to_ravelin(from_sympy(expr, GRID), GRID)
    values = np.array(tree.creval()).reshape(GRID.shape)
    xs, ys = np.meshgrid(GRID.coords("x"), GRID.coords("y"), indexing="ij")
    expected = np.array(
        [[float(expr.evalf(30, subs={X: a, Y: b})) for a, b in zip(row_x, row_y)] for row_x, row_y in zip(xs, ys)]
    )
    np.testing.assert_allclose(values, expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize(
    ("sympy_expr", "words"),
    [
        (sp.gamma(X), "SymPy class gamma"),
        (sp.zoo, "SymPy class ComplexInfinity"),
        (sp.frac(X), "SymPy class frac"),
        (sp.Piecewise((X, sp.Contains(X, sp.Interval(0, 1))), (Y, True)), "SymPy class Contains"),
        (sp.Xor(X > 0, Y > 0), "SymPy class Xor"),
        (sp.Not(X), "SymPy Not of a number; ~ negates a condition"),
        (sp.And(X > 0, Y, evaluate=False), "SymPy And of a number"),
        (sp.Function("f")(X), "SymPy class f"),
        (sp.Heaviside(X, 0.5) + sp.LambertW(X), "SymPy class LambertW"),
        (sp.Integral(X, X), "SymPy class Integral"),
        (sp.true, "SymPy class BooleanTrue"),
        (sp.Tuple(X, Y), "SymPy class Tuple"),
        (sp.log(X, 2, evaluate=False), "SymPy log with 2 arguments"),
        (X + sp.Symbol("t"), "SymPy symbol 't' is not an axis of the grid; the axes are x, y"),
    ],
    ids=str,
)
def test_refusals_name_the_sympy_class(sympy_expr: Any, words: str) -> None:
    with pytest.raises(ExpressionError) as info:
        from_sympy(sympy_expr, GRID)
    assert words in str(info.value)
    assert info.value.text is None and info.value.column is None


@pytest.mark.parametrize(
    ("sympy_expr", "expected"),
    [
        (sp.Abs(X) + sp.sign(Y), abs(x) + rg.sign(y)),
        (sp.floor(X) - sp.ceiling(Y), rg.floor(x) - rg.ceil(y)),
        (sp.Min(X, Y, 2), rg.minimum(rg.minimum(2.0, x), y)),
        (sp.Max(X, Y), rg.maximum(x, y)),
        (sp.Mod(X, Y), x % y),
        (sp.atan2(Y, X) + sp.asin(X) - sp.acos(Y), rg.arcsin(x) - rg.arccos(y) + rg.arctan2(y, x)),
        (sp.atan(X) * sp.asinh(Y), rg.arcsinh(y) * rg.arctan(x)),
        (sp.acosh(X) + sp.atanh(Y), rg.arccosh(x) + rg.arctanh(y)),
        (sp.erf(X) - sp.erfc(Y), rg.erf(x) - rg.erfc(y)),
        (cfunctions.expm1(X) + cfunctions.log1p(Y), rg.expm1(x) + rg.log1p(y)),
        (cfunctions.hypot(X, Y), rg.hypot(x, y)),
        (sp.Piecewise((X, X < Y), (Y, True)), rg.where(x < y, x, y)),
        (
            sp.Piecewise((X, sp.Eq(X, 1)), (2, sp.Ne(Y, 0)), (3, True)),
            rg.where(rg.equal(x, 1.0), x, rg.where(rg.not_equal(y, 0.0), 2.0, 3.0)),
        ),
        (sp.Piecewise((1, X >= Y), (2, X <= 0)), rg.where(x >= y, 1.0, rg.where(x <= 0.0, 2.0, math.nan))),
        (
            sp.Piecewise((X, sp.And(X > 0, Y > 0)), (Y, sp.Or(X > 1, Y < 1)), (0, True)),
            rg.where((x > 0.0) & (y > 0.0), x, rg.where((x > 1.0) | (y < 1.0), y, 0.0)),
        ),
        (sp.Piecewise((X, sp.Not(sp.Eq(X, Y) & (Y > 0)))), rg.where(~(rg.equal(x, y) & (y > 0.0)), x, math.nan)),
        (sp.Piecewise((X, False), (Y, True)), y),
        (sp.Heaviside(X), rg.where(x > 0.0, 1.0, rg.where(x < 0.0, 0.0, rg.where(rg.equal(x, 0.0), 0.5, x)))),
    ],
    ids=str,
)
def test_functions_conditions_and_piecewise(sympy_expr: Any, expected: Expr) -> None:
    assert from_sympy(sympy_expr, GRID) == expected


def test_heaviside_is_numpy_s_with_sympy_s_value_at_zero() -> None:
    pytest.importorskip("ravelin_grid._native")
    grid = rg.Grid(x=(-2.0, 2.0, 9))
    points = grid.coords("x")
    with np.errstate(all="ignore"):
        for expr, at_zero in [(sp.Heaviside(X), 0.5), (sp.Heaviside(X, 0), 0.0), (sp.Heaviside(X, 1), 1.0)]:
            np.testing.assert_array_equal(rg.evaluate(expr, grid), np.heaviside(points, at_zero))
        # log(x): NaN below zero, -inf at zero.
        np.testing.assert_array_equal(rg.evaluate(sp.Heaviside(sp.log(X)), grid), np.heaviside(np.log(points), 0.5))


def test_piecewise_is_nan_where_no_condition_holds_as_lambdify_gives_it() -> None:
    pytest.importorskip("ravelin_grid._native")
    expr = sp.Piecewise((X, X < 0), (2 * X, sp.And(X > 1, Y > 0)))
    expected = sp.lambdify((X, Y), expr, "numpy")(*np.meshgrid(GRID.coords("x"), GRID.coords("y"), indexing="ij"))
    np.testing.assert_array_equal(rg.evaluate(expr, GRID), expected)
    assert np.isnan(expected).any()


def test_without_a_grid_every_symbol_is_an_axis() -> None:
    assert from_sympy(sp.Symbol("t") * X) == Axis("t") * x
    with pytest.raises(ExpressionError, match="SymPy symbol 'pi' cannot name an axis"):
        from_sympy(sp.Symbol("pi"))


@pytest.mark.parametrize("obj", [1.5, "x + 1", x, None, sp.Matrix([[X]])])
def test_only_sympy_objects(obj: object) -> None:
    with pytest.raises(TypeError, match="needs a SymPy expression"):
        from_sympy(obj, GRID)


@pytest.mark.parametrize("grid", ["xy", ("x", "y"), 3])
def test_grid_must_be_a_grid(grid: object) -> None:
    with pytest.raises(TypeError, match="needs a Grid or None"):
        from_sympy(X, grid)  # type: ignore[arg-type]


def test_deep_trees_convert_without_recursion() -> None:
    expr: Any = X
    for level in range(20_000):
        if level % 3 == 0:
            expr = sp.sin(expr, evaluate=False)
        elif level % 3 == 1:
            expr = sp.Add(expr, sp.Mul(sp.Integer(-2), Y, evaluate=False), evaluate=False)
        else:
            expr = sp.Mul(sp.Integer(-3), expr, evaluate=False)
    start = time.perf_counter()
    converted = from_sympy(expr, GRID)
    # About 1 s; work quadratic in the depth would take minutes.
    assert time.perf_counter() - start < 15.0
    assert isinstance(converted, Expr) and converted.axes == frozenset({"x", "y"})


def test_shared_subtrees_convert_once() -> None:
    # A tree that shares each level twice: 2**60 paths, 60 distinct nodes.
    expr: Any = X
    for _ in range(60):
        expr = sp.Add(expr, sp.sin(expr, evaluate=False), evaluate=False)
    start = time.perf_counter()
    from_sympy(expr, GRID)
    assert time.perf_counter() - start < 1.0


def test_evaluate_and_to_ravelin_accept_sympy() -> None:
    expr = sp.sin(X) * Y - X / 3
    assert rg.to_ravelin(expr, GRID).creval() == rg.to_ravelin(from_sympy(expr, GRID), GRID).creval()


def test_evaluate_accepts_sympy() -> None:
    pytest.importorskip("ravelin_grid._native")
    expr = sp.sin(X) * sp.exp(-(Y**2)) + X**3 / 2
    np.testing.assert_array_equal(rg.evaluate(expr, GRID), rg.evaluate(from_sympy(expr, GRID), GRID))
    with pytest.raises(ExpressionError, match="SymPy symbol 't'"):
        rg.evaluate(sp.Symbol("t"), GRID)


def _run(code: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def test_sympy_is_imported_only_for_sympy_objects() -> None:
    result = _run(
        "import sys, ravelin_grid as rg\n"
        "g = rg.Grid(x=(0.0, 1.0, 3))\n"
        "rg.to_ravelin('sin(x) + 1', g); rg.to_ravelin(g.x * 2, g)\n"
        "assert 'sympy' not in sys.modules, 'sympy was imported'\n"
    )
    assert result.returncode == 0, result.stderr


def test_missing_sympy_is_an_import_error_naming_the_extra() -> None:
    result = _run(
        "import sys\n"
        "sys.modules['sympy'] = None\n"
        "import ravelin_grid as rg\n"
        "try:\n"
        "    rg.from_sympy(object())\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    assert result.returncode == 0, result.stderr
    assert "pip install 'ravelin-grid[sympy]'" in result.stdout
