"""Conditions evaluate to bool as NumPy's comparisons do (float64 or float32 on request); every output
follows; sums of conditions are exact counts and means their fractions; other expressions are unchanged."""

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import cli
from ravelin_grid.reduce import _KINDS, _fractions, _reducing

GRID = rg.Grid(x=np.array([-1.0, -0.0, 0.25, 0.5, 1.0, 2.0, 3.0]), y=(-1.0, 1.0, 1500))
X, Y = np.meshgrid(GRID.coords("x"), GRID.coords("y"), indexing="ij")

# Each condition and NumPy's boolean array of it at the same points (comparisons are IEEE: the same bits).
with np.errstate(all="ignore"):
    CONDITIONS = [
        ("x > 0.25", X > 0.25),
        ("x <= y", X <= Y),
        ("x == y * y", X == Y * Y),
        ("x != 0", X != 0),
        ("(x > 0) & (y < 0.3)", (X > 0) & (Y < 0.3)),
        ("~(x >= y) | (x / y > 1)", ~(X >= Y) | (X / Y > 1)),  # x / y is NaN and infinite on y = 0
        ("sqrt(x) < 0.7", np.sqrt(X) < 0.7),  # NaN for x < 0: never less
        (rg.Axis("x") < rg.Axis("y"), X < Y),
        (np.logical_not(rg.Axis("x") > 1), ~(X > 1)),
        (rg.equal(rg.Axis("x"), 0.0), X == 0.0),
    ]
IDS = [str(text) for text, _ in CONDITIONS]


@pytest.mark.parametrize("condition,want", CONDITIONS, ids=IDS)
def test_conditions_are_numpys_boolean_arrays(condition, want):
    got = rg.evaluate(condition, GRID)
    assert got.dtype == np.bool_ and got.shape == GRID.shape
    np.testing.assert_array_equal(got, want)
    for threads in (1, 4):
        np.testing.assert_array_equal(rg.evaluate(condition, GRID, threads=threads), want)
    np.testing.assert_array_equal(rg.evaluate_box(condition, GRID, (2, 700), (6, 1403), threads=2), want[2:6, 700:1403])
    # On request, the 1.0 and 0.0 of before, and the same rounded to float32.
    for dtype in (np.float64, np.float32):
        values = rg.evaluate(condition, GRID, dtype=dtype)
        assert values.dtype == dtype
        np.testing.assert_array_equal(values, want.astype(dtype))


def test_sympy_relations_are_conditions():
    sp = pytest.importorskip("sympy")
    x, y = sp.symbols("x y")
    np.testing.assert_array_equal(rg.evaluate(sp.And(x > 0, y <= x), GRID), (X > 0) & (Y <= X))


@pytest.mark.parametrize(
    "expr, dtype",
    [
        ("where(x > 0, 1, 0)", np.float64),
        ("(x > 0) + 0", np.float64),
        ("(x > 0) * (y > 0)", np.float64),
        ("-(x > 0)", np.float64),
        ("x", np.float64),
        (1.0, np.float64),
    ],
)
def test_what_is_not_a_condition_stays_a_number(expr, dtype):
    assert rg.evaluate(expr, GRID).dtype == dtype
    with pytest.raises(TypeError, match=r"dtype bool is for conditions .* compare it first, as in f != 0"):
        rg.evaluate(expr, GRID, dtype=bool)


@pytest.mark.parametrize("kind", [np.bool_, np.float64, np.float32])
def test_out_of_a_conditions_dtypes_is_filled(kind):
    out = np.full(GRID.shape, 7, dtype=kind)
    assert rg.evaluate("x <= y", GRID, out=out) is out
    np.testing.assert_array_equal(out, (X <= Y).astype(kind))
    box = np.empty((1, 3), dtype=kind)
    assert rg.evaluate_box("x <= y", GRID, (3, 0), (4, 3), out=box) is box


@pytest.mark.parametrize(
    "expr, kwargs, message",
    [
        ("x > 0", {"out": np.empty((7, 1500), np.int8)}, r"out must have dtype bool .*float64, float32 or bool"),
        ("x > 0", {"out": np.empty((7, 1500), bool), "dtype": np.float64}, "out must have dtype float64"),
        ("x + 1", {"out": np.empty((7, 1500), bool)}, r"out must have dtype float64 .*float64 or float32 for this"),
        ("x > 0", {"dtype": np.int64}, r"dtype must be float64 or float32 \(or bool, for a condition\)"),
    ],
)
def test_other_outputs_are_refused_before_any_work(expr, kwargs, message):
    out = kwargs.get("out")
    before = None if out is None else out.copy()
    with pytest.raises(TypeError, match=message):
        rg.evaluate(expr, GRID, **kwargs)
    if out is not None:
        np.testing.assert_array_equal(out, before)


def test_every_output_follows(tmp_path):
    pytest.importorskip("dask.array")
    zarr = pytest.importorskip("zarr")
    xr = pytest.importorskip("xarray")
    want = (X > 0) & (Y < 0.3)
    lazy = rg.to_dask("(x > 0) & (y < 0.3)", GRID, (3, 400))
    assert lazy.dtype == np.bool_
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"), want)
    assert rg.to_dask("x > 0", GRID, dtype=np.float32).dtype == np.float32
    stored = rg.to_zarr("(x > 0) & (y < 0.3)", GRID, tmp_path / "f.zarr", (4, 500))
    assert stored.dtype == np.bool_
    np.testing.assert_array_equal(zarr.open_array(tmp_path / "f.zarr", path="f", mode="r")[...], want)
    labelled = rg.to_xarray("(x > 0) & (y < 0.3)", GRID)
    assert labelled.dtype == np.bool_
    xr.testing.assert_identical(xr.open_dataarray(tmp_path / "f.zarr", engine="zarr").load(), labelled)
    assert rg.to_xarray("x > 0", GRID, (2, 700), dtype=np.float64).dtype == np.float64


def test_the_command_line_writes_conditions_as_bool(tmp_path, capsys):
    zarr = pytest.importorskip("zarr")
    pytest.importorskip("dask.array")
    axes = ["x=-1:3:7", "y=-1:1:1500"]
    grid = rg.Grid(x=(-1.0, 3.0, 7), y=(-1.0, 1.0, 1500))
    want = rg.evaluate("x > y", grid)
    for name, options in [
        ("a.npy", []),
        ("b.npy", ["--chunks", "3"]),
        ("c.zarr", []),
        ("d.npy", ["--dtype", "float64"]),
    ]:
        assert cli.main(["x > y", *axes, "-o", str(tmp_path / name), *options]) == 0
        written = np.load(tmp_path / name) if name.endswith(".npy") else zarr.open_array(tmp_path / name, path="f")[...]
        assert written.dtype == (np.float64 if "--dtype" in options else np.bool_)
        np.testing.assert_array_equal(written, want)
    capsys.readouterr()
    assert cli.main(["x > y", *axes]) == 0
    assert f"mean       {want.mean():.10g}" in capsys.readouterr().out
    assert cli.main(["x > y", *axes, "--reduce", "sum"]) == 0
    assert capsys.readouterr().out.strip() == str(int(want.sum()))


def test_a_plot_of_a_condition_draws_one_and_zero(tmp_path):
    pytest.importorskip("matplotlib")
    figure = rg.plot("x > y", GRID, tmp_path / "f.png")
    np.testing.assert_array_equal(figure.axes[0].collections[0].get_array().reshape(1500, 7).T, X > Y)
    line = rg.plot("x > 0.5", rg.Grid(x=(0.0, 1.0, 11)), tmp_path / "g.png")
    assert line.axes[0].lines[0].get_ydata().tolist() == [0.0] * 6 + [1.0] * 5


@pytest.mark.parametrize("condition,want", CONDITIONS[:6], ids=IDS[:6])
def test_sums_count_and_means_are_fractions_as_numpy_gives_them(condition, want):
    pytest.importorskip("dask.array")
    count = rg.sum(condition, GRID)
    assert type(count) is int and count == int(want.sum())
    assert rg.mean(condition, GRID) == np.mean(want)
    for axis, numpy_axis in (("y", 1), ("x", 0)):
        counts = rg.sum(condition, GRID, axis=axis)
        assert counts.dtype == np.int64
        np.testing.assert_array_equal(counts, want.sum(axis=numpy_axis))
        np.testing.assert_array_equal(rg.mean(condition, GRID, axis=axis), want.mean(axis=numpy_axis))
        lazy = rg.sum(condition, GRID, axis=axis, chunks=(3, 500))
        assert lazy.dtype == np.int64
        np.testing.assert_array_equal(lazy.compute(scheduler="sync"), want.sum(axis=numpy_axis))
    assert rg.sum(condition, GRID, chunks=(2, 400)).compute(scheduler="sync") == count
    # The extremes are NumPy's of the boolean array: truth values, and their first indices.
    assert rg.min(condition, GRID) is bool(want.min()) and rg.max(condition, GRID) is bool(want.max())
    np.testing.assert_array_equal(rg.max(condition, GRID, axis="x"), want.max(axis=0))
    assert rg.argmax(condition, GRID) == want.argmax()
    # An integral weighs the 1.0 and 0.0 of the condition.
    assert rg.integrate(condition, GRID) == rg.integrate(f"where({condition}, 1, 0)", GRID)


def test_counts_are_exact_beyond_the_doubles_integers():
    """The count path adds integers: 2**53 + 1 points, merged from the states of a small grid, count as
    such (a double would round them to 2**53)."""
    reducing = _reducing(_KINDS["sum"], "x > 0", rg.Grid(x=(-1.0, 1.0, 2)), None, None)
    one = reducing.states([0], [2], 1)
    total = reducing.states([0], [2], 1)
    for _ in range(53):
        total.merge(total)
    total.merge(one)
    assert total.sums(0)[0] == 2.0**53
    assert reducing.finish(total, ()).item() == 2**53 + 1
    np.testing.assert_array_equal(_fractions(np.array([2**53 + 1, 3]), 2**54 + 2), [0.5, 3 / (2**54 + 2)])
