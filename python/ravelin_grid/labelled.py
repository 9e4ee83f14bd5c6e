"""Grids as labelled xarray DataArrays: dimensions and coordinates from the grid's axes."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING

from ._optional import require_all
from .evaluate import evaluate
from .grid import Grid, checked_grid
from .inputs import expression_of, params_of
from .lazy import to_dask

if TYPE_CHECKING:
    import xarray


def to_xarray(
    expr: object,
    grid: Grid,
    chunks: object = None,
    *,
    name: str = "f",
    params: Mapping[str, float] | None = None,
) -> xarray.DataArray:
    """The values of `expr` on `grid` as an xarray DataArray named `name`.

    Its dimensions are the grid's axes, its coordinates the axes' points, its attribute "expression" the
    formula and "params" the parameters' values (when given). With `chunks` (anything `to_dask` takes)
    the data is a lazy Dask array of those chunks; without, the values are evaluated at once.
    """
    checked_grid(grid)
    # Chunked data is a Dask array: both libraries are named at once when both are missing.
    require_all([("xarray", "to_xarray")] + ([("dask.array", "to_xarray")] if chunks is not None else []))
    import xarray

    values = params_of(params, grid)
    expression = expression_of(expr, grid, values)
    data = (
        evaluate(expression, grid, params=values)
        if chunks is None
        else to_dask(expression, grid, chunks, params=values)
    )
    coords = {axis: grid.coords(axis) for axis in grid.names}
    # repr is the formula, or a short placeholder for a tree too large to print.
    attrs: dict[str, object] = {"expression": repr(expression)}
    if values:
        attrs["params"] = values
    return xarray.DataArray(data, dims=grid.names, coords=coords, name=name, attrs=attrs)
