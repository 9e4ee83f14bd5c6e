"""Named scalar parameters: the values of the same expression with the numbers written in, by text,
rg.Param and SymPy; refusals; a sweep of values that walks the expression once; params through Dask, Zarr,
xarray, plots, to_ravelin and the command line."""

from __future__ import annotations

import importlib
import math
import pickle
import re

import numpy as np
import pytest

import ravelin_grid as rg
import ravelin_grid.lower as lowering
from ravelin_grid import Axis, Const, ExpressionError, Param, parse

native = pytest.importorskip("ravelin_grid._native")
evaluation = importlib.import_module("ravelin_grid.evaluate")

x, y = Axis("x"), Axis("y")
a, b, c = Param("a"), Param("b"), Param("c")
GRID = rg.Grid(x=(-3.0, 3.0, 61), y=(-1.0, 2.0, 31))
TEXT = "a*exp(-b*x**2) + c*y"


def bits(values: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(values, dtype=np.float64).view(np.int64)


def written_in(values: dict[str, float]) -> rg.Expr:
    """TEXT with the numbers in place of the parameters."""
    return Const(values["a"]) * rg.exp(-Const(values["b"]) * x**2.0) + Const(values["c"]) * y


@pytest.mark.parametrize(
    "values",
    [
        {"a": 2.0, "b": 0.5, "c": -1.0},
        {"a": -0.0, "b": 0.0, "c": math.inf},
        {"a": math.nan, "b": -1e-300, "c": 0.0},
        {"a": 1, "b": np.float32(0.25), "c": np.int64(3)},
    ],
)
def test_values_are_those_of_the_numbers_written_in(values: dict[str, float]) -> None:
    sp = pytest.importorskip("sympy")
    floats = {name: float(value) for name, value in values.items()}
    expected = rg.evaluate(written_in(floats), GRID)
    A, B, C, X, Y = sp.symbols("a b c x y")
    for expr in (TEXT, a * rg.exp(-b * x**2.0) + c * y, A * sp.exp(-B * X**2) + C * Y):
        np.testing.assert_array_equal(bits(rg.evaluate(expr, GRID, params=values)), bits(expected))


@pytest.mark.parametrize("exponent", [2.0, 3.0, 4.0, 0.5, -1.0, 2.5])
def test_a_parameter_exponent_is_computed_as_the_number_would_be(exponent: float) -> None:
    # Constant exponents select the exact forms of a power: a parameter's value selects the same.
    grid = rg.Grid(x=(-2.0, 7.0, 1001))
    expected = rg.evaluate(x**exponent, grid)
    np.testing.assert_array_equal(bits(rg.evaluate(x**a, grid, params={"a": exponent})), bits(expected))


def test_a_sweep_walks_the_expression_once_and_each_call_has_its_own_values(monkeypatch) -> None:
    walks = []
    original = evaluation.template
    monkeypatch.setattr(evaluation, "template", lambda *args: walks.append(1) or original(*args))
    f = a * rg.sin(b * x) + c
    grid = rg.Grid(x=(0.0, 1.0, 1000))
    points = grid.coords("x")
    for k, value in enumerate(np.linspace(-2.0, 2.0, 50)):
        values = {"a": value, "b": 3.0, "c": float(k)}
        got = rg.evaluate(f, grid, params=values)
        np.testing.assert_allclose(got, value * np.sin(3.0 * points) + k, rtol=0, atol=1e-14)
    assert len(walks) == 1
    # Zeros of either sign are different values.
    plus = rg.evaluate(a * x, grid, params={"a": 0.0})
    minus = rg.evaluate(a * x, grid, params={"a": -0.0})
    assert not np.signbit(plus[1:]).any() and np.signbit(minus[1:]).all()


def test_params_reach_every_form_of_evaluation() -> None:
    values = {"a": 1.5, "b": 0.25, "c": -2.0}
    whole = rg.evaluate(TEXT, GRID, params=values)
    np.testing.assert_array_equal(rg.evaluate_box(TEXT, GRID, (3, 4), (40, 30), params=values), whole[3:40, 4:30])
    out = np.empty(GRID.shape)
    assert rg.evaluate(TEXT, GRID, out=out, params=values, threads=3) is out
    np.testing.assert_array_equal(out, whole)
    tree = rg.to_ravelin(TEXT, GRID, params=values)
    np.testing.assert_allclose(np.array(tree.creval()).reshape(GRID.shape), whole, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: rg.evaluate(TEXT, GRID), ExpressionError, "unknown name 'a' at column 1; the axes are x, y"),
        (
            lambda: rg.evaluate(TEXT, GRID, params={"a": 1.0, "b": 2.0}),
            ExpressionError,
            "unknown name 'c' at column 18; the axes are x, y, the parameters a, b",
        ),
        (
            lambda: rg.evaluate(a * x + b, GRID, params={"a": 1.0}),
            ValueError,
            "uses the parameter 'b', which params gives no value for \\(it gives a\\)",
        ),
        (lambda: rg.evaluate(a * x, GRID), ValueError, "uses the parameter 'a', which params gives no value"),
        (lambda: rg.evaluate("x * y", GRID, params={"y": 1.0}), ValueError, "'y' is both an axis of the grid"),
        (lambda: rg.evaluate("x", GRID, params={"sin": 1.0}), ValueError, "'sin' is reserved"),
        (lambda: rg.evaluate("x", GRID, params={"a b": 1.0}), ValueError, "not an ASCII Python identifier"),
        (
            lambda: rg.evaluate("a * x", GRID, params={"a": "1"}),
            TypeError,
            "'a' must be a real or complex number, got str",
        ),
        (
            lambda: rg.evaluate("a * x", GRID, params={"a": True}),
            TypeError,
            "must be a real or complex number, got bool",
        ),
        (lambda: rg.evaluate("a * x", GRID, params=[("a", 1.0)]), TypeError, "params must be a mapping"),
        (lambda: rg.evaluate("a(x)", GRID, params={"a": 1.0}), ExpressionError, "parameter 'a' called like"),
        (lambda: rg.to_ravelin(a * x, GRID), ValueError, "uses the parameter 'a'"),
        (lambda: Param("pi"), ValueError, "reserved"),
        (lambda: Param(2), TypeError, "must be a str"),
        (lambda: parse("a + x", axes=["x", "a"], params=["a"]), ValueError, "'a' is both an axis and a parameter"),
    ],
)
def test_refusals(call, error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize(
    "make",
    [
        lambda: "a * x",
        lambda: pytest.importorskip("sympy").Symbol("a") * pytest.importorskip("sympy").Symbol("x"),
    ],
    ids=["text", "sympy"],
)
def test_a_name_that_is_no_axis_says_how_to_give_it_as_a_parameter(make) -> None:
    with pytest.raises(ExpressionError, match=re.escape("if it is a parameter, give its value in params={'a': ...}")):
        rg.evaluate(make(), GRID)
    # A text read without a grid makes the name an axis, which the grid then lacks.
    with pytest.raises(ValueError, match=re.escape("write it rg.Param('a') (in a text, parse it with params=['a'])")):
        rg.evaluate(parse("a * x"), GRID)


def test_parameters_print_pickle_and_read_back() -> None:
    f = rg.where(a > x, b * x, c) + a
    assert f.params == frozenset("abc") and f.axes == frozenset("x")
    assert str(f) == "where(a > x, b * x, c) + a"
    assert parse(str(f), params=["a", "b", "c"]) == f
    assert parse(str(f)) != f  # without params, the names are axes
    assert pickle.loads(pickle.dumps(f)) == f
    assert a != Axis("a") and hash(Param("a")) == hash(a)


def test_dask_zarr_and_xarray_take_params(tmp_path) -> None:
    pytest.importorskip("dask.array")
    zarr = pytest.importorskip("zarr")
    xarray = pytest.importorskip("xarray")
    values = {"a": 1.5, "b": 0.25, "c": -2.0}
    whole = rg.evaluate(TEXT, GRID, params=values)
    array = rg.to_dask(TEXT, GRID, (16, 7), params=values)
    np.testing.assert_array_equal(bits(array.compute(scheduler="threads")), bits(whole))
    # Other values, even a zero of the other sign, are another graph.
    assert rg.to_dask(TEXT, GRID, (16, 7), params={**values, "c": 2.0}).name != array.name
    zeros = [rg.to_dask("a * x", GRID, params={"a": zero}).name for zero in (0.0, -0.0)]
    assert zeros[0] != zeros[1]
    with pytest.raises(ValueError, match="uses the parameter 'c'"):
        rg.to_dask(a * x + c, GRID, params={"a": 1.0})
    stored = rg.to_zarr(TEXT, GRID, tmp_path / "f.zarr", (16, 8), params=values)
    np.testing.assert_array_equal(bits(zarr.open_array(tmp_path / "f.zarr", path="f", mode="r")[...]), bits(whole))
    assert dict(stored.attrs)["params"] == values
    labelled = rg.to_xarray(TEXT, GRID, params=values)
    assert isinstance(labelled, xarray.DataArray) and labelled.attrs["params"] == values
    np.testing.assert_array_equal(labelled.values, whole)
    np.testing.assert_array_equal(rg.to_xarray(TEXT, GRID, (8, 8), params=values).values, whole)


def test_plot_takes_params(tmp_path) -> None:
    pytest.importorskip("matplotlib")
    rg.plot(TEXT, GRID, tmp_path / "f.png", params={"a": 1.0, "b": 1.0, "c": 1.0})
    assert (tmp_path / "f.png").read_bytes()[:4] == b"\x89PNG"
    with pytest.raises(ValueError, match="uses the parameter 'a'"):
        rg.plot(a * x, GRID, tmp_path / "g.png")
    assert not (tmp_path / "g.png").exists()


def test_command_line_params(tmp_path, capsys) -> None:
    from ravelin_grid import cli

    output = tmp_path / "out.npy"
    argv = [TEXT, "x=-3:3:61", "y=-1:2:31", "-p", "a=1.5", "--param", "b=pi/4", "-p", "c=-2", "-o", str(output)]
    assert cli.main(argv) == 0
    expected = rg.evaluate(TEXT, GRID, params={"a": 1.5, "b": math.pi / 4, "c": -2.0})
    np.testing.assert_array_equal(bits(np.load(output)), bits(expected))
    capsys.readouterr()
    for bad, message in [
        (
            ["-p", "a=1", "-p", "b=2"],
            "'c' is not an axis of the grid (the axes are x, y); give a parameter with -p c=VALUE",
        ),
        (["-p", "a=1", "-p", "b=2", "-p", "c"], "bad parameter 'c': write -p NAME=VALUE"),
        (["-p", "a=1", "-p", "b=2", "-p", "c=zz"], "bad parameter 'c=zz': VALUE must be a number"),
        (["-p", "a=1", "-p", "b=2", "-p", "c=1", "-p", "a=3"], "parameter 'a' is given twice"),
        (["-p", "a=1", "-p", "b=2", "-p", "x=1"], "'x' is also an axis"),
        (["-p", "a=1", "-p", "b=2", "-p", "exp=1"], "'exp' is reserved"),
    ]:
        assert cli.main([TEXT, "x=-3:3:61", "y=-1:2:31", *bad]) == 2
        _, err = capsys.readouterr()
        assert message in err and len(err.strip().splitlines()) == 1, err


def test_the_lowered_records_hold_the_values() -> None:
    records = lowering.records(a * x + a, rg.Grid(x=(0.0, 1.0, 3)), {"a": 2.5})
    names = [(native.OPERATIONS[op][0], *rest) for op, *rest in records]
    assert names == [
        ("constant", -1, -1, -1, 2.5),
        ("axis", -1, -1, -1, 0.0),
        ("multiply", 0, 1, -1, 0.0),
        ("add", 2, 0, -1, 0.0),
    ]
