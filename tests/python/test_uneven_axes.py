"""Axes of any spacing: logarithmic axes (rg.geomspace) and arrays of sorted values are evaluated at their
points, the same bits for any threads, box or chunk; stores, labelled arrays, the command line and
pictures keep them as given; reductions and refusals on them."""

import math

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import cli

IRREGULAR = np.cumsum(np.random.default_rng(3).exponential(size=2500)) - 40.0
# The fast axis spans several blocks, with steps growing a millionfold, and the slow axis falls unevenly.
GRID = rg.Grid(y=np.array([3.0, 2.5, 0.25, 0.2, -1.0, -7.5]), x=rg.geomspace(1e-3, 1e3, 3001))
# exp, sin and cos walk by offsets from anchors inside each block; where() and arithmetic ride along.
EXPR = "sin(3 * x) * exp(-y * y) + cos(x * y) + where(x > y, x / y, sqrt(x))"


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.int64)


@pytest.mark.parametrize(
    "axis",
    [
        rg.geomspace(1.0, 100.0, 5),
        rg.geomspace(1e300, 1e-300, 2049),
        rg.geomspace(-0.5, -2e5, 1500),
        IRREGULAR,
        IRREGULAR[::-7],
        np.array([-1.0, 1e-300, 0.5, 7.0, 1e300]),
    ],
    ids=["geomspace", "geomspace wide falling", "geomspace negative", "irregular", "irregular falling", "mixed"],
)
def test_values_are_computed_at_the_points_themselves(axis):
    g = rg.Grid(x=axis, y=(0.5, 2.0, 3))
    x, y = np.meshgrid(g.coords("x"), g.coords("y"), indexing="ij")
    assert bits(rg.evaluate("x", g)[:, 0]).tobytes() == bits(g.coords("x")).tobytes()
    # IEEE operations carry NumPy's bits at the same points.
    with np.errstate(all="ignore"):
        want = x * y - x / y + np.sqrt(np.abs(x)) + np.minimum(x, 2.0 * y)
    np.testing.assert_array_equal(bits(rg.evaluate("x * y - x / y + sqrt(abs(x)) + minimum(x, 2 * y)", g)), bits(want))
    # The expansions stay within their two ulps of the exact value: within three of NumPy's.
    with np.errstate(all="ignore"):
        for name, function in (("sin", np.sin), ("cos", np.cos), ("exp", np.exp)):
            got, want = rg.evaluate(f"{name}(x / 8)", g), function(x / 8)
            normal = np.isfinite(want) & (np.abs(want) > 1e-300)
            np.testing.assert_array_max_ulp(got[normal], want[normal], maxulp=3)


def test_the_reported_case_evaluates():
    x = np.geomspace(1, 100, 5)
    np.testing.assert_allclose(rg.evaluate("sin(x)", x=x), np.sin(x), rtol=1e-15, atol=0)


def test_the_same_bits_for_any_threads_boxes_and_chunks():
    da = pytest.importorskip("dask.array")
    whole = rg.evaluate(EXPR, GRID, threads=1)
    for threads in (2, 5, 15):
        np.testing.assert_array_equal(bits(rg.evaluate(EXPR, GRID, threads=threads)), bits(whole))
    for lo, hi in [((0, 1000), (6, 2999)), ((2, 1023), (3, 1025)), ((5, 0), (6, 3001))]:
        box = rg.evaluate_box(EXPR, GRID, lo, hi, threads=3)
        np.testing.assert_array_equal(bits(box), bits(whole[lo[0] : hi[0], lo[1] : hi[1]]))
    for chunks in [(1, 1000), (4, (1, 1022, 3, 1975)), (-1, 77)]:
        lazy = rg.to_dask(EXPR, GRID, chunks)
        assert isinstance(lazy, da.Array)
        np.testing.assert_array_equal(bits(lazy.compute(scheduler="threads")), bits(whole))


def test_reductions_are_those_of_the_evaluated_values():
    values = rg.evaluate(EXPR, GRID)
    assert rg.sum(EXPR, GRID) == math.fsum(values.ravel())
    assert rg.min(EXPR, GRID) == values.min() and rg.argmax(EXPR, GRID) == values.argmax()
    np.testing.assert_array_equal(rg.max(EXPR, GRID, axis="x"), values.max(axis=1))
    lazy = rg.sum(EXPR, GRID, axis="y", chunks=(2, 1000)).compute(scheduler="sync")
    np.testing.assert_array_equal(lazy, [math.fsum(column) for column in values.T])


def test_stores_and_labelled_arrays_keep_the_points_as_given(tmp_path):
    zarr = pytest.importorskip("zarr")
    xr = pytest.importorskip("xarray")
    pytest.importorskip("dask.array")
    rg.to_zarr(EXPR, GRID, tmp_path / "f.zarr", (3, 1000))
    group = zarr.open_group(tmp_path / "f.zarr", mode="r")
    for axis in GRID.names:
        assert bits(group[axis][...]).tobytes() == bits(GRID.coords(axis)).tobytes()
    described = group["f"].attrs["grid"]
    assert described == {"y": "points", "x": {"start": 1e-3, "stop": 1e3, "num": 3001, "scale": "log"}}
    opened = xr.open_dataarray(tmp_path / "f.zarr", engine="zarr")
    labelled = rg.to_xarray(EXPR, GRID)
    xr.testing.assert_identical(opened.load(), labelled)
    np.testing.assert_array_equal(bits(labelled.coords["x"].values), bits(GRID.coords("x")))
    # The grid comes back from the attributes and the coordinates, with the same values.
    again = rg.Grid(
        **{a: opened[a].values if d == "points" or "scale" in d else tuple(d.values()) for a, d in described.items()}
    )
    np.testing.assert_array_equal(bits(rg.evaluate(EXPR, again)), bits(rg.evaluate(EXPR, GRID)))


def test_the_command_line_takes_logarithmic_axes(tmp_path, capsys):
    out = tmp_path / "out.npy"
    assert cli.main(["1 / (1 + f**2) + y", "f=0.01:100:401:log", "y=0:1:3", "-o", str(out)]) == 0
    grid = rg.Grid(f=rg.geomspace(0.01, 100.0, 401), y=(0.0, 1.0, 3))
    np.testing.assert_array_equal(bits(np.load(out)), bits(rg.evaluate("1 / (1 + f**2) + y", grid)))
    assert cli.main(["f", "f=1e3:1:7:log", "--reduce", "max"]) == 0
    assert capsys.readouterr().out.split()[-1] == "1000.0"


@pytest.mark.parametrize(
    "axis, message",
    [
        ("x=0:1:5:log", "non-zero and of one sign"),
        ("x=-1:1:5:log", "non-zero and of one sign"),
        ("x=1:2:5:lin", "only ':log' may follow"),
        ("x=1:2:5:log:log", "write NAME=START:STOP:NUM"),
        ("x=2:2:3:log", "one point repeated"),
    ],
)
def test_bad_logarithmic_axes_on_the_command_line_are_one_line(capsys, axis, message):
    assert cli.main(["x", axis]) == cli.EXIT_ERROR
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err and repr(axis) in err


def test_a_logarithmic_axis_is_drawn_on_a_log_scale(tmp_path):
    pytest.importorskip("matplotlib")
    from matplotlib.collections import QuadMesh

    line = rg.plot("1 / f", rg.Grid(f=rg.geomspace(1.0, 1e4, 200)), tmp_path / "line.png")
    assert line.axes[0].get_xscale() == "log"
    np.testing.assert_array_equal(line.axes[0].lines[0].get_xdata(), np.geomspace(1.0, 1e4, 200))
    grid = rg.Grid(f=rg.geomspace(1.0, 1e4, 50), y=IRREGULAR[:40])
    ax = rg.plot("f * y", grid, tmp_path / "image.png").axes[0]
    assert (ax.get_xscale(), ax.get_yscale()) == ("log", "linear")
    (mesh,) = [c for c in ax.collections if isinstance(c, QuadMesh)]
    np.testing.assert_array_equal(mesh.get_array().reshape(40, 50).T, rg.evaluate("f * y", grid))
    # Cells meet halfway between the points, in the logarithm on the logarithmic axis.
    across, up = mesh.get_coordinates()[0, :, 0], mesh.get_coordinates()[:, 0, 1]
    f, y = grid.coords("f"), grid.coords("y")
    np.testing.assert_allclose(across[1:-1], np.sqrt(f[:-1] * f[1:]), rtol=1e-12)
    np.testing.assert_allclose(up[1:-1], (y[:-1] + y[1:]) / 2, rtol=1e-12)
    # Negative points on a mirrored log scale; slices along a logarithmic first axis are plain images.
    falling = rg.geomspace(-1.0, -1e3, 30)
    assert rg.plot("f", rg.Grid(y=(0, 1, 4), f=falling), tmp_path / "f.png").axes[0].get_yscale() == "symlog"
    slices = rg.plot(
        "f * y", rg.Grid(f=falling, y=(0, 1, 4), z=(0, 1, 5)), tmp_path / "s.png", slices={"f": [-1, -1e3]}
    )
    assert {(ax.get_xscale(), ax.get_yscale()) for ax in slices.axes[:-1]} == {("linear", "linear")}
    # Cut across another axis, a slice shows the logarithmic axis on its scale.
    across = rg.plot("f * y", rg.Grid(f=falling, y=(0, 1, 4), z=(0, 1, 5)), tmp_path / "t.png", slices={"y": 0.6})
    assert (across.axes[0].get_xscale(), across.axes[0].get_title()) == ("symlog", "y = 0.6667")
    assert all(ax.images for ax in slices.axes[:-1])


def test_long_uneven_axes_are_drawn_from_some_of_their_points(tmp_path):
    pytest.importorskip("matplotlib")
    figure = rg.plot("x", rg.Grid(x=IRREGULAR, y=rg.geomspace(1.0, 2.0, 5000)), tmp_path / "f.png")
    (mesh,) = figure.axes[0].collections
    values = mesh.get_array().reshape(2000, 2000)
    assert np.all(np.diff(values[0]) > 0) and set(values[0].tolist()) <= set(IRREGULAR.tolist())
    assert (values[0, 0], values[0, -1]) == (IRREGULAR[0], IRREGULAR[-1])


def test_the_node_tree_refuses_uneven_axes():
    with pytest.raises(ValueError, match=r"to_ravelin: the node tree walks evenly spaced axes.*axis 'x' is not evenly"):
        rg.to_ravelin("x * y", rg.Grid(x=rg.geomspace(1.0, 10.0, 4), y=(0.0, 1.0, 3)))
    tree = rg.to_ravelin("x", rg.Grid(x=np.array([0.0, 0.5, 1.0])))
    assert tree.creval() == [0.0, 0.5, 1.0]
