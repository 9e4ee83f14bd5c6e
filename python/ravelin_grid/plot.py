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
from .evaluate import evaluate
from .expr import Expr, absolute, equal, where
from .grid import Grid, checked_grid
from .inputs import check_params, expression_of, params_of
from .lower import check_axes
from .staging import output_suffix
from .threads import get_num_threads

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.colorbar import Colorbar
    from matplotlib.figure import Figure

# A picture shows at most this many points along an axis; a longer axis is drawn from this many evenly
# spaced points over its range: a screen has no more pixels than that, and a picture of a grid larger
# than memory stays cheap.
MAX_LINE_POINTS = 100_000
MAX_IMAGE_POINTS = 2_000
# The title is the formula (cut after this many characters) wrapped to lines of this many, then the
# parameters' values; a colour bar's label is the formula cut shorter.
_TITLE_LENGTH = 400
_TITLE_WIDTH = 60
_LABEL_LENGTH = 40


def plot(
    expr: object,
    grid: Grid,
    path: str | os.PathLike[str] | None = None,
    ax: Axes | None = None,
    *,
    params: Mapping[str, float] | None = None,
    label: str | None = None,
    slices: Mapping[str, float | Sequence[float]] | None = None,
) -> Figure | Axes:
    """Draw `expr` on `grid` and return the figure, or `ax` when it is given.

    One axis is drawn as a line, two as an image (the first axis horizontal, the second vertical, their
    coordinates on the picture's axes) with a colour bar, three as a row of images of plane slices on one
    colour scale. The title is the formula, wrapped, with the parameters' values; `label` names the
    values on the colour bar (or a line's vertical axis), the formula by default. A grid of three axes
    is cut through the point of the largest magnitude, one slice across each axis, unless `slices` maps
    axis names to the coordinates to cut at (a number or a sequence of them, each cut at the nearest
    point): `slices={"z": 0.3}`. With `path` the figure is written to that file, in the format its suffix
    names. Without `ax`, a figure is made: a plain one, drawn without any display, when `path` is given,
    else one of pyplot's, which shows where pyplot shows figures. `params` gives the parameters' values,
    as to evaluate.
    """
    checked_grid(grid)
    require("matplotlib", "plot")
    values = params_of(params, grid)
    expression = expression_of(expr, grid, values)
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
    """`grid` with each axis longer than `limit` replaced by `limit` evenly spaced points over its range."""
    axes: dict[str, tuple[float, float, int]] = {}
    for dimension, (name, n) in enumerate(zip(grid.names, grid.shape)):
        if n <= limit or (keep_first and dimension == 0):
            continue
        points = grid.coords(name)
        axes[name] = (float(points[0]), float(points[-1]), limit)
    if not axes:
        return grid
    return Grid(**{name: axes.get(name, _as_given(grid, name)) for name in grid.names})


def _as_given(grid: Grid, name: str) -> tuple[float, float, int] | npt.NDArray[np.float64]:
    """An axis of `grid` as it was given, to build a grid with the same points on it."""
    points = grid.coords(name)
    if len(points) > 1 and np.array_equal(points, np.linspace(points[0], points[-1], len(points))):
        return (float(points[0]), float(points[-1]), len(points))
    return points


def _extent(points: npt.NDArray[np.float64]) -> tuple[float, float]:
    """The edges of a row of pixels centred on `points`."""
    half = 0.5 if len(points) == 1 else 0.5 * float(points[-1] - points[0]) / (len(points) - 1)
    return float(points[0]) - half, float(points[-1]) + half


def _draw_line(expression: Expr, grid: Grid, params: dict[str, float] | None, ax: Axes) -> None:
    shown = _thinned(grid, MAX_LINE_POINTS)
    (name,) = shown.names
    values = np.ma.masked_invalid(evaluate(expression, shown, params=params))
    ax.plot(shown.coords(name), values)
    ax.set_xlabel(name)


def _draw_image(expression: Expr, grid: Grid, params: dict[str, float] | None, figure: Figure, ax: Axes) -> Colorbar:
    shown = _thinned(grid, MAX_IMAGE_POINTS)
    across, up = shown.names
    values = np.ma.masked_invalid(evaluate(expression, shown, params=params))
    # Rows of an image run up the picture, so the first axis (rows of the array) becomes horizontal.
    image = ax.imshow(
        values.T,
        origin="lower",
        extent=(*_extent(shown.coords(across)), *_extent(shown.coords(up))),
        aspect="auto",
        interpolation="nearest",
    )
    ax.set_xlabel(across)
    ax.set_ylabel(up)
    return figure.colorbar(image, ax=ax)


def _draw_slices(
    expression: Expr, grid: Grid, params: dict[str, float] | None, figure: Figure, cuts: list[tuple[int, int]]
) -> Colorbar:
    threads = get_num_threads()
    planes: list[tuple[Grid, str, float, np.ma.MaskedArray[Any, Any]]] = []
    for dimension, index in cuts:
        name = grid.names[dimension]
        point = float(grid.coords(name)[index])
        # The plane through the point, as a grid of one point along the axis cut, thinned along the others.
        plane = _thinned(
            Grid(**{n: (point, point, 1) if n == name else _as_given(grid, n) for n in grid.names}), MAX_IMAGE_POINTS
        )
        values = evaluate(expression, plane, threads=threads, params=params)
        shape = values.shape[:dimension] + values.shape[dimension + 1 :]
        planes.append((plane, name, point, np.ma.masked_invalid(values.reshape(shape))))
    finite = [shown.compressed() for *_, shown in planes if shown.count()]
    low = min((float(s.min()) for s in finite), default=0.0)
    high = max((float(s.max()) for s in finite), default=1.0)
    axes = figure.subplots(1, len(cuts), squeeze=False)[0]
    images = []
    for ax, (plane, name, point, shown) in zip(axes, planes):
        across, up = (n for n in plane.names if n != name)
        extent = (*_extent(plane.coords(across)), *_extent(plane.coords(up)))
        images.append(
            ax.imshow(
                shown.T, origin="lower", extent=extent, aspect="auto", interpolation="nearest", vmin=low, vmax=high
            )
        )
        ax.set_title(f"{name} = {point:.4g}")
        ax.set_xlabel(across)
        ax.set_ylabel(up)
    # One colour scale for every slice, so one bar serves the row.
    return figure.colorbar(images[-1], ax=list(axes))
