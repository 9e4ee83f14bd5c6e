"""Lowering to the core's node tree: every operation in terms the core has, shared subtrees, missing axes,
and to_ravelin's values against a direct NumPy evaluation."""

import math

import numpy as np
import pytest

import ravelin_grid as rg
import ravelin_grid.nodetree as nodetree
from ravelin_grid import Axis, Unary
from rg_random import assert_close, cases, numpy_values

x, y = Axis("x"), Axis("y")


def creval(expr, grid):
    return np.array(rg.to_ravelin(expr, grid).creval()).reshape(grid.shape)


@pytest.mark.parametrize("op", ("neg",) + nodetree.LOWERED_FUNCTIONS)
def test_every_unary_operation_lowers_to_rules_the_core_has(op):
    grid = rg.Grid(x=(0.2, 3.0, 15))
    f = Unary(op, x)
    assert_close(creval(f, grid), numpy_values(f, grid), 1e-13, 1e-15, op)


@pytest.mark.parametrize("op", ["+", "-", "*", "/", "**"])
def test_every_binary_operation_lowers_to_its_core_operation(op):
    grid = rg.Grid(x=(0.5, 2.0, 7), y=(-1.0, 1.2, 5))
    f = rg.Binary(op, x, y)
    assert_close(creval(f, grid), numpy_values(f, grid), 1e-13, 1e-15, op)


@pytest.mark.parametrize("name", ["sinh", "cosh", "tanh"])
def test_hyperbolic_functions_are_finite_far_from_zero(name):
    # At x = 360, exp(2x) overflows to inf: tanh's form must give 1 there, not inf / inf.
    grid = rg.Grid(x=(-300.0, 360.0, 12))
    actual = creval(getattr(rg, name)(x), grid)
    expected = getattr(np, name)(grid.coords("x"))
    assert np.isfinite(actual).all()
    np.testing.assert_allclose(actual, expected, rtol=1e-12, atol=1e-15)


def test_axes_become_variables_of_their_dimension_at_the_grid_points():
    grid = rg.Grid(y=np.linspace(4.0, 2.0, 3), x=(-1.0, 1.0, 5))
    values = creval(x - 10 * y, grid)
    coords_y, coords_x = np.meshgrid(grid.coords("y"), grid.coords("x"), indexing="ij")
    np.testing.assert_allclose(values, coords_x - 10 * coords_y, rtol=0, atol=1e-13)


def test_a_constant_fills_the_grid_and_a_grid_without_axes_has_one_value():
    assert creval(rg.Const(2.5) + 1, rg.Grid(x=(0, 1, 4), y=(0, 1, 2))).tolist() == [[3.5, 3.5]] * 4
    assert rg.to_ravelin(rg.sin(rg.Const(0.5)), rg.Grid()).creval() == [pytest.approx(math.sin(0.5), rel=2**-52)]
    assert rg.to_ravelin(2.0, rg.Grid(x=(0, 1, 3))).creval() == [2.0, 2.0, 2.0]


def test_equal_subexpressions_lower_to_one_node(monkeypatch):
    built = []

    def counting(cls):
        def make(*args):
            built.append(cls.__name__)
            return cls(*args)

        return make

    for name in ("ASTbin", "ASTun", "ASTnum", "ASTvar"):
        monkeypatch.setattr(nodetree, name, counting(getattr(nodetree, name)))
    # Two separately built copies of sin(x + 1), and the variable x used three times.
    f = rg.sin(Axis("x") + 1) * rg.sin(Axis("x") + 1) + x
    nodetree.node_tree(f, rg.Grid(x=(0, 1, 3)))
    assert sorted(built) == ["ASTbin"] * 3 + ["ASTnum", "ASTun", "ASTvar"]


def test_an_axis_the_grid_lacks_is_named_with_the_grid_axes():
    with pytest.raises(ValueError, match=r"'z'.*axes are x, y"):
        nodetree.node_tree(x + Axis("z"), rg.Grid(x=(0, 1, 2), y=(0, 1, 2)))
    with pytest.raises(ValueError, match=r"'x'.*axes are none"):
        rg.to_ravelin(x, rg.Grid())


@pytest.mark.parametrize(
    "f, name",
    [
        (rg.sin(x) + abs(x), "uses abs,"),
        (rg.exp(rg.arctanh(x)) * rg.erf(y), "uses arctanh,"),
        (x % 2.0, "uses the operator %,"),
        (rg.hypot(x, y), "uses hypot,"),
        (rg.clip(x, 0, 1), "uses maximum,"),
        (rg.where(x > y, x, y), "uses the operator >,"),
        (rg.where(x, x, y), "uses where,"),
        ((x > 0) & (y < 0), "uses the operator >,"),
        ("sin(x) + floor(y)", "uses floor,"),
    ],
)
def test_to_ravelin_refuses_operations_the_node_tree_lacks_naming_the_first(f, name):
    message = f"^to_ravelin: the expression {name} which the ravelin node tree has no operation"
    with pytest.raises(ValueError, match=message):
        rg.to_ravelin(f, rg.Grid(x=(0, 1, 3), y=(0, 1, 2)))


def test_to_ravelin_refuses_what_is_not_an_expression_or_a_grid():
    with pytest.raises(TypeError, match="list"):
        rg.to_ravelin([1.0], rg.Grid())
    with pytest.raises(TypeError, match="Grid"):
        rg.to_ravelin(x, (0, 1, 3))


def test_deep_expressions_lower_without_recursion():
    f = x
    for _ in range(100_000):
        f = f + x
    root = nodetree.node_tree(f, rg.Grid(x=(0, 1, 3)))
    assert isinstance(root, nodetree.ASTnode)


@pytest.mark.parametrize("seed", range(6))
def test_to_ravelin_agrees_with_numpy_on_random_expressions(seed):
    for grid, f in cases(seed, 40, 3, 12, 4):
        assert_close(creval(f, grid), numpy_values(f, grid), 1e-12, 1e-14, f"{f} on {grid}")
