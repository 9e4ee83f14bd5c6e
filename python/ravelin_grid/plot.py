"""Pictures of an expression on a grid: a line for one axis, an image for two, a row of slices for three."""

from __future__ import annotations

import math
import os
import textwrap
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._optional import require
from .complexvalues import is_complex
from .evaluate import evaluate
from .expr import COMPLEX_FUNCTIONS, Expr, Unary, absolute, equal, is_condition, where
from .grid import AxisSpec, Geomspace, Grid, checked_grid, geomspace
from .inputs import check_params, expression_and_params
from .lower import check_axes
from .staging import output_suffix

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.collections import QuadMesh
    from matplotlib.colorbar import Colorbar
    from matplotlib.figure import Figure
    from matplotlib.image import AxesImage

# A picture shows at most this many points along an axis; a longer axis is drawn from this many points
# over its range: a screen has no more pixels than that, and a picture of a grid larger than memory stays
# cheap.
MAX_LINE_POINTS = 100_000
MAX_IMAGE_POINTS = 2_000
# The title is the formula (cut after this many characters) wrapped to lines of this many, then the
# parameters' values; a colour bar's label is the formula cut shorter.
_TITLE_LENGTH = 400
_TITLE_WIDTH = 60
_LABEL_LENGTH = 40
# The real values a complex expression is drawn as.
_PARTS = ("abs",) + COMPLEX_FUNCTIONS


def plot(
    expr: object,
    grid: Grid,
    path: str | os.PathLike[str] | None = None,
    ax: Axes | None = None,
    *,
    params: Mapping[str, complex] | None = None,
    label: str | None = None,
    slices: Mapping[str, float | Sequence[float]] | None = None,
    part: str | None = None,
) -> Figure | Axes:
    """Draw `expr` on `grid` and return the figure, or `ax` when it is given.

    One axis is drawn as a line, two as an image (the first axis horizontal, the second vertical, their
    coordinates on the picture's axes) with a colour bar, three as a row of images of plane slices on one
    colour scale. The title is the formula, wrapped, with the parameters' values; `label` names the
    values on the colour bar (or a line's vertical axis), the formula by default. A grid of three axes
    is cut through the point of the largest magnitude, one slice across each axis, unless `slices` maps
    axis names to the coordinates to cut at (a number or a sequence of them, each cut at the nearest
    point): `slices={"z": 0.3}`. A logarithmic axis (rg.geomspace) is drawn on a log scale,
    and an image over an unevenly spaced axis as cells around its points; a condition is drawn as 1 and 0.
    With `path` the figure is written to that file, in the format its suffix names. Without `ax`, a figure
    is made: a plain one, drawn without any display, when `path` is given, else one of pyplot's, which
    shows where pyplot shows figures. `params` gives the parameters' values, as to evaluate.

    Complex values are drawn as one real part of them, `part`: "abs" (the magnitude, the default), "angle"
    (the phase), "real" or "imag"; draw two of them side by side on the axes of one figure with `ax`.
    """
    checked_grid(grid)
    if part is not None and part not in _PARTS:
        raise ValueError(f"part must be one of {', '.join(map(repr, _PARTS))}, got {part!r}")
    require("matplotlib", "plot")
    expression, values = expression_and_params(expr, grid, params)
    if part is not None or is_complex(expression):
        expression = Unary(part or "abs", expression)
    check_axes(expression, grid)
    check_params(expression, values)
    if grid.ndim not in (1, 2, 3):
        raise ValueError(f"plot draws grids of 1, 2 or 3 axes; this grid has {grid.ndim}")
    if ax is not None and grid.ndim == 3:
        raise ValueError("a grid of 3 axes is drawn as a row of slices on a figure of its own: call plot without ax")
    if slices is not None and grid.ndim != 3:
        raise ValueError(f"slices cut grids of 3 axes; this grid has {grid.ndim}")
    if label is not None and not isinstance(label, str):
        raise TypeError(f"label must be a str, got {type(label).__name__}")
    if path is not None and not isinstance(path, (str, bytes, os.PathLike)) and not hasattr(path, "write"):
        raise TypeError(
            f"path must be a file name (a str or a pathlib.Path) or a file object, got {type(path).__name__}"
        )
    cuts = _cuts(expression, grid, values, slices) if grid.ndim == 3 else []
    # A row of slices needs a wide figure.
    size = None if grid.ndim < 3 else (2.8 * len(cuts) + 1.6, 3.6)
    if ax is not None:
        figure = ax.get_figure(root=True)
        if figure is None:
            raise ValueError("ax belongs to no figure")
    elif path is not None:
        from matplotlib.figure import Figure

        figure = Figure(figsize=size, layout="constrained")
    else:
        import matplotlib.pyplot as pyplot

        figure = pyplot.figure(figsize=size, layout="constrained")

    title = _title(expression, values)
    if grid.ndim == 1:
        target = ax if ax is not None else figure.add_subplot()
        _draw_line(expression, grid, values, target)
        target.set_ylabel(label if label is not None else "value")
        target.set_title(title)
    elif grid.ndim == 2:
        target = ax if ax is not None else figure.add_subplot()
        bar = _draw_image(expression, grid, values, figure, target)
        target.set_title(title)
        bar.set_label(label if label is not None else _label(expression))
    else:
        bar = _draw_slices(expression, grid, values, figure, cuts)
        figure.suptitle(title)
        bar.set_label(label if label is not None else _label(expression))
    if path is not None:
        figure.savefig(path, format=_format_of(path))
    return ax if ax is not None else figure


def _format_of(path: object) -> str | None:
    """The format that the suffix of the file name `path` names; None for a name without one, or a file
    object, which matplotlib sees to. Its own reading misses the suffix of a name that starts with dots
    ('....png') and would write the figure to '....png.png'."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        return None
    return output_suffix(os.fsdecode(os.fspath(path)))[1:] or None


def _title(expression: Expr, params: Mapping[str, float] | None) -> str:
    """The formula wrapped to lines that fit a picture's width, and the values of its parameters."""
    # repr is the formula, or a short placeholder for a tree too large to print.
    lines = textwrap.wrap(_cut(repr(expression), _TITLE_LENGTH), _TITLE_WIDTH)
    used = sorted(expression.params)
    if used and params is not None:
        lines.append(", ".join(f"{name}={params[name]:.6g}" for name in used))
    return "\n".join(lines)


def _label(expression: Expr) -> str:
    return _cut(repr(expression), _LABEL_LENGTH)


def _cut(text: str, length: int) -> str:
    return text if len(text) <= length else text[: length - 3] + "..."


def _cuts(
    expression: Expr,
    grid: Grid,
    params: dict[str, float] | None,
    slices: Mapping[str, float | Sequence[float]] | None,
) -> list[tuple[int, int]]:
    """The slices to draw of a grid of 3 axes, as (dimension, index): those `slices` asks for, at the
    points nearest the coordinates given, or by default one across each axis through the point of the
    largest magnitude (NaNs aside), found without the array of values."""
    if slices is None:
        from .reduce import argmax

        if is_condition(expression):
            magnitude = where(expression, 1.0, 0.0)
        else:
            # A NaN would be argmax's answer; it counts as the smallest magnitude instead.
            magnitude = where(equal(expression, expression), absolute(expression), -1.0)
        point = np.unravel_index(argmax(magnitude, grid, params=params), grid.shape)
        return [(dimension, int(index)) for dimension, index in enumerate(point)]
    if not isinstance(slices, Mapping) or not slices:
        raise TypeError("slices must map axis names to coordinates, e.g. slices={'z': 0.3}")
    cuts = []
    for name, wanted in slices.items():
        dimension = grid.index(name)
        points = grid.coords(name)
        for value in [wanted] if isinstance(wanted, (int, float)) else wanted:
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                raise TypeError(f"slices: the coordinates of {name!r} must be finite numbers, got {value!r}")
            first, last = float(points[0]), float(points[-1])
            if not min(first, last) <= value <= max(first, last):
                raise ValueError(f"slices: {name}={value!r} is outside the axis, from {first!r} to {last!r}")
            cuts.append((dimension, int(np.argmin(np.abs(points - value)))))
    return cuts


def _thinned(grid: Grid, limit: int, keep_first: bool = False) -> Grid:
    """`grid` with each axis longer than `limit` replaced by `limit` points over its range: evenly spaced,
    a constant factor apart for a logarithmic axis, or every so many of an uneven axis's own points."""
    kept = [n <= limit or (keep_first and dimension == 0) for dimension, n in enumerate(grid.shape)]
    if all(kept):
        return grid
    axes: dict[str, AxisSpec] = {}
    for name, n, keep in zip(grid.names, grid.shape, kept):
        if keep:
            axes[name] = grid.spec(name)
            continue
        points = grid.coords(name)
        if _logarithmic(grid, name):
            axes[name] = geomspace(float(points[0]), float(points[-1]), limit)
        elif grid._evenly_spaced(name):
            axes[name] = (float(points[0]), float(points[-1]), limit)
        else:
            axes[name] = points[np.linspace(0, n - 1, limit).round().astype(np.int64)]
    return Grid(**axes)


def _extent(points: npt.NDArray[np.float64]) -> tuple[float, float]:
    """The edges of a row of pixels centred on `points`."""
    half = 0.5 if len(points) == 1 else 0.5 * float(points[-1] - points[0]) / (len(points) - 1)
    return float(points[0]) - half, float(points[-1]) + half


def _logarithmic(grid: Grid, name: str) -> bool:
    return isinstance(grid.spec(name), Geomspace)


def _edges(grid: Grid, name: str) -> npt.NDArray[np.float64]:
    """The edges of cells centred on the points of axis `name`: halfway between neighbours, and as far
    beyond the ends as the next edge in; for a logarithmic axis, halfway in the logarithm of the points."""
    points = grid.coords(name)
    logarithmic = _logarithmic(grid, name)
    place = np.log(np.abs(points)) if logarithmic else points
    if len(place) == 1:
        edges = np.array([place[0] - 0.5, place[0] + 0.5])
    else:
        middles = 0.5 * (place[1:] + place[:-1])
        edges = np.concatenate(([2.0 * place[0] - middles[0]], middles, [2.0 * place[-1] - middles[-1]]))
    return np.sign(points[0]) * np.exp(edges) if logarithmic else edges


def _set_scales(ax: Axes, grid: Grid, across: str, up: str | None = None) -> None:
    """Logarithmic axes drawn on a log scale (mirrored for negative points)."""
    for name, set_scale in ((across, ax.set_xscale), (up, ax.set_yscale)):
        if name is None or not _logarithmic(grid, name):
            continue
        points = grid.coords(name)
        if points[0] > 0:
            set_scale("log")
        else:
            set_scale("symlog", linthresh=float(np.abs(points).min()))


def _values(expression: Expr, grid: Grid, params: dict[str, float] | None) -> np.ma.MaskedArray[Any, Any]:
    # A condition is drawn as 1.0 and 0.0.
    return np.ma.masked_invalid(evaluate(expression, grid, params=params, dtype=np.float64))


def _draw_field(
    ax: Axes,
    grid: Grid,
    values: np.ma.MaskedArray[Any, Any],
    vmin: float | None = None,
    vmax: float | None = None,
) -> AxesImage | QuadMesh:
    """The values over the last two axes of `grid`, the first of them horizontal: as an image of equal
    pixels where both are evenly spaced, else as cells around the points."""
    across, up = grid.names[-2:]
    shown: AxesImage | QuadMesh
    # Rows of an image run up the picture, so the first axis (rows of the array) becomes horizontal.
    if all(grid._evenly_spaced(name) and not _logarithmic(grid, name) for name in (across, up)):
        extent = (*_extent(grid.coords(across)), *_extent(grid.coords(up)))
        shown = ax.imshow(
            values.T, origin="lower", extent=extent, aspect="auto", interpolation="nearest", vmin=vmin, vmax=vmax
        )
    else:
        shown = ax.pcolormesh(_edges(grid, across), _edges(grid, up), values.T, shading="flat", vmin=vmin, vmax=vmax)
    _set_scales(ax, grid, across, up)
    return shown


def _draw_line(expression: Expr, grid: Grid, params: dict[str, float] | None, ax: Axes) -> None:
    shown = _thinned(grid, MAX_LINE_POINTS)
    (name,) = shown.names
    ax.plot(shown.coords(name), _values(expression, shown, params))
    _set_scales(ax, shown, name)
    ax.set_xlabel(name)


def _draw_image(expression: Expr, grid: Grid, params: dict[str, float] | None, figure: Figure, ax: Axes) -> Colorbar:
    shown = _thinned(grid, MAX_IMAGE_POINTS)
    across, up = shown.names
    image = _draw_field(ax, shown, _values(expression, shown, params))
    ax.set_xlabel(across)
    ax.set_ylabel(up)
    return figure.colorbar(image, ax=ax)


def _draw_slices(
    expression: Expr, grid: Grid, params: dict[str, float] | None, figure: Figure, cuts: list[tuple[int, int]]
) -> Colorbar:
    planes: list[tuple[Grid, str, float, np.ma.MaskedArray[Any, Any]]] = []
    for dimension, index in cuts:
        name = grid.names[dimension]
        point = float(grid.coords(name)[index])
        # The plane through the point: the grid of the other two axes (thinned), evaluated with one point
        # along the axis cut.
        plane = _thinned(Grid(**{n: grid.spec(n) for n in grid.names if n != name}), MAX_IMAGE_POINTS)
        through = Grid(**{n: (point, point, 1) if n == name else plane.spec(n) for n in grid.names})
        values = _values(expression, through, params)
        planes.append((plane, name, point, values.reshape(plane.shape)))
    finite = [shown.compressed() for *_, shown in planes if shown.count()]
    low = min((float(s.min()) for s in finite), default=0.0)
    high = max((float(s.max()) for s in finite), default=1.0)
    axes = figure.subplots(1, len(cuts), squeeze=False)[0]
    images = []
    for ax, (plane, name, point, shown) in zip(axes, planes):
        across, up = plane.names
        images.append(_draw_field(ax, plane, shown, vmin=low, vmax=high))
        ax.set_title(f"{name} = {point:.4g}")
        ax.set_xlabel(across)
        ax.set_ylabel(up)
    # One colour scale for every slice, so one bar serves the row.
    return figure.colorbar(images[-1], ax=list(axes))
