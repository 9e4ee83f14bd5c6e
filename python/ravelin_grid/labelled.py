"""Grids as labelled xarray DataArrays: dimensions and coordinates from the grid's axes."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, overload

import numpy as np

from ._optional import require_all
from .complexvalues import with_complex_values
from .evaluate import evaluate, is_several, result_dtype
from .grid import Grid, checked_grid
from .inputs import check_params, expression_of, params_of
from .lazy import attributes, checked_expressions, to_dask
from .lower import check_axes
from .operands import arrays_of, check_arrays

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
    arrays: Mapping[str, Any] | None = ...,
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
    arrays: Mapping[str, Any] | None = ...,
) -> xarray.DataArray: ...


def to_xarray(
    expr: object,
    grid: Grid,
    chunks: object = None,
    *,
    name: str = "f",
    params: Mapping[str, complex] | None = None,
    dtype: object = None,
    arrays: Mapping[str, Any] | None = None,
) -> xarray.DataArray | xarray.Dataset:
    """The values of `expr` on `grid` as an xarray DataArray named `name`, of the dtype `evaluate` gives
    them (float64, bool for a condition) unless `dtype` says otherwise.

    Its dimensions are the grid's axes, its coordinates the axes' points (float64), its attributes the
    formula ("expression"), the grid's axes as given ("grid") and the parameters' values ("params", when
    given): what `to_zarr` writes, so that the store opened by xarray is this array. With `chunks`
    (anything `to_dask` takes) the data is a lazy Dask array of those chunks; without, the values are
    evaluated at once. `arrays` gives the arrays the expression reads, as `evaluate` takes them (Dask
    arrays too, with `chunks`).

    Several expressions, a mapping of names to them, give a Dataset with a variable of each name, each as
    the DataArray of its expression, computed together in one pass (the chunks of lazy ones too, when
    computed together). A list or tuple of them names no variable, and is refused (TypeError).
    """
    checked_grid(grid)
    # Chunked data is a Dask array: both libraries are named at once when both are missing.
    require_all([("xarray", "to_xarray")] + ([("dask.array", "to_xarray")] if chunks is not None else []))
    import xarray

    given = params_of(params, grid)
    if is_several(expr):
        return _dataset(expr, grid, chunks, given, dtype, arrays)
    operands = arrays_of(arrays, grid, given, lazy=chunks is not None)
    expression, values = with_complex_values(expression_of(expr, grid, [*(given or ()), *operands]), given)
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
    return xarray.DataArray(
        data, dims=grid.names, coords=coords, name=name, attrs=attributes(expression, grid, values, operands)
    )


def _dataset(
    expr: object, grid: Grid, chunks: object, given: dict[str, float | complex] | None, dtype: object, arrays: object
) -> xarray.Dataset:
    """The Dataset of a mapping of names to expressions, a variable of each."""
    import xarray

    if not isinstance(expr, Mapping):
        raise TypeError(
            "to_xarray gives several expressions as a Dataset of variables by name, and a "
            f"{type(expr).__name__} names none: give a mapping of names to expressions, such as "
            "{'f': f, 'fx': fx} or dict(zip(names, expressions))"
        )
    operands = arrays_of(arrays, grid, given, lazy=chunks is not None)
    names, expressions, kinds, values = checked_expressions(expr, grid, given, dtype, operands)
    if chunks is None:
        outs = [np.empty(grid.shape, dtype=kind) for kind in kinds]
        data = evaluate(expressions, grid, params=values, out=outs, arrays=operands)
    else:
        lazy = to_dask(dict(zip(expr, expressions)), grid, chunks, params=values, dtype=dtype, arrays=operands)
        data = list(lazy.values())
    coords = {axis: grid.coords(axis) for axis in grid.names}
    variables = {
        name: xarray.DataArray(
            values_of, dims=grid.names, coords=coords, name=name, attrs=attributes(expression, grid, values, operands)
        )
        for name, values_of, expression in zip(expr, data, expressions)
    }
    return xarray.Dataset(variables, coords=coords)
