"""Grids as labelled xarray DataArrays: dimensions and coordinates from the grid's axes."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, overload

import numpy as np

from ._optional import require_all
from .evaluate import evaluate, is_several
from .grid import Grid, checked_grid
from .inputs import params_of
from .lazy import attributes, checked_expressions, to_dask

if TYPE_CHECKING:
    import xarray


@overload
def to_xarray(  # type: ignore[overload-overlap]
    expr: Mapping[str, Any],
    grid: Grid,
    chunks: object = ...,
    *,
    name: str = ...,
    params: Mapping[str, float] | None = ...,
    dtype: object = ...,
) -> xarray.Dataset: ...


@overload
def to_xarray(
    expr: object,
    grid: Grid,
    chunks: object = ...,
    *,
    name: str = ...,
    params: Mapping[str, float] | None = ...,
    dtype: object = ...,
) -> xarray.DataArray: ...


def to_xarray(
    expr: object,
    grid: Grid,
    chunks: object = None,
    *,
    name: str = "f",
    params: Mapping[str, float] | None = None,
    dtype: object = None,
) -> xarray.DataArray | xarray.Dataset:
    """The values of `expr` on `grid` as an xarray DataArray named `name`, of the dtype `evaluate` gives
    them (float64, bool for a condition) unless `dtype` says otherwise.

    Its dimensions are the grid's axes, its coordinates the axes' points (float64), its attributes the
    formula ("expression"), the grid's axes as given ("grid") and the parameters' values ("params", when
    given): what `to_zarr` writes, so that the store opened by xarray is this array. With `chunks`
    (anything `to_dask` takes) the data is a lazy Dask array of those chunks; without, the values are
    evaluated at once.

    Several expressions, a mapping of names to them, give a Dataset with a variable of each name, each as
    the DataArray of its expression, computed together in one pass (the chunks of lazy ones too, when
    computed together).
    """
    checked_grid(grid)
    # Chunked data is a Dask array: both libraries are named at once when both are missing.
    require_all([("xarray", "to_xarray")] + ([("dask.array", "to_xarray")] if chunks is not None else []))
    import xarray

    values = params_of(params, grid)
    if is_several(expr) and not isinstance(expr, Mapping):
        raise TypeError(
            f"to_xarray gives several expressions as a Dataset of named variables: give a mapping of names to "
            f"expressions, not a {type(expr).__name__}"
        )
    names, expressions, kinds = checked_expressions(expr, grid, values, dtype)
    data = (
        evaluate(expressions, grid, params=values, out=[np.empty(grid.shape, dtype=kind) for kind in kinds])
        if chunks is None
        else [
            to_dask(expression, grid, chunks, params=values, dtype=kind) for expression, kind in zip(expressions, kinds)
        ]
        if names is None
        else list(to_dask(dict(zip(names, expressions)), grid, chunks, params=values, dtype=dtype).values())
    )
    coords = {axis: grid.coords(axis) for axis in grid.names}
    arrays = [
        xarray.DataArray(
            values_of, dims=grid.names, coords=coords, name=array_name, attrs=attributes(expression, grid, values)
        )
        for values_of, array_name, expression in zip(data, names or [name], expressions)
    ]
    if names is None:
        return arrays[0]
    return xarray.Dataset({array.name: array for array in arrays}, coords=coords)
