"""Pictures of an expression on a grid: a line for one axis, an image for two, a row of slices for three."""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from ._optional import require
from .evaluate import evaluate, evaluate_box
from .expr import Expr
from .grid import Grid, checked_grid
from .inputs import check_params, expression_of, params_of
from .lower import check_axes
from .staging import output_suffix
from .threads import get_num_threads

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

# A picture shows at most this many points along an axis; a longer axis is drawn from this many evenly
# spaced points over its range: a screen has no more pixels than that, and a picture of a grid larger
# than memory stays cheap.
MAX_LINE_POINTS = 100_000
MAX_IMAGE_POINTS = 2_000
SLICES = 4
_TITLE_LENGTH = 80


def plot(
    expr: object,
    grid: Grid,
    path: str | os.PathLike[str] | None = None,
    ax: Axes | None = None,
    *,
    params: Mapping[str, float] | None = None,
) -> Figure | Axes:
    """Draw `expr` on `grid` and return the figure, or `ax` when it is given.

    One axis is drawn as a line, two as an image (the first axis horizontal, the second vertical, their
    coordinates on the picture's axes) with a colour bar, three as a row of images of a few slices along
    the first axis; the formula is the title. With `path` the figure is written to that file, in the
    format its suffix names. Without `ax`, a figure is made: a plain one, drawn without any display, when
    `path` is given, else one of pyplot's, which shows where pyplot shows figures. `params` gives the
    parameters' values, as to evaluate.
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
    # A row of slices needs a wide figure.
    size = None if grid.ndim < 3 else (2.8 * min(grid.shape[0], SLICES) + 1.6, 3.6)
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

    if grid.ndim == 1:
        _draw_line(expression, grid, values, ax if ax is not None else figure.add_subplot())
    elif grid.ndim == 2:
        _draw_image(expression, grid, values, figure, ax if ax is not None else figure.add_subplot())
    else:
        _draw_slices(expression, grid, values, figure)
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


def _title(expression: Expr) -> str:
    # repr is the formula, or a short placeholder for a tree too large to print.
    text = repr(expression)
    return text if len(text) <= _TITLE_LENGTH else text[: _TITLE_LENGTH - 3] + "..."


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
    ax.set_ylabel("value")
    ax.set_title(_title(expression))


def _draw_image(expression: Expr, grid: Grid, params: dict[str, float] | None, figure: Figure, ax: Axes) -> None:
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
    ax.set_title(_title(expression))
    figure.colorbar(image, ax=ax)


def _draw_slices(expression: Expr, grid: Grid, params: dict[str, float] | None, figure: Figure) -> None:
    shown = _thinned(grid, MAX_IMAGE_POINTS, keep_first=True)
    through, across, up = shown.names
    n = shown.shape[0]
    threads = get_num_threads()
    indices = sorted({round(i * (n - 1) / (SLICES - 1)) for i in range(SLICES)}) if n > 1 else [0]
    slices = [
        np.ma.masked_invalid(
            evaluate_box(expression, shown, (i, 0, 0), (i + 1, *shown.shape[1:]), threads=threads, params=params)[0]
        )
        for i in indices
    ]
    finite = [s.compressed() for s in slices if s.count()]
    low = min((float(s.min()) for s in finite), default=0.0)
    high = max((float(s.max()) for s in finite), default=1.0)
    axes = figure.subplots(1, len(indices), squeeze=False, sharey=True)[0]
    extent = (*_extent(shown.coords(across)), *_extent(shown.coords(up)))
    positions = shown.coords(through)
    images = []
    for ax, index, values in zip(axes, indices, slices):
        images.append(
            ax.imshow(
                values.T, origin="lower", extent=extent, aspect="auto", interpolation="nearest", vmin=low, vmax=high
            )
        )
        ax.set_title(f"{through} = {positions[index]:.4g}")
        ax.set_xlabel(across)
    axes[0].set_ylabel(up)
    figure.suptitle(_title(expression))
    # One colour scale for every slice, so one bar serves the row.
    figure.colorbar(images[-1], ax=list(axes))
