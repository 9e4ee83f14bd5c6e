"""Grids as lazy Dask arrays, and written to Zarr stores chunk by chunk.

The graph of a grid holds one key with the expression and the grid, and one task per chunk that names
that key and the chunk's box: no values, so a graph of a grid far larger than memory stays small. Each
chunk is the same box of the grid evaluated on its own, which gives the whole grid's values bit for bit.
"""

from __future__ import annotations

import os
import pickle
import shutil
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from itertools import accumulate, product
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np
import numpy.typing as npt

from ._optional import require, require_all
from .evaluate import evaluate_box
from .expr import Expr
from .grid import Grid, checked_grid
from .inputs import check_params, expression_of, params_of
from .lower import check_axes

if TYPE_CHECKING:
    import dask.array
    import zarr
    from dask.delayed import Delayed

ChunkSizes = tuple[tuple[int, ...], ...]

# Files that mark a directory as a Zarr store (format 3, and format 2 arrays and groups).
_ZARR_MARKERS = ("zarr.json", ".zarray", ".zgroup")


@dataclass(frozen=True)
class _Source:
    """What every chunk task reads: the expression, its grid and its parameters' values, held once in the
    graph."""

    expr: Expr
    grid: Grid
    params: dict[str, float] | None = None


def _evaluate_chunk(source: _Source, box: tuple[slice, ...]) -> npt.NDArray[np.float64]:
    lo = tuple(part.start for part in box)
    hi = tuple(part.stop for part in box)
    # One thread per chunk: Dask runs chunks side by side.
    return evaluate_box(source.expr, source.grid, lo, hi, threads=1, params=source.params)


def to_dask(
    expr: object, grid: Grid, chunks: object = "auto", *, params: Mapping[str, float] | None = None
) -> dask.array.Array:
    """The values of `expr` on `grid` as a lazy float64 Dask array.

    `chunks` takes what Dask's own arrays take ("auto", a size for every axis, one size or byte string
    per axis, or explicit sizes per axis; -1 or None for a whole axis). The values equal
    `evaluate(expr, grid, params=params)` bit for bit whatever the chunks and the scheduler.
    """
    checked_grid(grid)
    dask_array = require("dask.array", "to_dask")
    tokenize = require("dask.base", "to_dask").tokenize
    HighLevelGraph = require("dask.highlevelgraph", "to_dask").HighLevelGraph

    values = params_of(params, grid)
    expression = expression_of(expr, grid, values)
    check_axes(expression, grid)
    check_params(expression, values)
    sizes = normalized_chunks(chunks, grid.shape)
    token = tokenize(pickle.dumps((expression, grid, _bits(values))), sizes)
    name = f"ravelin-grid-{token}"
    source_key = f"ravelin-grid-source-{token}"
    graph: dict[Any, Any] = {source_key: _Source(expression, grid, values)}
    for index, box in _chunk_boxes(sizes):
        graph[(name, *index)] = (_evaluate_chunk, source_key, box)
    layers = HighLevelGraph.from_collections(name, graph, dependencies=())
    meta = np.empty((0,) * grid.ndim, dtype=np.float64)
    array: dask.array.Array = dask_array.Array(layers, name, chunks=sizes, dtype=np.float64, meta=meta)
    return array


def _bits(values: dict[str, float] | None) -> list[tuple[str, str]]:
    """The values by name with their exact bits, so that -0.0 and 0.0 name different graphs."""
    return sorted((name, value.hex()) for name, value in (values or {}).items())


def normalized_chunks(chunks: object, shape: tuple[int, ...]) -> ChunkSizes:
    """`chunks` as explicit sizes per axis for an array of `shape`, or ValueError saying what is wrong."""
    normalize_chunks = require("dask.array.core", "chunks").normalize_chunks

    _refuse_sizes_below_one(chunks)
    try:
        sizes: ChunkSizes = normalize_chunks(chunks, shape=shape, dtype=np.float64)
    except (ValueError, TypeError) as exc:
        # Dask's messages can run on with links to its documentation; the first line says it.
        reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise ValueError(f"invalid chunks {chunks!r} for a grid of shape {shape}: {reason}") from None
    for axis, axis_sizes in enumerate(sizes):
        if not all(isinstance(size, int) and size >= 1 for size in axis_sizes):
            raise ValueError(
                f"invalid chunks {chunks!r} for a grid of shape {shape}: axis {axis} has chunk sizes "
                f"{axis_sizes}; every chunk needs at least one point"
            )
    return tuple(tuple(int(size) for size in axis_sizes) for axis_sizes in sizes)


def _refuse_sizes_below_one(chunks: object) -> None:
    """Zero and negative sizes other than Dask's -1 (a whole axis) have no meaning: say so before Dask
    fails on them with a division by zero or a message about empty tuples."""
    stack = [chunks]
    while stack:
        item = stack.pop()
        if isinstance(item, (bool, np.bool_)):
            raise ValueError(f"invalid chunks {chunks!r}: a chunk size must be a number, not {item!r}")
        if isinstance(item, (int, np.integer)) and (item == 0 or item < -1):
            raise ValueError(
                f"invalid chunks {chunks!r}: chunk sizes must be positive (or -1 for a whole axis), got {item}"
            )
        if isinstance(item, (tuple, list)):
            stack.extend(item)
        elif isinstance(item, dict):
            stack.extend(item.values())


def _chunk_boxes(sizes: ChunkSizes) -> Iterator[tuple[tuple[int, ...], tuple[slice, ...]]]:
    """Each chunk's block index and its box in the grid, as one slice per axis."""
    per_axis = []
    for axis_sizes in sizes:
        edges = (0, *accumulate(axis_sizes))
        per_axis.append([(i, slice(edges[i], edges[i + 1])) for i in range(len(axis_sizes))])
    for blocks in product(*per_axis):
        yield tuple(i for i, _ in blocks), tuple(part for _, part in blocks)


@overload
def to_zarr(
    expr: object,
    grid: Grid,
    path: str | os.PathLike[str],
    chunks: object = ...,
    *,
    overwrite: bool = ...,
    compute: Literal[True] = ...,
    params: Mapping[str, float] | None = ...,
) -> zarr.Array[Any]: ...


@overload
def to_zarr(
    expr: object,
    grid: Grid,
    path: str | os.PathLike[str],
    chunks: object = ...,
    *,
    overwrite: bool = ...,
    compute: Literal[False],
    params: Mapping[str, float] | None = ...,
) -> Delayed: ...


def to_zarr(
    expr: object,
    grid: Grid,
    path: str | os.PathLike[str],
    chunks: object = "auto",
    *,
    overwrite: bool = False,
    compute: bool = True,
    params: Mapping[str, float] | None = None,
) -> zarr.Array[Any] | Delayed:
    """Write the values of `expr` on `grid` to a new Zarr store at the local directory `path`.

    Each chunk of `to_dask(expr, grid, chunks)` is computed and written by one task, on whatever Dask
    scheduler is active (a `dask.distributed` client when one is), so no worker holds more than the
    chunks it is working on. The store's chunks are those chunks: every chunk along an axis must have
    the same size except the last. An existing `path` is an error unless `overwrite` is true; a
    directory that holds something other than a Zarr store is never replaced. The store's dimension
    names are the grid's axes, its attribute "expression" holds the formula and "params" the parameters'
    values, when there are any.

    Returns the Zarr array, written; with `compute=False`, the Dask Delayed that writes it (the empty
    array is created at once, reading NaN until written).
    """
    checked_grid(grid)
    require_all([("dask.array", "to_zarr"), ("zarr", "to_zarr")])
    import zarr

    values = params_of(params, grid)
    expression = expression_of(expr, grid, values)
    array: Any = to_dask(expression, grid, chunks, params=values)
    _check_regular(array.chunks)
    # Workers of a cluster may run in another directory.
    target = os.path.abspath(os.fspath(path))
    _clear_target(target, overwrite)
    store_chunks = tuple(axis_sizes[0] for axis_sizes in array.chunks)
    stored = zarr.create_array(
        store=target,
        shape=array.shape,
        chunks=store_chunks,
        dtype="float64",
        # Chunks not yet written read as NaN, never as plausible values.
        fill_value=np.nan,
        dimension_names=grid.names,
        attributes={"expression": repr(expression), **({"params": values} if values else {})},
    )
    # Chunks and store chunks coincide, so no two tasks write the same store chunk: no lock needed.
    if compute:
        array.store(stored, lock=False, compute=True)
        return stored
    delayed: Delayed = array.store(stored, lock=False, compute=False)
    return delayed


def _check_regular(sizes: ChunkSizes) -> None:
    for axis, axis_sizes in enumerate(sizes):
        if any(size != axis_sizes[0] for size in axis_sizes[:-1]) or axis_sizes[-1] > axis_sizes[0]:
            raise ValueError(
                f"a Zarr store needs chunks of one size along each axis (the last may be smaller); "
                f"axis {axis} has {axis_sizes}"
            )


def _clear_target(target: str, overwrite: bool) -> None:
    if not os.path.lexists(target):
        return
    if not overwrite:
        raise FileExistsError(f"{target} already exists: pass overwrite=True to replace it")
    if os.path.isdir(target) and not os.path.islink(target):
        if os.listdir(target) and not is_zarr_store(target):
            raise FileExistsError(f"{target} is a directory that is not a Zarr store: not replacing it")
        shutil.rmtree(target)
    else:
        os.remove(target)


def is_zarr_store(path: str) -> bool:
    """True when the directory `path` holds Zarr metadata at its top."""
    return any(os.path.exists(os.path.join(path, marker)) for marker in _ZARR_MARKERS)
