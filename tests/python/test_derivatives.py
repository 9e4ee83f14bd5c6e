"""rg.diff, rg.grad and rg.hessian: a derivative is an expression whose values on a grid are the derivative's
at the float64 points (against 40-digit references of the derivative written by hand, within three times
NumPy's own error on that formula) and agree with SymPy's derivatives; it prints and reads back, costs
about what the value costs, keeps IEEE's meaning of the expression, and follows the documented conventions
where the derivative does not exist."""

from __future__ import annotations

import random
from typing import Any

import numpy as np
import pytest

import ravelin_grid as rg
from exact_reference import assert_same_bits, contract_failures
from ravelin_grid.lower import template
from ravelin_grid.nodetree import LOWERED_FUNCTIONS
from rg_random import assert_close, random_expression, random_grid

pytest.importorskip("ravelin_grid._native")

# x through 0 exactly (the step is 1/80) and its neighbours; y a second axis.
WIDE = rg.Grid(x=(-2.5, 2.5, 401), y=(0.5, 2.0, 7))
POSITIVE = rg.Grid(x=(0.01, 4.0, 400), y=(0.5, 2.0, 7))
UNIT = rg.Grid(x=(-0.999, 0.999, 401))
ABOVE_ONE = rg.Grid(x=(1.001, 5.0, 400))
TAN = rg.Grid(x=(-1.5, 1.5, 401))

# (f, n, the n-th derivative of f along x written by hand, the grid): every function the grid knows.
CASES = [
    ("sin(x) * y", 1, "cos(x) * y", WIDE),
    ("cos(x * y)", 1, "-sin(x * y) * y", WIDE),
    ("tan(x)", 1, "1 / cos(x)**2", TAN),
    ("exp(-x**2 / 2)", 1, "-x * exp(-x**2 / 2)", WIDE),
    ("log(x)", 1, "1 / x", POSITIVE),
    ("sqrt(x)", 1, "0.5 / sqrt(x)", POSITIVE),
    ("sinh(x)", 1, "cosh(x)", WIDE),
    ("cosh(2 * x)", 1, "2 * sinh(2 * x)", WIDE),
    ("tanh(3 * x)", 1, "3 / cosh(3 * x)**2", WIDE),
    ("log2(x)", 1, "1 / (x * log(2))", POSITIVE),
    ("log10(x * x + y)", 1, "2 * x / ((x * x + y) * log(10))", WIDE),
    ("expm1(x)", 1, "exp(x)", WIDE),
    ("log1p(x)", 1, "1 / (1 + x)", POSITIVE),
    ("cbrt(x)", 1, "1 / (3 * (x * x)**(1 / 3))", WIDE),
    ("erf(x)", 1, "2 / sqrt(pi) * exp(-x**2)", WIDE),
    ("erfc(2 * x)", 1, "-4 / sqrt(pi) * exp(-4 * x**2)", WIDE),
    ("arcsin(x)", 1, "1 / sqrt(1 - x**2)", UNIT),
    ("arccos(x)", 1, "-1 / sqrt(1 - x**2)", UNIT),
    ("arctan(x * y)", 1, "y / (1 + (x * y)**2)", WIDE),
    ("arcsinh(x)", 1, "1 / sqrt(x**2 + 1)", WIDE),
    ("arccosh(x)", 1, "1 / sqrt(x**2 - 1)", ABOVE_ONE),
    ("arctanh(x)", 1, "1 / (1 - x**2)", UNIT),
    ("abs(x - 1)", 1, "sign(x - 1)", WIDE),
    ("hypot(x, y)", 1, "x / sqrt(x**2 + y**2)", WIDE),
    ("arctan2(y, x)", 1, "-y / (x**2 + y**2)", WIDE),
    ("arctan2(x, y)", 1, "y / (x**2 + y**2)", WIDE),
    ("x**3 - 2 * x", 1, "3 * x**2 - 2", WIDE),
    ("x**0.5", 1, "0.5 / sqrt(x)", POSITIVE),
    ("x**-1", 1, "-1 / x**2", WIDE),
    ("(x * x + 1)**-1.5", 1, "-3 * x * (x * x + 1)**-2.5", WIDE),
    ("x**1.7", 1, "1.7 * x**0.7", POSITIVE),
    ("x**y", 1, "y * x**(y - 1)", POSITIVE),
    ("y**x", 1, "y**x * log(y)", WIDE),
    ("x**x", 1, "x**x * (log(x) + 1)", POSITIVE),
    ("1 / x", 1, "-1 / x**2", WIDE),
    ("sin(x) / (1 + x * x)", 1, "(cos(x) * (1 + x * x) - 2 * x * sin(x)) / (1 + x * x)**2", WIDE),
    ("x * exp(x) * sin(x)", 1, "exp(x) * sin(x) + x * exp(x) * sin(x) + x * exp(x) * cos(x)", WIDE),
    ("where(x > 0, x**2, sin(x))", 1, "where(x > 0, 2 * x, cos(x))", WIDE),
    ("minimum(x**2, 1)", 1, "(x**2 < 1) * 2 * x", WIDE),
    ("maximum(sin(x), cos(x))", 1, "where(sin(x) > cos(x), cos(x), -sin(x))", WIDE),
    ("clip(x, -1, 1)", 1, "(x > -1) * (x < 1)", WIDE),
    ("y % x + x % 0.75", 1, "1 - floor(y / x)", WIDE),
    ("fmod(y, x)", 1, "-trunc(y / x)", WIDE),
    ("floor(x) * x + sign(x) * x**2 + (x > y)", 1, "floor(x) + sign(x) * 2 * x", WIDE),
    ("sin(x) * exp(x)", 2, "2 * cos(x) * exp(x)", WIDE),
    ("tan(x)", 2, "2 * tan(x) / cos(x)**2", TAN),
    ("log(x)", 2, "-1 / x**2", POSITIVE),
    ("arctan(x)", 2, "-2 * x / (1 + x**2)**2", WIDE),
    ("exp(2 * x)", 3, "8 * exp(2 * x)", WIDE),
    ("x**4", 3, "24 * x", WIDE),
    ("sin(x)", 0, "sin(x)", WIDE),
]


@pytest.mark.parametrize(("f", "n", "by_hand", "grid"), CASES, ids=[f"d{case[1]} {case[0]}" for case in CASES])
def test_values_are_the_derivative_s_within_numpy_s_error(f: str, n: int, by_hand: str, grid: rg.Grid) -> None:
    derivative = rg.diff(f, "x", n)
    assert not contract_failures(by_hand, grid, rg.evaluate(derivative, grid))
    assert rg.parse(str(derivative)) == derivative


def test_second_derivatives_of_two_axes() -> None:
    hessian = rg.hessian("x * sin(x) * exp(y)")
    assert list(hessian) == [("x", "x"), ("x", "y"), ("y", "x"), ("y", "y")]
    assert hessian["x", "y"] is hessian["y", "x"]
    by_hand = {
        ("x", "x"): "(2 * cos(x) - x * sin(x)) * exp(y)",
        ("x", "y"): "(sin(x) + x * cos(x)) * exp(y)",
        ("y", "y"): "x * sin(x) * exp(y)",
    }
    grid = rg.Grid(x=(-3.0, 3.0, 61), y=(-2.0, 2.0, 41))
    for pair, formula in by_hand.items():
        assert not contract_failures(formula, grid, rg.evaluate(hessian[pair], grid)), pair


def test_gradient_by_axis_name() -> None:
    f = rg.parse("x**2 * y + sin(z)")
    assert rg.grad(f) == {"x": rg.diff(f, "x"), "y": rg.diff(f, "y"), "z": rg.diff(f, "z")}
    # Given axes keep their order; one the expression does not use has derivative 0.0 (an axis of the grid).
    given = rg.grad(f, ["z", rg.Axis("x"), "w"])
    assert list(given) == ["z", "x", "w"]
    assert given == {"z": rg.parse("cos(z)"), "x": rg.parse("2.0 * x * y"), "w": rg.Const(0.0)}
    assert rg.grad("3") == {}


def test_derivatives_along_parameters() -> None:
    f = "a * exp(-b * x**2)"
    grid = rg.Grid(x=(-2.0, 2.0, 101))
    values = {"a": 1.5, "b": 0.7}
    gradient = rg.grad(f, ["a", "b", "x"], params=["a", "b"])
    assert gradient["a"] == rg.parse("exp(-b * x**2)", params=["b"])
    by_hand = {"b": "-a * x**2 * exp(-b * x**2)", "x": "-2 * a * b * x * exp(-b * x**2)"}
    for name, formula in by_hand.items():
        got = rg.evaluate(gradient[name], grid, params=values)
        assert_close(got, rg.evaluate(formula, grid, params=values), 1e-15, 0.0, name)
        assert rg.parse(str(gradient[name]), params=["a", "b"]) == gradient[name]
    # Without params= the names of a text are axes: the same derivative along the axis b.
    assert rg.diff(f, "b") == rg.parse(str(gradient["b"]))


# (f, n, the derivative as built): the simplifications, exact in IEEE arithmetic, and the parts that stay.
STRUCTURES = [
    ("x", 1, "1.0"),
    ("3 * x + sin(y)", 1, "3.0"),
    ("x**2", 1, "2.0 * x"),
    ("x**2", 2, "2.0"),
    ("x**3", 1, "3.0 * x ** 2.0"),
    ("x**1 + x**0", 1, "1.0"),
    ("sin(y) * x", 1, "sin(y)"),
    ("-(-x) * y", 1, "y"),
    ("cos(x)", 1, "-sin(x)"),
    ("cos(x)", 2, "-cos(x)"),
    ("x / 4", 1, "0.25"),
    ("1 / x", 1, "-(1.0 / x / x)"),
    ("2**x", 1, "2.0 ** x * log(2.0)"),
    ("minimum(x, 1)", 1, "x < 1.0"),
    ("where(x > 0, x, 2)", 1, "x > 0.0"),
    ("where(x > 0, x, x)", 1, "1.0"),
    ("abs(x)", 1, "sign(x)"),
    ("floor(x) + sign(x) + (x < 1) + (x % 2 > 1)", 1, "0.0"),
    # x * 0.0 is NaN for infinite x: only a constant factor is folded, and x + 0.0 is +0.0 for x = -0.0.
    ("x * 0", 1, "0.0"),
    ("exp(x) * 0", 1, "exp(x) * 0.0"),
    ("x * 0 + sin(x)", 1, "0.0 + cos(x)"),
    ("x * -0.0 + sin(x)", 1, "cos(x)"),
]


@pytest.mark.parametrize(("f", "n", "built"), STRUCTURES, ids=[f"d{case[1]} {case[0]}" for case in STRUCTURES])
def test_simplifications_are_exact_in_ieee_arithmetic(f: str, n: int, built: str) -> None:
    assert rg.diff(f, "x", n) == rg.parse(built)


def test_the_value_s_nodes_are_reused() -> None:
    f = rg.exp(rg.sin(rg.Axis("x")))
    assert rg.diff(f, "x").children()[0] is f
    quotient = rg.sin(rg.Axis("x")) / rg.Axis("x")
    assert any(node is quotient for node in rg.expr.postorder(rg.diff(quotient, "x")))


def test_a_derivative_costs_about_what_the_value_costs() -> None:
    # Records of the native plan, equal subtrees counted once as the evaluator computes them once.
    rng = random.Random(11)
    worst = 0.0
    for _ in range(200):
        grid = random_grid(rng, 2, 5)
        f = random_expression(rng, list(grid.names), 5)
        for name in f.axes:
            worst = max(worst, len(template(rg.diff(f, name), grid)[0]) / len(template(f, grid)[0]))
    assert worst <= 3.0


# (f, points of x, the derivative's values there): where the derivative is infinite, does not exist or
# the value is outside the domain, as the documented formulas give it.
SPECIAL_POINTS = [
    ("abs(x)", [-1.0, -0.0, 0.0, 2.0], [-1.0, 0.0, 0.0, 1.0]),
    ("minimum(x, 0)", [-1.0, 0.0, 1.0], [1.0, 0.0, 0.0]),  # at a tie, the piece NumPy returns: the second
    ("maximum(0, x)", [-1.0, 0.0, 1.0], [0.0, 1.0, 1.0]),
    ("floor(x) + x", [-1.0, -0.5, 0.0, 1.0], [1.0, 1.0, 1.0, 1.0]),
    ("where(x < 0, -x, x**2)", [-1.0, 0.0, 1.0], [-1.0, 0.0, 2.0]),
    ("sqrt(x)", [0.0, 1.0, -1.0], [np.inf, 0.5, np.nan]),
    ("x**0.5", [0.0, 4.0], [np.inf, 0.25]),
    ("cbrt(x)", [-1.0, 0.0], [1.0 / 3.0, np.inf]),
    ("log(x)", [0.0, -2.0], [np.inf, -0.5]),  # finite outside the domain: 1 / x
    ("arcsin(x)", [-1.0, 1.0, 1.5], [np.inf, np.inf, np.nan]),
    ("arctanh(x)", [1.0, 2.0], [np.inf, -1.0 / 3.0]),
    ("arccosh(x)", [1.0, 0.5], [np.inf, np.nan]),
    ("hypot(x, 0)", [0.0, -2.0], [np.nan, -1.0]),
    ("arctan2(x, x)", [0.0, 2.0], [np.nan, 0.0]),
    ("exp(x) * 0", [1.0, 800.0], [0.0, np.nan]),  # the value is NaN at 800 too
]


@pytest.mark.parametrize(("f", "points", "expected"), SPECIAL_POINTS, ids=[case[0] for case in SPECIAL_POINTS])
def test_special_points(f: str, points: list[float], expected: list[float]) -> None:
    derivative = rg.diff(f, "x")
    got = np.concatenate([rg.evaluate(derivative, rg.Grid(x=np.array([point]))) for point in points])
    assert_same_bits(got, np.array(expected), f"d {f} at {points}: {got}")


# ---- against SymPy's derivatives -------------------------------------------------------------------------


def _sympy_functions() -> dict[str, Any]:
    sp = pytest.importorskip("sympy")
    cf = pytest.importorskip("sympy.codegen.cfunctions")
    return {
        "neg": lambda a: -a,
        **{name: getattr(sp, name) for name in "sin cos tan exp log sqrt sinh cosh tanh sign erf erfc".split()},
        **{name: getattr(cf, name) for name in "log2 log10 expm1 log1p".split()},
        "abs": sp.Abs,
        "cbrt": cf.Cbrt,
        "arcsin": sp.asin,
        "arccos": sp.acos,
        "arctan": sp.atan,
        "arcsinh": sp.asinh,
        "arccosh": sp.acosh,
        "arctanh": sp.atanh,
        "+": lambda a, b: a + b,
        "-": lambda a, b: a - b,
        "*": lambda a, b: a * b,
        "/": lambda a, b: a / b,
        "**": lambda a, b: a**b,
        "<": lambda a, b: a < b,
        ">": lambda a, b: a > b,
        "minimum": sp.Min,
        "maximum": sp.Max,
        "hypot": cf.hypot,
        "arctan2": sp.atan2,
    }


def to_sympy(expr: rg.Expr) -> Any:
    sp = pytest.importorskip("sympy")
    functions = _sympy_functions()
    converted: dict[int, Any] = {}
    for node in rg.expr.postorder(expr):
        if isinstance(node, rg.Const):
            value = sp.Float(node.value)
        elif isinstance(node, rg.Axis):
            value = sp.Symbol(node.name, real=True)
        elif isinstance(node, rg.Where):
            condition, if_true, if_false = (converted[id(part)] for part in node.children())
            value = sp.Piecewise((if_true, condition), (if_false, True))
        else:
            assert isinstance(node, (rg.Unary, rg.Binary))
            value = functions[node.op](*(converted[id(part)] for part in node.children()))
        converted[id(node)] = value
    return converted[id(expr)]


# Functions of two random expressions, their arguments kept inside the domains on points in [-1, 1].
_WRAPPERS = [
    lambda u, v: rg.arctan(u) * v,
    lambda u, v: rg.erf(u) - rg.erfc(v),
    lambda u, v: rg.arcsinh(u) + rg.expm1(v),
    lambda u, v: rg.log1p(u * u) * rg.cbrt(1.5 + v * v),
    lambda u, v: rg.arcsin(0.5 * rg.sin(u)) + rg.arccos(0.5 * rg.cos(v)),
    lambda u, v: rg.arctanh(0.5 * rg.sin(u)) * rg.arccosh(2.0 + v * v),
    lambda u, v: rg.hypot(u, 1.0 + v * v),
    lambda u, v: rg.arctan2(u, 2.0 + v * v),
    lambda u, v: (1.5 + u * u) ** (0.5 * v),
    lambda u, v: rg.abs(u) * v,
    lambda u, v: rg.minimum(u, v) + rg.maximum(u * v, 0.25),
    lambda u, v: rg.where(u > v, rg.sin(u), v * v),
]


def random_function(rng: random.Random, names: list[str]) -> rg.Expr:
    def wrapped() -> rg.Expr:
        u, v = (random_expression(rng, names, 2) for _ in range(2))
        return rng.choice(_WRAPPERS)(u, v)

    return wrapped() + wrapped() * random_expression(rng, names, 2)


@pytest.mark.parametrize("seed", range(4))
def test_agrees_with_sympy_s_derivatives(seed: int) -> None:
    sp = pytest.importorskip("sympy")
    rng = random.Random(seed)
    for _ in range(10):
        grid = random_grid(rng, 2, 40)
        names = list(grid.names)
        f = random_function(rng, names) if rng.random() < 0.7 else random_expression(rng, names, 4)
        symbolic = to_sympy(f)
        for name in sorted(f.axes):
            derivative = sp.diff(symbolic, sp.Symbol(name, real=True))
            # SymPy cannot always tell that log2 and log10 are real: its derivative of abs then has re and im.
            derivative = derivative.replace(sp.re, lambda z: z).replace(sp.im, lambda z: 0)
            theirs = rg.from_sympy(derivative, grid)
            expected = rg.evaluate(theirs, grid)
            assert np.isfinite(expected).all(), f"{f} along {name}"
            assert_close(rg.evaluate(rg.diff(f, name), grid), expected, 1e-10, 1e-13, f"d/d{name} {f}")


# ---- as expressions ------------------------------------------------------------------------------------


@pytest.mark.parametrize("function", LOWERED_FUNCTIONS)
def test_derivatives_of_the_node_tree_s_functions_stay_in_it(function: str) -> None:
    # The rules for + - * / **, exp, log, sin, cos and the functions written with them use nothing else.
    f = rg.parse(f"{function}(x * x + 0.5) ** 1.5 / (2 ** x)")
    grid = rg.Grid(x=(0.1, 0.9, 9))
    for n in (1, 2):
        rg.to_ravelin(rg.diff(f, "x", n), grid)


def test_input_as_expression_text_sympy_and_objects() -> None:
    sp = pytest.importorskip("sympy")
    X, Y = sp.symbols("x y")
    expected = rg.parse("cos(x) * y")
    assert rg.diff(rg.sin(rg.Axis("x")) * rg.Axis("y"), "x") == expected
    assert rg.diff(sp.sin(X) * Y, "x") == rg.parse("y * cos(x)")  # SymPy's order of the factors
    assert rg.diff("sin(x) * y", rg.Axis("x")) == expected


def test_deep_trees() -> None:
    # A chain of 3000 sines: no recursion anywhere; d = product of the cosines of the inner chains.
    x = rg.Axis("x")
    f = x
    for _ in range(3000):
        f = rg.sin(f)
    grid = rg.Grid(x=(-1.0, 1.0, 5))
    inner = grid.coords("x").copy()
    expected = np.ones_like(inner)
    for _ in range(3000):
        expected *= np.cos(inner)
        inner = np.sin(inner)
    assert_close(rg.evaluate(rg.diff(f, "x"), grid), expected, 1e-12, 0.0, "d of 3000 sines")


ERRORS = [
    (lambda: rg.diff("sin(x)", "y"), ValueError, "uses no axis or parameter named 'y'"),
    (lambda: rg.diff("sin(x)", rg.Param("x")), ValueError, "uses no parameter named 'x'"),
    (lambda: rg.diff("sin(x)", "x", -1), ValueError, "must be 0 or more"),
    (lambda: rg.diff("sin(x)", "x", 1.0), TypeError, "must be an int, not float"),
    (lambda: rg.diff("sin(x)", "x", True), TypeError, "must be an int, not bool"),
    (lambda: rg.diff("sin(x)", 0), TypeError, "by its name"),
    (lambda: rg.diff("sin(x)", "sin"), ValueError, "reserved"),
    (lambda: rg.diff(rg.Axis("a") * rg.Param("a"), "a"), ValueError, r"give rg.Axis\('a'\) or rg.Param\('a'\)"),
    (lambda: rg.diff("a * x", "a", params="a"), TypeError, "not a single str"),
    (lambda: rg.diff([1.0], "x"), TypeError, "cannot use an object of type list"),
    (lambda: rg.grad("x", axes="x"), TypeError, "not a single str"),
    (lambda: rg.grad("x", axes=["x", "x"]), ValueError, "names 'x' twice"),
]


@pytest.mark.parametrize(("call", "error", "message"), ERRORS, ids=[case[2] for case in ERRORS])
def test_errors_name_the_fix(call: Any, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        call()
