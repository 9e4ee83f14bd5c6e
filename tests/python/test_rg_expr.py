"""Expression objects: operators, functions, NumPy ufuncs, refusals, structural equality, printing, pickling
and deep trees."""

import ast
import copy
import fractions
import math
import pickle
import random

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import Axis, Binary, Const, Unary
from rg_random import random_expression

x, y, z = Axis("x"), Axis("y"), Axis("z")


class _NumbersAsConstants(ast.NodeTransformer):
    def visit_Constant(self, node):
        return ast.Call(ast.Name("Const", ast.Load()), [node], [])


def rebuild_printed(text):
    """Python's own evaluation of a printed expression, with every number a Const (so that nothing folds)."""
    tree = ast.fix_missing_locations(_NumbersAsConstants().visit(ast.parse(text, mode="eval")))
    names = {name: getattr(rg, name) for name in rg.FUNCTIONS}
    names.update(x=x, y=y, z=z, Const=Const, inf=Const(math.inf), nan=Const(math.nan))
    return eval(compile(tree, "<printed>", "eval"), {"__builtins__": {}}, names)


# ---- building ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "built, expected",
    [
        (x + 1, Binary("+", x, Const(1.0))),
        (1 + x, Binary("+", Const(1.0), x)),
        (x - y, Binary("-", x, y)),
        (2 - x, Binary("-", Const(2.0), x)),
        (x * 2.5, Binary("*", x, Const(2.5))),
        (2.5 * x, Binary("*", Const(2.5), x)),
        (x / y, Binary("/", x, y)),
        (1 / x, Binary("/", Const(1.0), x)),
        (x**2, Binary("**", x, Const(2.0))),
        (2**x, Binary("**", Const(2.0), x)),
        (-x, Unary("neg", x)),
        (+x, x),
        (-Const(2.0), Const(-2.0)),
        (-(-x), Unary("neg", Unary("neg", x))),
        (x * np.float64(2), Binary("*", x, Const(2.0))),
        (np.float32(0.5) * x, Binary("*", Const(0.5), x)),
        (np.int64(3) + x, Binary("+", Const(3.0), x)),
        (x + np.array(1.5), Binary("+", x, Const(1.5))),
        (x + fractions.Fraction(1, 4), Binary("+", x, Const(0.25))),
        (rg.sin(x), Unary("sin", x)),
        (rg.log10(2), Unary("log10", Const(2.0))),
    ],
)
def test_operators_and_functions_build_the_expected_nodes(built, expected):
    assert built == expected
    assert type(built) is type(expected)


def test_node_attributes_and_axes():
    f = rg.sin(x) * y + 1
    assert f.op == "+" and f.right == Const(1.0)
    assert f.left.left.op == "sin" and f.left.left.arg is x
    assert f.axes == frozenset({"x", "y"})
    assert Const(3).value == 3.0 and isinstance(Const(3).value, float)
    assert Const(2.0).axes == frozenset()


@pytest.mark.parametrize("name", rg.FUNCTIONS)
def test_every_function_builds_its_unary_node(name):
    assert getattr(rg, name)(x) == Unary(name, x)


@pytest.mark.parametrize(
    "ufunc, expected",
    [
        (np.sin, Unary("sin", x)),
        (np.cos, Unary("cos", x)),
        (np.tan, Unary("tan", x)),
        (np.exp, Unary("exp", x)),
        (np.log, Unary("log", x)),
        (np.sqrt, Unary("sqrt", x)),
        (np.sinh, Unary("sinh", x)),
        (np.cosh, Unary("cosh", x)),
        (np.tanh, Unary("tanh", x)),
        (np.log2, Unary("log2", x)),
        (np.log10, Unary("log10", x)),
        (np.negative, Unary("neg", x)),
        (np.positive, x),
        (np.square, Binary("**", x, Const(2.0))),
        (np.reciprocal, Binary("/", Const(1.0), x)),
    ],
)
def test_unary_ufuncs_build_expressions(ufunc, expected):
    assert ufunc(x) == expected


@pytest.mark.parametrize(
    "ufunc, op",
    [(np.add, "+"), (np.subtract, "-"), (np.multiply, "*"), (np.divide, "/"), (np.true_divide, "/"), (np.power, "**")],
)
def test_binary_ufuncs_build_expressions_with_numbers_on_either_side(ufunc, op):
    assert ufunc(x, y) == Binary(op, x, y)
    assert ufunc(2.0, x) == Binary(op, Const(2.0), x)
    assert ufunc(x, np.float64(3)) == Binary(op, x, Const(3.0))


def test_numpy_code_builds_the_same_expression_as_the_package_functions():
    assert np.sin(x) * np.exp(-y) == rg.sin(x) * rg.exp(-y)
    assert np.float64(2.0) * x == Binary("*", Const(2.0), x)


@pytest.mark.parametrize(
    "ufunc", [np.rint, np.exp2, np.floor_divide, np.fmax, np.copysign, np.heaviside, np.isnan, np.ldexp]
)
def test_unsupported_ufuncs_are_refused_by_name(ufunc):
    args = (x,) * ufunc.nin
    with pytest.raises(TypeError, match=ufunc.__name__):
        ufunc(*args)


def test_ufunc_methods_and_keywords_are_refused():
    with pytest.raises(TypeError, match="outer"):
        np.add.outer(x, y)
    with pytest.raises(TypeError, match="keyword"):
        np.sin(x, out=np.empty(()))


@pytest.mark.parametrize(
    "combine",
    [
        lambda a: x + a,
        lambda a: a + x,
        lambda a: a * x,
        lambda a: x**a,
        lambda a: np.sin(a) * x,
        lambda a: np.add(a, x),
        lambda a: rg.sin(a),
    ],
)
def test_mixing_with_an_array_says_to_evaluate_first(combine):
    with pytest.raises(TypeError, match="evaluate"):
        combine(np.arange(3.0))


@pytest.mark.parametrize(
    "operation, word",
    [
        (lambda: round(x), "round"),
        (lambda: math.floor(x), "ravelin_grid.floor"),
        (lambda: math.ceil(x), "ceil"),
        (lambda: math.trunc(x), "trunc"),
        (lambda: x // 2, "//"),
        (lambda: 2 // x, "//"),
        (lambda: divmod(x, 2), "divmod"),
        (lambda: 0 < x < 1, "chained comparisons"),
        (lambda: (x > 0) and (y > 0), "truth value"),
        (lambda: x & (y > 0), "& combines conditions"),
        (lambda: (x > 0) | 1.0, r"\| combines conditions"),
        (lambda: ~x, "~ negates a condition"),
        (lambda: np.logical_not(x + 1), "~ negates a condition"),
        (lambda: np.where(x > 0), "numpy.where"),
        (lambda: bool(x), "truth value"),
        (lambda: x if x else y, "truth value"),
        (lambda: x ^ 2, r"\*\*"),
        (lambda: pow(x, 2, 3), "modulus"),
        (lambda: float(x), "evaluate"),
        (lambda: math.sin(x), "evaluate"),
        (lambda: x + True, "bool"),
        (lambda: x + "1", "unsupported operand"),
        (lambda: rg.sin("x"), "str"),
        (lambda: rg.exp(None), "NoneType"),
        (lambda: Const(True), "bool"),
        (lambda: Const("1"), "str"),
    ],
)
def test_what_the_evaluator_cannot_express_is_a_clear_type_error(operation, word):
    with pytest.raises(TypeError, match=word):
        operation()


def test_integers_too_large_for_a_float_are_an_overflow_error():
    with pytest.raises(OverflowError, match="too large"):
        x + 10**400


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: Unary("gamma", x), ValueError),
        (lambda: Binary("max", x, y), ValueError),
        (lambda: rg.Where(x > 0, x, 1.0), TypeError),
        (lambda: Unary("neg", Const(2.0)), ValueError),
        (lambda: Unary("sin", 2.0), TypeError),
        (lambda: Binary("//", x, y), ValueError),
        (lambda: Binary("+", x, 1.0), TypeError),
        (lambda: Axis("pi"), ValueError),
        (lambda: Axis("sin"), ValueError),
        (lambda: Axis("for"), ValueError),
        (lambda: Axis("x y"), ValueError),
        (lambda: Axis(3), TypeError),
        (lambda: rg.Expr(), TypeError),
    ],
)
def test_node_constructors_check_their_arguments(make, error):
    with pytest.raises(error):
        make()


def test_expressions_are_immutable():
    f = x + y
    with pytest.raises(AttributeError):
        f.op = "-"
    with pytest.raises(AttributeError):
        x.name = "y"
    with pytest.raises(AttributeError):
        del f.left


# ---- structure ---------------------------------------------------------------------------------------------


def test_equality_and_hash_are_structural():
    a = rg.sin(Axis("x")) * 2 + Axis("y")
    b = rg.sin(Axis("x")) * 2 + Axis("y")
    assert a == b and hash(a) == hash(b) and not (a != b)
    assert {a: 1}[b] == 1
    assert x + y != y + x
    assert x - y != x + y
    assert rg.sin(x) != rg.cos(x)
    assert Const(math.nan) == Const(float("nan")) == -Const(math.nan)
    assert Const(0.0) != Const(-0.0)
    assert Const(1.0) != 1.0 and x != "x"
    assert (x == 1) is False and (x != 1) is True
    assert np.float64(1.0) != Const(1.0)


def test_copy_pickle_keep_the_structure_and_sharing():
    shared = rg.exp(x * y)
    f = shared / (1 + shared) - 2.0**-x
    for clone in (pickle.loads(pickle.dumps(f)), copy.copy(f), copy.deepcopy(f)):
        assert clone == f and hash(clone) == hash(f)
    rebuilt = pickle.loads(pickle.dumps(f))
    assert rebuilt.left.left is rebuilt.left.right.right


# ---- printing ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "built, text",
    [
        (x + y * z, "x + y * z"),
        ((x + y) * z, "(x + y) * z"),
        (x - (y - z), "x - (y - z)"),
        ((x - y) - z, "x - y - z"),
        (x - (y + z), "x - (y + z)"),
        (x / (y * z), "x / (y * z)"),
        (x / y * z, "x / y * z"),
        (x * (y / z), "x * (y / z)"),
        (-(x**2), "-x ** 2.0"),
        ((-x) ** 2, "(-x) ** 2.0"),
        (Const(-2.0) ** x, "(-2.0) ** x"),
        (-(2.0**x), "-2.0 ** x"),
        (x ** (y**z), "x ** y ** z"),
        ((x**y) ** z, "(x ** y) ** z"),
        (x**-y, "x ** -y"),
        (x ** Const(-2.0), "x ** -2.0"),
        (x ** (y * z), "x ** (y * z)"),
        (-(x * y), "-(x * y)"),
        ((-x) * y, "-x * y"),
        (-(x + y), "-(x + y)"),
        (-(-x), "--x"),
        (x * -y, "x * -y"),
        (x - Const(-1.0), "x - -1.0"),
        (rg.sin(x + y) ** 2, "sin(x + y) ** 2.0"),
        (Const(math.inf) * x - Const(-math.inf) + Const(math.nan), "inf * x - -inf + nan"),
        (Const(1e-5) + Const(1e20) + Const(-0.0), "1e-05 + 1e+20 + -0.0"),
        (Const(0.1), "0.1"),
    ],
)
def test_printing_uses_minimal_parentheses(built, text):
    assert str(built) == text
    assert repr(built) == text
    assert rebuild_printed(text) == built
    assert rg.parse(text) == built


def test_printed_text_rebuilds_the_same_expression():
    rng = random.Random(7)
    for _ in range(300):
        f = random_expression(rng, ["x", "y", "z"], 5)
        assert rebuild_printed(str(f)) == f, str(f)
        assert rg.parse(str(f)) == f, str(f)


# ---- deep and widely shared trees ---------------------------------------------------------------------------


def chain(length):
    f = x
    for _ in range(length):
        f = f + x
    return f


def test_deep_trees_print_compare_hash_and_pickle_without_recursion():
    f, g = chain(100_000), chain(100_000)
    assert f == g and hash(f) == hash(g)
    assert f != chain(99_999)
    text = str(f)
    assert text == " + ".join(["x"] * 100_001)
    assert pickle.loads(pickle.dumps(f)) == f
    assert copy.deepcopy(f) is f
    assert len(rg.expr.postorder(f)) == 100_001


def test_exponentially_shared_trees_compare_and_pickle_but_do_not_print():
    f = x
    for _ in range(200):
        f = f * f
    g = x
    for _ in range(200):
        g = g * g
    assert f == g and pickle.loads(pickle.dumps(f)) == f
    with pytest.raises(ValueError, match="nodes"):
        str(f)
    assert "too large to print" in repr(f)
