"""Reading expressions from text: grammar, precedence, limits, refusals and their messages."""

from __future__ import annotations

import builtins
import math
import pickle
import random
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import Axis, Binary, Const, Expr, ExpressionError, Unary, parse
from ravelin_grid.parse import CONSTANTS, MAX_LENGTH, MAX_NESTING

x, y, z = Axis("x"), Axis("y"), Axis("z")


@contextmanager
def python_compiler_unused() -> Iterator[None]:
    """Fails when the code inside calls eval, exec or compile: the text must never reach Python's compiler."""
    calls: list[str] = []
    originals = {name: getattr(builtins, name) for name in ("eval", "exec", "compile")}

    def recorder(name: str) -> Callable[..., object]:
        def record(*args: object, **kwargs: object) -> object:
            calls.append(name)
            return originals[name](*args, **kwargs)

        return record

    for name in originals:
        setattr(builtins, name, recorder(name))
    try:
        yield
    finally:
        for name, original in originals.items():
            setattr(builtins, name, original)
    assert not calls, f"the parser called {calls}"


# Each text beside the same formula written as Python code on expression objects, so that Python itself
# says how the operators group.
@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("x + y * z", lambda: x + y * z),
        ("x * y + z", lambda: x * y + z),
        ("x - y - z", lambda: x - y - z),
        ("x / y / z", lambda: x / y / z),
        ("x / y * z", lambda: x / y * z),
        ("x - (y - z)", lambda: x - (y - z)),
        ("x ** y ** z", lambda: x**y**z),
        ("x ^ y ^ z", lambda: x**y**z),
        ("(x ** y) ** z", lambda: (x**y) ** z),
        ("-x ** 2", lambda: -(x**2)),
        ("-x^2", lambda: -(x**2)),
        ("2 ** -x", lambda: 2.0**-x),
        ("2 ** -x * 3", lambda: 2.0**-x * 3.0),
        ("2 ** -y ** 2", lambda: 2.0 ** -(y**2)),
        ("-x ** -y", lambda: -(x**-y)),
        ("-x * y", lambda: -x * y),
        ("x * -y ** 2", lambda: x * -(y**2)),
        ("- - x", lambda: -(-x)),
        ("+x", lambda: x),
        ("+-+x", lambda: -x),
        ("x - -y", lambda: x - -y),
        ("2 * x ^ 3 + 1", lambda: 2.0 * x**3 + 1.0),
        ("sin(x) * exp(-y**2) + 0.5*x^3", lambda: rg.sin(x) * rg.exp(-(y**2)) + 0.5 * x**3),
        ("sin (x)", lambda: rg.sin(x)),
        ("sqrt(x*x + y*y)", lambda: rg.sqrt(x * x + y * y)),
        ("log(-x) ** 2", lambda: rg.log(-x) ** 2),
        ("-sin(x)**2", lambda: -(rg.sin(x) ** 2)),
        ("((x))", lambda: x),
        ("\tx\n+\r\ny ", lambda: x + y),
        ("pi * e", lambda: Const(math.pi) * Const(math.e)),
    ],
)
def test_operators_group_as_in_python(text: str, expected: Callable[[], Expr]) -> None:
    assert parse(text) == expected()


@pytest.mark.parametrize(
    ("text", "value"),
    [
        ("1", 1.0),
        ("1.5", 1.5),
        ("1e-3", 1e-3),
        ("1E+3", 1000.0),
        (".5", 0.5),
        ("5.", 5.0),
        ("1.e2", 100.0),
        ("007", 7.0),
        ("1_000.000_1", 1000.0001),
        ("0.1", 0.1),
        ("1e999", math.inf),
        ("1e-999", 0.0),
        ("-2", -2.0),
        ("-0", -0.0),
        ("inf", math.inf),
        ("-inf", -math.inf),
        ("pi", math.pi),
        ("e", math.e),
        ("1" * 400, float("1" * 400)),
    ],
)
def test_numbers_are_floats(text: str, value: float) -> None:
    parsed = parse(text)
    assert isinstance(parsed, Const)
    assert parsed.value == value
    assert math.copysign(1.0, parsed.value) == math.copysign(1.0, value)


def test_nan_constant() -> None:
    parsed = parse("nan")
    assert isinstance(parsed, Const) and math.isnan(parsed.value)


def test_sign_of_a_number_folds_into_the_constant_but_not_into_a_power() -> None:
    assert parse("-2") == Const(-2.0)
    # Python reads -2**2 as -(2**2).
    assert parse("-2**2") == -Binary("**", Const(2.0), Const(2.0))
    assert parse("(-2)**2") == Binary("**", Const(-2.0), Const(2.0))


def test_huge_constant_powers_are_built_not_computed() -> None:
    start = time.perf_counter()
    parsed = parse("9**9**9 + 10**10**10")
    assert time.perf_counter() - start < 30.0
    assert parsed == Binary(
        "+",
        Binary("**", Const(9.0), Binary("**", Const(9.0), Const(9.0))),
        Binary("**", Const(10.0), Binary("**", Const(10.0), Const(10.0))),
    )


@pytest.mark.parametrize("name", rg.FUNCTIONS)
def test_every_function(name: str) -> None:
    function = getattr(rg, name)
    assert parse(f"{name}(x + 1)") == function(x + 1.0)


def test_grammar_constants_match_the_reserved_names() -> None:
    from ravelin_grid.expr import CONSTANT_NAMES

    assert set(CONSTANTS) == set(CONSTANT_NAMES)


def test_names_without_axes_are_axes_and_with_axes_must_be_among_them() -> None:
    assert parse("alpha_1 * _b") == Axis("alpha_1") * Axis("_b")
    assert parse("x + y", axes=("x", "y")) == x + y
    assert parse("x + y", axes=iter(["y", "x"])) == x + y
    with pytest.raises(ExpressionError) as info:
        parse("x + zeta", axes=["x", "y"])
    assert info.value.column == 5
    assert "unknown name 'zeta' at column 5; the axes are x, y" in str(info.value)
    with pytest.raises(ExpressionError, match="there are no axes"):
        parse("x", axes=[])


def test_a_text_read_again_is_checked_against_the_axes_given_each_time() -> None:
    text = "sin(x) + y"
    assert parse(text, ("x", "y")) is parse(text, ("x", "y"))
    with pytest.raises(ExpressionError, match="unknown name 'y'"):
        parse(text, ("x",))
    assert parse(text) == rg.sin(x) + y
    with pytest.raises(ExpressionError, match="unknown name 'y'"):
        parse(text, ("x",))


@pytest.mark.parametrize(
    ("axes", "error"),
    [("xy", TypeError), ([1], TypeError), (["pi"], ValueError), (["sin"], ValueError), (["a b"], ValueError)],
)
def test_bad_axes_argument(axes: object, error: type[Exception]) -> None:
    with pytest.raises(error):
        parse("x", axes=axes)  # type: ignore[arg-type]


@pytest.mark.parametrize("text", [None, b"x + 1", 1.5, ["x"]])
def test_text_must_be_a_str(text: object) -> None:
    with pytest.raises(TypeError, match="must be a str"):
        parse(text)  # type: ignore[arg-type]


# (text, column of the offending piece, words the message must contain)
REFUSED = [
    ("__import__('os')", 12, "strings"),
    ("x.__class__", 2, "attribute access"),
    ("().__class__.__bases__", 3, "attribute access"),
    ("lambda: 0", 7, "':'"),
    ("lambda", 1, "keyword 'lambda'"),
    ("[x for x in y]", 1, "'['"),
    ("x[0]", 2, "subscripts"),
    ("f(x=1)", 4, "keyword arguments"),
    ("sin(x=1)", 6, "keyword arguments"),
    ('"a"', 1, "strings"),
    ("x; y", 2, "single expression"),
    ("x = 1", 3, "assignments"),
    ("x = = 1", 3, "assignments"),
    ("x < y < 1", 7, "chained comparison"),
    ("x > 0 & y > 0", 11, "& | bind tighter than comparisons"),
    ("x // 2", 3, "floor division"),
    ("x << 2", 3, "shift '<<'"),
    ("x @ y", 3, "'@'"),
    ("~x", 1, "'~' applied to a number"),
    ("~(x + 1) | (y > 0)", 1, "~ negates a condition"),
    ("(x > 0) & y", 9, "'&' between numbers"),
    ("!x", 1, "write != for a comparison"),
    ("x > 0 and y > 0", 7, "write & between conditions"),
    ("x if y else 1", 3, "write where(condition, a, b)"),
    ("x # note", 3, "comments"),
    ("f(x)", 1, "unknown function 'f'"),
    ("gamma(x)", 1, "the functions are sin, cos"),
    ("min(x, y)", 1, "write minimum(a, b)"),
    ("pi(2)", 1, "constant 'pi' called like a function"),
    ("sin", 1, "function 'sin' without parentheses"),
    ("sin + 1", 1, "write sin(...)"),
    ("sin()", 1, "sin() without an argument"),
    ("sin(x, y)", 6, "second argument to sin()"),
    ("log(x, 2)", 6, "log() takes exactly one argument"),
    ("hypot(x)", 8, "hypot() with one argument"),
    ("where(x > 0, 1)", 15, "where() takes exactly three arguments"),
    ("clip(x, 0, 1, 2)", 13, "fourth argument to clip()"),
    ("maximum(x, )", 12, "missing argument to maximum() after ','"),
    ("atan2()", 1, "atan2() without an argument"),
    ("x, y", 2, "outside of a function call"),
    ("", 1, "empty expression"),
    ("   ", 4, "empty expression"),
    ("x +", 4, "an operand must follow '+'"),
    ("x * * y", 5, "expected an operand, found '*'"),
    ("(x", 1, "unclosed '('"),
    ("exp(x", 1, "unclosed 'exp('"),
    ("x)", 2, "unmatched ')'"),
    ("()", 1, "empty parentheses"),
    ("(x) (y)", 5, "write * between factors"),
    ("x y", 3, "expected an operator, found 'y'"),
    ("2x", 1, "followed directly by a name in '2x'"),
    ("2 pi", 3, "expected an operator"),
    ("1e", 1, "malformed number '1e'"),
    ("1.5.2", 1, "malformed number '1.5.2'"),
    ("1__0", 1, "malformed number"),
    ("1_", 1, "malformed number"),
    ("True", 1, "keyword 'True'"),
    ("x\x00", 2, "U+0000"),
    ("é + 1", 1, "U+00E9 LATIN SMALL LETTER E WITH ACUTE"),
    ("x + ｘ", 5, "FULLWIDTH LATIN SMALL LETTER X"),
    ("１ + x", 1, "U+FF11 FULLWIDTH DIGIT ONE"),
    ("x\u200b+ y", 2, "ZERO WIDTH SPACE"),
    ("x\u00a0+ y", 2, "NO-BREAK SPACE"),
    ("x + \ud800", 5, "U+D800 lone surrogate, which is not a character: the text was decoded wrongly"),
    ("x\udcff", 2, "U+DCFF lone surrogate"),
    ("x\x01", 2, "U+0001 control character"),
    ("x + \ue000", 5, "U+E000 private-use character"),
    ("x + \u0378", 5, "U+0378 unassigned code point"),
    ("x−y", 2, "MINUS SIGN"),
]


@pytest.mark.parametrize(("text", "column", "words"), REFUSED)
def test_refusals_name_the_piece_and_its_column(text: str, column: int, words: str) -> None:
    with pytest.raises(ExpressionError) as info, python_compiler_unused():
        parse(text)
    error = info.value
    assert isinstance(error, ValueError)
    assert (error.text, error.column) == (text, column)
    message = str(error)
    head, shown, caret = message.split("\n")
    assert words in head
    assert f"at column {column}" in head
    # The caret stands under the offending character of the text as shown.
    assert caret.index("^") - len("    ") == column - 1
    assert len(shown) - len("    ") == len(text)


def test_caret_window_on_a_long_text() -> None:
    text = "x + " * 1000 + "y $ " + "x + " * 1000 + "x"
    with pytest.raises(ExpressionError) as info:
        parse(text)
    assert info.value.column == 4003
    _, shown, caret = str(info.value).split("\n")
    assert len(shown) < 100
    assert shown.startswith("    ...") and shown.endswith("...")
    assert shown[caret.index("^")] == "$"


def test_error_survives_pickling() -> None:
    with pytest.raises(ExpressionError) as info:
        parse("x + ?")
    copy = pickle.loads(pickle.dumps(info.value))
    assert isinstance(copy, ExpressionError)
    assert (copy.text, copy.column, str(copy)) == ("x + ?", 5, str(info.value))


def test_length_limit() -> None:
    longest = "x" + "+x" * ((MAX_LENGTH - 1) // 2)
    assert len(longest) <= MAX_LENGTH
    parse(longest)
    with pytest.raises(ExpressionError, match="longer than the limit of 100,000") as info:
        parse(" " * (MAX_LENGTH - 1) + "x+")
    assert info.value.column == MAX_LENGTH + 1


def test_nesting_limit() -> None:
    assert parse("(" * MAX_NESTING + "x" + ")" * MAX_NESTING) == x
    assert parse("sin(" * MAX_NESTING + "x" + ")" * MAX_NESTING) is not None
    with pytest.raises(ExpressionError, match=f"nested more than {MAX_NESTING} deep") as info:
        parse("(" * (MAX_NESTING + 1) + "x" + ")" * (MAX_NESTING + 1))
    assert info.value.column == MAX_NESTING + 1


HOSTILE = [
    "(" * 100_000,
    "(" * 50_000 + ")" * 50_000,
    "x" * 10_000_000,
    "-" * 99_999 + "x",
    "x" + "**x" * 33_332,
    "\x00" * 1000,
    "sin(" * 10_000 + "x" + ")" * 10_000,
    "9" * 99_999 + "e",
    "x+" * 50_000,
]


@pytest.mark.parametrize("text", HOSTILE, ids=lambda text: f"{text[:8]!r}x{len(text)}")
def test_hostile_texts_end_promptly(text: str) -> None:
    # Each text takes about a second at most, even on a loaded machine; the bound only catches work that
    # grows faster than the text (quadratic work at this length takes minutes), never a slow machine.
    start = time.perf_counter()
    try:
        with python_compiler_unused():
            parse(text)
    except ExpressionError as error:
        assert str(error)
    assert time.perf_counter() - start < 30.0


def test_long_flat_expressions_parse_without_recursion() -> None:
    # Deep trees from long chains: a sum is deep on the left, unary minus and powers on the right.
    total = parse("x" + "+x" * 49_999)
    assert isinstance(total, Binary) and total.op == "+"
    power = parse("x" + "**x" * 33_332)
    assert isinstance(power, Binary) and power.right != x
    negated = parse("-" * 99_999 + "x")
    assert isinstance(negated, Unary)


# ---- printing and reading back -------------------------------------------------------------------------

LEAF_VALUES = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    2.5,
    -3.75,
    1e-300,
    -1e300,
    5e-324,
    1e16,
    0.1,
    math.inf,
    -math.inf,
    math.nan,
    math.pi,
]


def random_expression(rng: random.Random, size: int) -> Expr:
    """A random expression of about ``size`` operations, built bottom-up from a pool of subexpressions."""
    pool: list[Expr] = [x, y, z] + [Const(value) for value in LEAF_VALUES]
    for _ in range(size):
        kind = rng.random()
        if kind < 0.15:
            pool.append(-rng.choice(pool))
        elif kind < 0.35:
            pool.append(Unary(rng.choice(rg.FUNCTIONS), rng.choice(pool)))
        else:
            op = rng.choice(("+", "-", "*", "/", "**"))
            pool.append(Binary(op, rng.choice(pool), rng.choice(pool)))
    return pool[-1]


def test_printed_expressions_read_back_equal() -> None:
    for seed in range(300):
        expr = random_expression(random.Random(seed), 1 + seed % 25)
        assert parse(str(expr)) == expr, f"seed {seed}: {expr}"
        assert parse(repr(expr)) == expr, f"seed {seed}: {expr!r}"


def test_printed_long_expression_reads_back_equal() -> None:
    expr: Expr = x
    for index in range(10_000):
        expr = expr - Const(float(index)) if index % 2 else expr + y
    assert parse(str(expr)) == expr


def test_printed_deeply_nested_expression_is_refused_clearly() -> None:
    expr: Expr = x
    for _ in range(MAX_NESTING + 1):
        expr = rg.sin(expr)
    with pytest.raises(ExpressionError, match=f"nested more than {MAX_NESTING} deep"):
        parse(str(expr))


# ---- text reaches evaluation -------------------------------------------------------------------------------


def test_text_reaches_the_node_tree() -> None:
    pytest.importorskip("ravelin")
    grid = rg.Grid(x=(0.0, 1.0, 4), y=(-1.0, 1.0, 3))
    values = np.array(rg.to_ravelin("sin(x) * exp(-y^2) + 0.5*x**3", grid).creval()).reshape(grid.shape)
    xs, ys = np.meshgrid(grid.coords("x"), grid.coords("y"), indexing="ij")
    np.testing.assert_allclose(values, np.sin(xs) * np.exp(-(ys**2)) + 0.5 * xs**3, rtol=1e-12, atol=1e-14)


def test_text_on_a_grid_must_name_its_axes() -> None:
    grid = rg.Grid(x=(0.0, 1.0, 4), y=(-1.0, 1.0, 3))
    with pytest.raises(ExpressionError, match="unknown name 't' at column 5; the axes are x, y"):
        rg.to_ravelin("x + t", grid)


def test_evaluate_accepts_text() -> None:
    pytest.importorskip("ravelin_grid._native")
    grid = rg.Grid(x=(0.0, 2.0, 50), y=(-1.0, 1.0, 30))
    text = "sin(x) * exp(-y**2) + 0.5*x^3 - 1 / (1 + y^2)"
    expected = rg.evaluate(rg.sin(x) * rg.exp(-(y**2)) + 0.5 * x**3 - 1 / (1 + y**2), grid)
    np.testing.assert_array_equal(rg.evaluate(text, grid), expected)
    np.testing.assert_array_equal(rg.evaluate(text, x=(0.0, 2.0, 50), y=(-1.0, 1.0, 30)), expected)
