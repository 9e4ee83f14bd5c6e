"""Arrays as operands of expressions: checked against the grid as NumPy broadcasts them, and handed to the
native plan as views of their own memory, never copied."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np
import numpy.typing as npt

from ._optional import require
from .expr import Array, Expr, check_param_name, postorder
from .grid import Grid

_FLOAT64 = np.dtype(np.float64)


def is_dask_array(value: object) -> bool:
    """Whether value is a Dask array; never imports Dask (an array of it means it is imported)."""
    module = type(value).__module__
    return module.startswith("dask.") and type(value).__name__ == "Array"


def _checked_dtype(name: str, dtype: np.dtype[Any]) -> None:
    if dtype.kind == "c":
        raise TypeError(
            f"the array {name!r} is complex ({dtype}): its values have no float64 form; give its real part "
            f"({name}.real), its imaginary part ({name}.imag) or its magnitude (abs({name}))"
        )
    if dtype.kind not in "biuf" or not np.can_cast(dtype, _FLOAT64, "safe"):
        raise TypeError(
            f"the array {name!r} has dtype {dtype}, which does not cast safely to float64: give an array of "
            "booleans, integers or floats of at most 64 bits (numpy.asarray(..., dtype=numpy.float64) converts one)"
        )


def _checked_shape(name: str, shape: tuple[int, ...], grid: Grid) -> None:
    """ValueError unless shape broadcasts to the grid's shape: its dimensions the grid's last ones, each of
    the axis's size or 1."""
    fits = len(shape) <= grid.ndim and all(
        size in (1, extent) for size, extent in zip(reversed(shape), reversed(grid.shape))
    )
    if fits:
        return
    examples = [f"the grid's shape {grid.shape}"]
    if grid.ndim:
        examples.append(f"a profile along {grid.names[-1]!r} of shape ({grid.shape[-1]},)")
    if grid.ndim >= 2:
        column = (grid.shape[-2], 1)
        examples.append(f"a column along {grid.names[-2]!r} of shape {column}")
    raise ValueError(
        f"the array {name!r} has shape {shape}, which does not broadcast against the grid's shape {grid.shape} "
        f"(axes {', '.join(grid.names)}): its dimensions must be the grid's last ones, each of the axis's size "
        f"or 1, as in {', '.join(examples)}"
    )


def arrays_of(
    arrays: object, grid: Grid, params: Mapping[str, complex] | None, *, lazy: bool = False
) -> dict[str, Any]:
    """The arrays by name, each checked: a NumPy array (or what numpy.asarray makes one of) of a dtype that
    casts safely to float64, whose shape broadcasts against the grid's; with `lazy`, Dask arrays too."""
    if arrays is None:
        return {}
    if not isinstance(arrays, Mapping):
        raise TypeError(f"arrays must be a mapping of names to arrays, got {type(arrays).__name__}")
    checked: dict[str, Any] = {}
    for name, value in arrays.items():
        check_param_name(name, "array")
        if name in grid.names:
            raise ValueError(f"{name!r} is both an axis of the grid and an array")
        if params is not None and name in params:
            raise ValueError(f"{name!r} is both a parameter and an array: give it in params or in arrays")
        if is_dask_array(value):
            if not lazy:
                raise TypeError(
                    f"the array {name!r} is a Dask array: evaluate chunk by chunk with rg.to_dask(..., arrays=...) "
                    f"(or a reduction with chunks=), or give numpy.asarray({name})"
                )
        elif not isinstance(value, np.ndarray):
            try:
                value = np.asarray(value)
            except (TypeError, ValueError) as error:
                raise TypeError(f"the array {name!r} is not an array: {error}") from None
        _checked_dtype(name, np.dtype(value.dtype))
        _checked_shape(name, tuple(value.shape), grid)
        checked[name] = value
    return checked


def array_names(expression: Expr) -> frozenset[str]:
    """The names of the rg.Array nodes of expression."""
    return frozenset(node.name for node in postorder(expression) if isinstance(node, Array))


def check_arrays(expression: Expr, arrays: Mapping[str, object]) -> None:
    """ValueError naming the first array (in sorted order) of expression that `arrays` does not give."""
    missing = sorted(array_names(expression).difference(arrays))
    if missing:
        given = ", ".join(sorted(arrays)) if arrays else "none"
        raise ValueError(
            f"the expression reads the array {missing[0]!r}, which arrays= gives no array for (it gives {given})"
        )


def used_arrays(expression: Expr, arrays: Mapping[str, object]) -> list[str]:
    """The names of `arrays` the expression reads (as rg.Array, or a name of a text or a SymPy symbol), sorted."""
    if not arrays:
        return []
    return sorted((array_names(expression) | expression.params) & arrays.keys())


def operand(
    value: npt.NDArray[Any], shape: tuple[int, ...], origins: tuple[int, ...]
) -> tuple[npt.NDArray[Any], tuple[int, ...]] | float:
    """What the native plan reads of an array that holds the points of the box at `origins` of `shape`
    (broadcast to it): a view of the array, with zero strides where it is broadcast, and the origins; or,
    for an array that holds one value at every point, that value."""
    view = np.broadcast_to(value, shape)
    if all(stride == 0 or size <= 1 for stride, size in zip(view.strides, view.shape)):
        return float(view[(0,) * view.ndim]) if view.size else math.nan
    return view, origins


def chunked(value: Any, grid: Grid, sizes: tuple[tuple[int, ...], ...]) -> Any:
    """The array (NumPy or Dask) as a Dask array of the grid's shape and chunks `sizes`, broadcast where its
    own shape is: each chunk a view of its part, that part rechunked first where its chunks differ."""
    dask_array = require("dask.array", "arrays=")
    source = value if is_dask_array(value) else dask_array.from_array(value, chunks=-1, name=False)
    lead = grid.ndim - source.ndim
    own = tuple((1,) if size == 1 else sizes[lead + d] for d, size in enumerate(source.shape))
    return dask_array.broadcast_to(source.rechunk(own), grid.shape, chunks=sizes)
