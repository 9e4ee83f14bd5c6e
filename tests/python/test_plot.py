"""plot: rendered pictures read back as pixels (orientation, variation), labels, slices, thinning of large
grids, headless output, refused grids."""

import io
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import ravelin_grid as rg

pytest.importorskip("matplotlib")
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.image import imread  # noqa: E402

GRID_2D = rg.Grid(x=(-1.0, 3.0, 60), y=(10.0, 20.0, 40))


def luminance(png):
    return png[..., :3] @ np.array([0.2126, 0.7152, 0.0722])


def pixels_inside(figure, ax, png, inset=4):
    """The pixels of the PNG inside ax's frame (rows from the top of the picture)."""
    box = ax.get_window_extent()
    height = png.shape[0]
    top, bottom = int(np.ceil(height - box.y1)) + inset, int(height - box.y0) - inset
    left, right = int(np.ceil(box.x0)) + inset, int(box.x1) - inset
    return png[top:bottom, left:right]


@pytest.mark.parametrize("axis", ["x", "y"])
def test_colour_increases_along_the_axis_of_the_formula(tmp_path, axis):
    path = tmp_path / "f.png"
    figure = rg.plot(axis, GRID_2D, path)
    png = imread(path)
    assert png.std() > 0.05
    # The default colour map grows lighter as values grow.
    light = luminance(pixels_inside(figure, figure.axes[0], png))
    # x runs to the right; y runs up the picture, so down the rows of the PNG.
    along, across = (
        (light.mean(axis=0), light.mean(axis=1)) if axis == "x" else (light.mean(axis=1)[::-1], light.mean(axis=0))
    )
    assert np.all(np.diff(along) >= -1e-6) and along[-1] - along[0] > 0.5
    assert np.ptp(across) < 1e-6


def test_image_labels_title_colour_bar_and_extent(tmp_path):
    figure = rg.plot("sin(x) * y", GRID_2D, tmp_path / "f.png")
    assert isinstance(figure, Figure)
    ax, bar = figure.axes
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("x", "y")
    assert rg.parse(ax.get_title()) == rg.parse("sin(x) * y")
    assert bar.get_label() == "<colorbar>" and bar.get_ylabel() == "sin(x) * y"
    dx, dy = GRID_2D.step("x"), GRID_2D.step("y")
    assert ax.images[0].get_extent() == pytest.approx((-1.0 - dx / 2, 3.0 + dx / 2, 10.0 - dy / 2, 20.0 + dy / 2))
    np.testing.assert_array_equal(ax.images[0].get_array().T, rg.evaluate("sin(x) * y", GRID_2D))


def test_one_axis_is_a_line_of_the_values(tmp_path):
    grid = rg.Grid(t=(0.0, 6.0, 200))
    figure = rg.plot("exp(-t) * sin(4 * t)", grid, tmp_path / "line.png")
    (ax,) = figure.axes
    (line,) = ax.lines
    np.testing.assert_array_equal(line.get_xdata(), grid.coords("t"))
    np.testing.assert_array_equal(line.get_ydata(), rg.evaluate("exp(-t) * sin(4 * t)", grid))
    assert ax.get_xlabel() == "t"
    assert imread(tmp_path / "line.png").std() > 0.01


def test_three_axes_are_a_row_of_slices_on_one_colour_scale(tmp_path):
    grid = rg.Grid(t=(0.0, 3.0, 7), x=(0.0, 1.0, 30), y=(0.0, 1.0, 20))
    figure = rg.plot("t * x + y", grid, tmp_path / "slices.png", slices={"t": [0.0, 1.0, 2.1, 3.0]})
    images = [ax for ax in figure.axes if ax.images and ax.get_label() != "<colorbar>"]
    assert [ax.get_title() for ax in images] == ["t = 0", "t = 1", "t = 2", "t = 3"]
    assert len({ax.images[0].get_clim() for ax in images}) == 1
    values = rg.evaluate("t * x + y", grid)
    for ax, index in zip(images, [0, 2, 4, 6]):
        np.testing.assert_array_equal(ax.images[0].get_array().T, values[index])
    assert imread(tmp_path / "slices.png").std() > 0.05


PEAK = "exp(-20 * ((t - 1.5)**2 + (x - 0.3)**2 + (y - 0.6)**2))"
GRID_3D = rg.Grid(t=(0.0, 3.0, 7), x=(0.0, 1.0, 11), y=(0.0, 1.0, 11))


@pytest.mark.parametrize(
    "formula, titles",
    [
        (PEAK, ["t = 1.5", "x = 0.3", "y = 0.6"]),
        (f"-{PEAK}", ["t = 1.5", "x = 0.3", "y = 0.6"]),
        ("1", ["t = 0", "x = 0", "y = 0"]),
    ],
    ids=["peak", "trough", "flat"],
)
def test_three_axes_are_cut_through_the_extremum_by_default(tmp_path, formula, titles):
    figure = rg.plot(formula, GRID_3D, tmp_path / "slices.png")
    images = [ax for ax in figure.axes if ax.images]
    assert [ax.get_title() for ax in images] == titles
    assert [(ax.get_xlabel(), ax.get_ylabel()) for ax in images] == [("x", "y"), ("t", "y"), ("t", "x")]
    values = rg.evaluate(formula, GRID_3D)
    i, j, k = np.unravel_index(np.abs(values).argmax(), values.shape)
    for ax, plane in zip(images, [values[i], values[:, j], values[:, :, k]]):
        np.testing.assert_array_equal(ax.images[0].get_array().T, plane)


def test_slices_cut_at_the_points_nearest_the_coordinates_asked(tmp_path):
    figure = rg.plot(PEAK, GRID_3D, tmp_path / "slices.png", slices={"y": 0.27, "t": [0.0, 2.9]})
    images = [ax for ax in figure.axes if ax.images]
    assert [ax.get_title() for ax in images] == ["y = 0.3", "t = 0", "t = 3"]
    values = rg.evaluate(PEAK, GRID_3D)
    for ax, plane in zip(images, [values[:, :, 3], values[0], values[6]]):
        np.testing.assert_array_equal(ax.images[0].get_array().T, plane)


@pytest.mark.parametrize(
    "grid, slices, error, message",
    [
        (GRID_2D, {"x": 0.0}, ValueError, "slices cut grids of 3 axes"),
        (GRID_3D, {"z": 0.0}, ValueError, "'z'"),
        (GRID_3D, {"t": 3.5}, ValueError, "t=3.5 is outside the axis, from 0.0 to 3.0"),
        (GRID_3D, {"t": "1"}, TypeError, "must be finite numbers"),
        (GRID_3D, {"t": [math.nan]}, TypeError, "must be finite numbers"),
        (GRID_3D, {}, TypeError, "slices must map axis names"),
    ],
)
def test_refused_slices(grid, slices, error, message):
    with pytest.raises(error, match=message):
        rg.plot("x", grid, slices=slices)


def test_a_long_title_is_wrapped_with_the_parameters_values_and_the_colour_bar_labelled(tmp_path):
    formula = " + ".join(f"a * sin({n} * x) * exp(-b * y)" for n in range(1, 5))
    params = {"a": 2.0, "b": 0.5}
    figure = rg.plot(formula, GRID_2D, tmp_path / "f.png", params=params)
    ax, bar = figure.axes
    lines = ax.get_title().split("\n")
    assert len(lines) > 2 and max(map(len, lines)) <= 60 and lines[-1] == "a=2, b=0.5"
    assert rg.parse(" ".join(lines[:-1]), params=params) == rg.parse(formula, params=params)
    assert bar.get_ylabel() == repr(rg.parse(formula, params=params))[:37] + "..."
    figure = rg.plot(formula, GRID_2D, tmp_path / "g.png", params=params, label="field (V)")
    assert figure.axes[1].get_ylabel() == "field (V)"
    figure = rg.plot(formula, GRID_3D, tmp_path / "h.png", params=params, label="field (V)")
    assert figure.get_suptitle().endswith("\na=2, b=0.5") and figure.axes[-1].get_ylabel() == "field (V)"
    figure = rg.plot("a * x", rg.Grid(x=(0.0, 1.0, 5)), tmp_path / "i.png", params=params, label="field (V)")
    assert (figure.axes[0].get_title(), figure.axes[0].get_ylabel()) == ("a * x\na=2", "field (V)")


def test_drawing_on_given_axes_returns_them():
    figure = Figure()
    ax = figure.add_subplot()
    assert rg.plot("x * y", GRID_2D, ax=ax) is ax
    assert ax.images and ax.get_xlabel() == "x"


def test_without_path_or_axes_the_figure_is_pyplot_s_own():
    pyplot = pytest.importorskip("matplotlib.pyplot")
    figure = rg.plot("x * y", GRID_2D)
    try:
        assert figure.number in pyplot.get_fignums()
        assert figure.axes[0].images
    finally:
        pyplot.close(figure)


def test_pictures_never_involve_pyplot(tmp_path):
    script = (
        "import sys\n"
        "from matplotlib.figure import Figure\n"
        "import ravelin_grid as rg\n"
        "grid = rg.Grid(x=(0.0, 1.0, 20), y=(0.0, 1.0, 10))\n"
        f"rg.plot('x * y', grid, {str(tmp_path / 'a.png')!r})\n"
        "rg.plot('x * y', grid, ax=Figure().add_subplot())\n"
        "print('matplotlib.pyplot' in sys.modules)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"
    assert (tmp_path / "a.png").stat().st_size > 0


def test_a_grid_far_larger_than_memory_is_drawn_from_fewer_points_over_its_range(tmp_path):
    grid = rg.Grid(x=(0.0, 1.0, 100_001), y=(0.0, 2.0, 100_001))  # 80 GB of values
    figure = rg.plot("x * y", grid, tmp_path / "big.png")
    image = figure.axes[0].images[0].get_array()
    assert max(image.shape) <= 2_000
    assert image[-1, -1] == pytest.approx(2.0) and image[0, 0] == 0.0


@pytest.mark.parametrize(
    ("name", "magic"),
    [("....png", b"\x89PNG"), ("a#b?c\nd.png", b"\x89PNG"), ("n" * 250 + ".pdf", b"%PDF"), (".x.svg", b"<?xml")],
)
def test_a_picture_lands_at_its_path_in_the_format_of_its_suffix(tmp_path, name, magic):
    rg.plot("x * y", GRID_2D, tmp_path / name)
    assert os.listdir(tmp_path) == [name]
    assert (tmp_path / name).read_bytes()[: len(magic)] == magic


def test_a_path_that_is_no_file_name_is_refused_before_drawing(tmp_path):
    with pytest.raises(TypeError, match="path must be a file name .a str or a pathlib.Path. or a file object, got int"):
        rg.plot("x * y", GRID_2D, 3)
    buffer = io.BytesIO()
    rg.plot("x * y", GRID_2D, buffer)
    assert buffer.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"


def test_infinite_and_nan_values_are_left_blank(tmp_path):
    grid = rg.Grid(x=(0.0, 1.0, 30), y=(-1.0, 1.0, 20))
    figure = rg.plot("log(x) + sqrt(y)", grid, tmp_path / "holes.png")
    hidden = figure.axes[0].images[0].get_array().mask.T  # as the grid: x first
    assert hidden[0].all() and hidden[:, :10].all() and not hidden[1:, 10:].any()


@pytest.mark.parametrize(
    ("grid", "ax", "message"),
    [
        (rg.Grid(), None, "1, 2 or 3 axes"),
        (rg.Grid(a=(0.0, 1.0, 2), b=(0.0, 1.0, 2), c=(0.0, 1.0, 2), d=(0.0, 1.0, 2)), None, "1, 2 or 3 axes"),
        (rg.Grid(a=(0.0, 1.0, 2), b=(0.0, 1.0, 2), c=(0.0, 1.0, 2)), "given", "without ax"),
    ],
)
def test_refused_grids(grid, ax, message):
    with pytest.raises(ValueError, match=message):
        rg.plot("1", grid, ax=Figure().add_subplot() if ax else None)


def test_missing_matplotlib_names_the_extra(monkeypatch, tmp_path):
    for module in [name for name in sys.modules if name == "matplotlib" or name.startswith("matplotlib.")]:
        monkeypatch.setitem(sys.modules, module, None)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match=r"pip install 'ravelin-grid\[plot\]'"):
        rg.plot("x", GRID_2D, tmp_path / "f.png")


RNG = np.random.default_rng(7)


def drawn_points(grid, name, edges):
    """The indices of the grid's points along `name` that cells with these edges are drawn around (halfway
    between neighbours, in the logarithm for a logarithmic axis), found again from the edges."""
    logarithmic = isinstance(grid.spec(name), rg.Geomspace)
    place = np.log(edges) if logarithmic else np.asarray(edges, dtype=float)
    centres = [0.5 * (place[0] + place[1])]
    for edge in place[1:-1]:
        centres.append(2.0 * edge - centres[-1])
    centres = np.exp(centres) if logarithmic else np.array(centres)
    points = grid.coords(name)
    index = np.abs(points[None, :] - centres[:, None]).argmin(axis=1)
    np.testing.assert_allclose(points[index], centres, rtol=1e-9, atol=1e-9)
    return index


@pytest.mark.parametrize(
    ("grid", "shapes"),
    [
        # One long logarithmic axis with a profile along it (and an array of one value).
        (rg.Grid(x=rg.geomspace(1.0, 1e3, 250_001)), {"a": (250_001,), "b": ()}),
        # A column along a long even axis, beside a logarithmic one drawn whole.
        (rg.Grid(x=(0.0, 1.0, 3001), y=rg.geomspace(0.1, 2.0, 700)), {"a": (3001, 1), "b": (1,)}),
        # A slab that varies along two long axes, one of them logarithmic.
        (rg.Grid(x=(0.0, 1.0, 2600), y=rg.geomspace(0.1, 2.0, 2500)), {"a": (2600, 2500), "b": (2500,)}),
    ],
    ids=["line-profile", "column", "slab"],
)
def test_arrays_are_drawn_at_the_grid_s_own_points(tmp_path, grid, shapes):
    arrays = {name: RNG.standard_normal(shape) for name, shape in shapes.items()}
    text = "a * x - b" if grid.ndim == 1 else "a * y + b * x"
    figure = rg.plot(text, grid, tmp_path / "f.png", arrays=arrays)
    ax = figure.axes[0]
    values = rg.evaluate(text, grid, arrays=arrays)
    if grid.ndim == 1:
        (line,) = ax.lines
        index = np.searchsorted(grid.coords("x"), line.get_xdata())
        assert line.get_xdata().tobytes() == grid.coords("x")[index].tobytes()
        assert index[0] == 0 and index[-1] == grid.size - 1 and len(index) <= 100_000
        assert line.get_ydata().tobytes() == values[index].tobytes()
        assert ax.get_xscale() == "log"
        return
    (mesh,) = ax.collections
    corners = mesh.get_coordinates()
    x = drawn_points(grid, "x", corners[0, :, 0])
    y = drawn_points(grid, "y", corners[:, 0, 1])
    assert len(x) <= 2000 and len(set(x)) == len(x) and (x[0], x[-1]) == (0, grid.shape[0] - 1)
    np.testing.assert_array_equal(mesh.get_array().T, values[np.ix_(x, y)])
    assert (ax.get_xscale(), ax.get_yscale()) == ("linear", "log")


def test_three_axes_of_arrays_are_cut_through_their_extremum(tmp_path):
    grid = rg.Grid(t=(0.0, 3.0, 20), x=(0.0, 1.0, 30), y=rg.geomspace(1.0, 5.0, 25))
    spike = np.zeros(grid.shape)
    spike[4, 7, 11] = -9.0
    profile = RNG.standard_normal(25)
    figure = rg.plot("s + p * x", grid, tmp_path / "slices.png", arrays={"s": spike, "p": profile})
    planes = [ax for ax in figure.axes if ax.get_label() != "<colorbar>"]
    points = [grid.coords(name)[i] for name, i in zip(grid.names, (4, 7, 11))]
    assert [ax.get_title() for ax in planes] == [f"{n} = {p:.4g}" for n, p in zip(grid.names, points)]
    values = rg.evaluate("s + p * x", grid, arrays={"s": spike, "p": profile})
    for ax, plane in zip(planes, [values[4], values[:, 7], values[:, :, 11]]):
        # An image where both axes are even, cells around the points where one is logarithmic.
        (drawn,) = ax.images or ax.collections
        np.testing.assert_array_equal(drawn.get_array().T, plane)


@pytest.mark.parametrize(
    ("expr", "arrays", "error", "message"),
    [
        # Checked against the whole grid, not the points drawn.
        ("a * x", {"a": np.ones(2000)}, ValueError, r"has shape \(2000,\), which does not broadcast against the grid"),
        (rg.Array("a") * rg.Array("c"), {"a": np.ones(3001)}, ValueError, "reads the array 'c'"),
        ("x", {"x": np.ones(3001)}, ValueError, "both an axis of the grid and an array"),
        ("a * x", {"a": np.ones(3001, dtype=complex)}, TypeError, "the array 'a' is complex"),
        ("a * x", [np.ones(3001)], TypeError, "arrays must be a mapping"),
    ],
)
def test_refused_arrays(tmp_path, expr, arrays, error, message):
    with pytest.raises(error, match=message):
        rg.plot(expr, rg.Grid(x=(0.0, 1.0, 3001)), tmp_path / "f.png", arrays=arrays)
    assert not (tmp_path / "f.png").exists()
