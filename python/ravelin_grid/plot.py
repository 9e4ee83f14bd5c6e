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
from .complexvalues import is_complex, with_complex_values
from .evaluate import evaluate
from .expr import COMPLEX_FUNCTIONS, Expr, Unary, absolute, equal, is_condition, where
from .grid import AxisSpec, Geomspace, Grid, checked_grid, geomspace
from .inputs import check_params, expression_of, params_of
from .lower import check_axes
from .operands import arrays_of, check_arrays, used_arrays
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
    arrays: Mapping[str, npt.ArrayLike] | None = None,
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
    shows where pyplot shows figures. `params` gives the parameters' values and `arrays` the arrays the
    expression reads, as to evaluate (NumPy arrays, each broadcast against the whole grid); a long axis
    that an array varies along is drawn from its own points, every so many of them, where the array has
    values.

    Complex values are drawn as one real part of them, `part`: "abs" (the magnitude, the default), "angle"
    (the phase), "real" or "imag"; draw two of them side by side on the axes of one figure with `ax`.
    """
    checked_grid(grid)
    if part is not None and part not in _PARTS:
        raise ValueError(f"part must be one of {', '.join(map(repr, _PARTS))}, got {part!r}")
    require("matplotlib", "plot")
    given = params_of(params, grid)
    operands = arrays_of(arrays, grid, given)
    expression, values = with_complex_values(expression_of(expr, grid, [*(given or ()), *operands]), given)
    if part is not None or is_complex(expression):
        expression = Unary(part or "abs", expression)
    check_axes(expression, grid)
    check_params(expression, values, operands)
    check_arrays(expression, operands)
    read = {name: operands[name] for name in used_arrays(expression, operands)}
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
    cuts = _cuts(expression, grid, values, read, slices) if grid.ndim == 3 else []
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
    source = _Source(expression, values, read, grid)
    if grid.ndim == 1:
        target = ax if ax is not None else figure.add_subplot()
        _draw_line(source, grid, target)
        target.set_ylabel(label if label is not None else "value")
        target.set_title(title)
    elif grid.ndim == 2:
        target = ax if ax is not None else figure.add_subplot()
        bar = _draw_image(source, grid, figure, target)
        target.set_title(title)
        bar.set_label(label if label is not None else _label(expression))
    else:
        bar = _draw_slices(source, grid, figure, cuts)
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
    arrays: Mapping[str, npt.NDArray[Any]],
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
        point = np.unravel_index(argmax(magnitude, grid, params=params, arrays=arrays), grid.shape)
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


class _Source:
    """What a picture draws: the expression, its parameters' values, the arrays it reads (each of the
    whole grid's shape, broadcast) and the names of the whole grid's logarithmic axes, which are drawn on
    a log scale whatever points of them a picture shows."""

    __slots__ = ("expression", "params", "arrays", "logarithmic", "varied")

    def __init__(
        self,
        expression: Expr,
        params: dict[str, float] | None,
        arrays: dict[str, npt.NDArray[Any]],
        grid: Grid,
    ) -> None:
        self.expression, self.params, self.arrays = expression, params, arrays
        self.logarithmic = frozenset(name for name in grid.names if isinstance(grid.spec(name), Geomspace))
        # The dimensions of the grid that some array varies along: a picture shows its own points of them.
        self.varied = frozenset(
            grid.ndim - value.ndim + d for value in arrays.values() for d, size in enumerate(value.shape) if size > 1
        )

    def values(self, shown: Grid, picks: Mapping[int, npt.NDArray[np.intp]]) -> np.ma.MaskedArray[Any, Any]:
        """The values on `shown`, whose dimensions in `picks` hold the whole grid's points at those indices."""
        arrays = self.arrays
        if picks:
            arrays = {name: _picked(value, shown.ndim, picks) for name, value in arrays.items()}
        # A condition is drawn as 1.0 and 0.0.
        values = evaluate(self.expression, shown, params=self.params, dtype=np.float64, arrays=arrays)
        return np.ma.masked_invalid(values)


def _picked(value: npt.NDArray[Any], ndim: int, picks: Mapping[int, npt.NDArray[np.intp]]) -> npt.NDArray[Any]:
    """The elements of an array (broadcast against a grid of `ndim` dimensions) at the indices `picks` gives
    of the grid's dimensions, whole along the others and where it is broadcast."""
    lead = ndim - value.ndim
    index = [
        picks[lead + d] if lead + d in picks and size > 1 else np.arange(size) for d, size in enumerate(value.shape)
    ]
    return value[np.ix_(*index)] if index else value


def _thinned(grid: Grid, limit: int, own: frozenset[int] = frozenset()) -> tuple[Grid, dict[int, npt.NDArray[np.intp]]]:
    """`grid` with each axis longer than `limit` replaced by `limit` points over its range: evenly spaced,
    a constant factor apart for a logarithmic axis, or every so many of the axis's own points for an
    uneven one and for the dimensions in `own`; and the indices of those own points, by dimension."""
    axes: dict[str, AxisSpec] = {}
    picks: dict[int, npt.NDArray[np.intp]] = {}
    for dimension, (name, n) in enumerate(zip(grid.names, grid.shape)):
        if n <= limit:
            axes[name] = grid.spec(name)
            continue
        points = grid.coords(name)
        if dimension not in own and isinstance(grid.spec(name), Geomspace):
            axes[name] = geomspace(float(points[0]), float(points[-1]), limit)
        elif dimension not in own and grid._evenly_spaced(name):
            axes[name] = (float(points[0]), float(points[-1]), limit)
        else:
            picks[dimension] = np.linspace(0, n - 1, limit).round().astype(np.intp)
            axes[name] = points[picks[dimension]]
    return Grid(**axes), picks


def _extent(points: npt.NDArray[np.float64]) -> tuple[float, float]:
    """The edges of a row of pixels centred on `points`."""
    half = 0.5 if len(points) == 1 else 0.5 * float(points[-1] - points[0]) / (len(points) - 1)
    return float(points[0]) - half, float(points[-1]) + half


def _edges(grid: Grid, name: str, logarithmic: bool) -> npt.NDArray[np.float64]:
    """The edges of cells centred on the points of axis `name`: halfway between neighbours, and as far
    beyond the ends as the next edge in; for a logarithmic axis, halfway in the logarithm of the points."""
    points = grid.coords(name)
    place = np.log(np.abs(points)) if logarithmic else points
    if len(place) == 1:
        edges = np.array([place[0] - 0.5, place[0] + 0.5])
    else:
        middles = 0.5 * (place[1:] + place[:-1])
        edges = np.concatenate(([2.0 * place[0] - middles[0]], middles, [2.0 * place[-1] - middles[-1]]))
    return np.sign(points[0]) * np.exp(edges) if logarithmic else edges


def _set_scales(ax: Axes, grid: Grid, logarithmic: frozenset[str], across: str, up: str | None = None) -> None:
    """Logarithmic axes drawn on a log scale (mirrored for negative points)."""
    for name, set_scale in ((across, ax.set_xscale), (up, ax.set_yscale)):
        if name is None or name not in logarithmic:
            continue
        points = grid.coords(name)
        if points[0] > 0:
            set_scale("log")
        else:
            set_scale("symlog", linthresh=float(np.abs(points).min()))


def _draw_field(
    ax: Axes,
    grid: Grid,
    values: np.ma.MaskedArray[Any, Any],
    logarithmic: frozenset[str],
    vmin: float | None = None,
    vmax: float | None = None,
) -> AxesImage | QuadMesh:
    """The values over the last two axes of `grid`, the first of them horizontal: as an image of equal
    pixels where both are evenly spaced, else as cells around the points."""
    across, up = grid.names[-2:]
    shown: AxesImage | QuadMesh
    # Rows of an image run up the picture, so the first axis (rows of the array) becomes horizontal.
    if all(grid._evenly_spaced(name) and name not in logarithmic for name in (across, up)):
        extent = (*_extent(grid.coords(across)), *_extent(grid.coords(up)))
        shown = ax.imshow(
            values.T, origin="lower", extent=extent, aspect="auto", interpolation="nearest", vmin=vmin, vmax=vmax
        )
    else:
        edges = [_edges(grid, name, name in logarithmic) for name in (across, up)]
        shown = ax.pcolormesh(*edges, values.T, shading="flat", vmin=vmin, vmax=vmax)
    _set_scales(ax, grid, logarithmic, across, up)
    return shown


def _draw_line(source: _Source, grid: Grid, ax: Axes) -> None:
    shown, picks = _thinned(grid, MAX_LINE_POINTS, source.varied)
    (name,) = shown.names
    ax.plot(shown.coords(name), source.values(shown, picks))
    _set_scales(ax, shown, source.logarithmic, name)
    ax.set_xlabel(name)


def _draw_image(source: _Source, grid: Grid, figure: Figure, ax: Axes) -> Colorbar:
    shown, picks = _thinned(grid, MAX_IMAGE_POINTS, source.varied)
    across, up = shown.names
    image = _draw_field(ax, shown, source.values(shown, picks), source.logarithmic)
    ax.set_xlabel(across)
    ax.set_ylabel(up)
    return figure.colorbar(image, ax=ax)


def _draw_slices(source: _Source, grid: Grid, figure: Figure, cuts: list[tuple[int, int]]) -> Colorbar:
    planes: list[tuple[Grid, str, float, np.ma.MaskedArray[Any, Any]]] = []
    for dimension, index in cuts:
        name = grid.names[dimension]
        point = float(grid.coords(name)[index])
        # The plane through the point: the grid of the other two axes (thinned), evaluated with one point
        # along the axis cut (the point at `index` of the arrays that vary along it).
        others = [d for d in range(grid.ndim) if d != dimension]
        plane, picked = _thinned(
            Grid(**{grid.names[d]: grid.spec(grid.names[d]) for d in others}),
            MAX_IMAGE_POINTS,
            frozenset(k for k, d in enumerate(others) if d in source.varied),
        )
        through = Grid(**{n: (point, point, 1) if n == name else plane.spec(n) for n in grid.names})
        picks = {others[k]: indices for k, indices in picked.items()}
        picks[dimension] = np.array([index], dtype=np.intp)
        values = source.values(through, picks)
        planes.append((plane, name, point, values.reshape(plane.shape)))
    finite = [shown.compressed() for *_, shown in planes if shown.count()]
    low = min((float(s.min()) for s in finite), default=0.0)
    high = max((float(s.max()) for s in finite), default=1.0)
    axes = figure.subplots(1, len(cuts), squeeze=False)[0]
    images = []
    for ax, (plane, name, point, shown) in zip(axes, planes):
        across, up = plane.names
        images.append(_draw_field(ax, plane, shown, source.logarithmic, vmin=low, vmax=high))
        ax.set_title(f"{name} = {point:.4g}")
        ax.set_xlabel(across)
        ax.set_ylabel(up)
    # One colour scale for every slice, so one bar serves the row.
    return figure.colorbar(images[-1], ax=list(axes))
