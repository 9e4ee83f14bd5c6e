"""Grids as labelled xarray DataArrays: dimensions and coordinates from the grid's axes."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from ._optional import require_all
from .evaluate import evaluate, result_dtype
from .grid import Grid, checked_grid
from .inputs import check_params, expression_of, params_of
from .lazy import attributes, to_dask
from .lower import check_axes
from .operands import arrays_of, check_arrays

if TYPE_CHECKING:
    import xarray


def to_xarray(
    expr: object,
    grid: Grid,
    chunks: object = None,
    *,
    name: str = "f",
    params: Mapping[str, float] | None = None,
    dtype: object = None,
    arrays: Mapping[str, Any] | None = None,
) -> xarray.DataArray:
    """The values of `expr` on `grid` as an xarray DataArray named `name`, of the dtype `evaluate` gives
    them (float64, bool for a condition) unless `dtype` says otherwise.

    Its dimensions are the grid's axes, its coordinates the axes' points (float64), its attributes the
    formula ("expression"), the grid's axes as given ("grid") and the parameters' values ("params", when
    given): what `to_zarr` writes, so that the store opened by xarray is this array. With `chunks`
    (anything `to_dask` takes) the data is a lazy Dask array of those chunks; without, the values are
    evaluated at once. `arrays` gives the arrays the expression reads, as `evaluate` takes them (Dask
    arrays too, with `chunks`).
    """
    checked_grid(grid)
    # Chunked data is a Dask array: both libraries are named at once when both are missing.
    require_all([("xarray", "to_xarray")] + ([("dask.array", "to_xarray")] if chunks is not None else []))
    import xarray

    values = params_of(params, grid)
    operands = arrays_of(arrays, grid, values, lazy=chunks is not None)
    expression = expression_of(expr, grid, [*(values or ()), *operands])
    kind = result_dtype(expression, dtype)
    check_axes(expression, grid)
    check_params(expression, values, operands)
    check_arrays(expression, operands)
    data = (
        evaluate(expression, grid, params=values, dtype=kind.type, arrays=operands)
        if chunks is None
        else to_dask(expression, grid, chunks, params=values, dtype=kind, arrays=operands)
    )
    coords = {axis: grid.coords(axis) for axis in grid.names}
    return xarray.DataArray(data, dims=grid.names, coords=coords, name=name, attrs=attributes(expression, grid, values))
