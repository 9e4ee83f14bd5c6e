"""Grids as lazy Dask arrays, and written to Zarr stores chunk by chunk.

The graph of a grid holds one key with the expression and the grid, and one task per chunk that names
that key and the chunk's box: no values, so a graph of a grid far larger than memory stays small. Each
chunk is the same box of the grid evaluated on its own, which gives the whole grid's values bit for bit.

A store is a Zarr group that xarray opens: the values under one name, the axes' points as coordinate
arrays, the formula and the grid in attributes. It is written under a hidden name beside its path and
moved there only once every chunk is written (see staging.py).
"""

from __future__ import annotations

import contextlib
import math
import numbers
import operator
import os
import pickle
import sys
import threading
import warnings
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from itertools import accumulate, product
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, TypeVar, overload

import numpy as np
import numpy.typing as npt

from ._optional import require, require_all
from .complexvalues import real_values, with_complex_params
from .errors import OutOfMemory
from .evaluate import (
    evaluate_box,
    evaluate_part,
    evaluate_several_part,
    is_several,
    matching,
    result_dtype,
    several_items,
)
from .expr import Axis, Expr
from .grid import Geomspace, Grid, checked_grid
from .inputs import check_params, expression_of, params_of
from .lower import check_axes
from .operands import arrays_of, check_arrays, chunked, used_arrays
from .staging import (
    OutputPath,
    StagedOutput,
    check_removable,
    output_path,
    remove_leftovers,
    remove_path,
    signals_deferred,
)
from .system import available_memory

if TYPE_CHECKING:
    import dask.array
    import zarr
    from dask.delayed import Delayed

ChunkSizes = tuple[tuple[int, ...], ...]
_Name = TypeVar("_Name")
_FLOAT64 = np.dtype(np.float64)

# Files that mark a directory as a Zarr store (format 3, and format 2 arrays and groups).
_ZARR_MARKERS = ("zarr.json", ".zarray", ".zgroup")
# The most bytes of chunk values a process holds at once to write them (at least one chunk). Compressing a
# chunk takes about as much again, so writing peaks near twice this whatever the chunks and the threads.
_WRITE_BUDGET_BYTES = 2 * 2**30
# About what a task graph holds per chunk (a lazy array's takes some 230 bytes, a store's writes more).
_GRAPH_BYTES_PER_CHUNK = 512


@dataclass(frozen=True)
class _Source:
    """What every chunk task reads: the expressions, their grid and their parameters' values, held once in
    the graph. A chunk holds the values of each expression, computed in one pass."""

    exprs: tuple[Expr, ...]
    grid: Grid
    params: dict[str, float] | None = None
    dtypes: tuple[np.dtype[Any], ...] = (_FLOAT64,)
    # The names of the arrays the expressions read, in the order their chunks follow the box in a task.
    arrays: tuple[str, ...] = ()


def _evaluate_chunk(source: _Source, box: tuple[slice, ...], *parts: npt.NDArray[Any]) -> list[npt.NDArray[Any]]:
    lo = tuple(part.start for part in box)
    hi = tuple(part.stop for part in box)
    # One thread per chunk: Dask runs chunks side by side.
    if len(source.exprs) > 1:
        given = dict(zip(source.arrays, parts))
        return evaluate_several_part(source.exprs, source.grid, lo, hi, source.params, source.dtypes, given)
    (expr,), (dtype,) = source.exprs, source.dtypes
    if source.arrays:
        return [evaluate_part(expr, source.grid, lo, hi, source.params, dtype, dict(zip(source.arrays, parts)))]
    return [evaluate_box(expr, source.grid, lo, hi, threads=1, params=source.params, dtype=dtype.type)]


def checked_expressions(
    expr: object, grid: Grid, given: dict[str, float | complex] | None, dtype: object, operands: Mapping[str, Any]
) -> tuple[list[Any] | None, list[Expr], list[np.dtype[Any]], dict[str, float] | None]:
    """The names (None unless expr is a mapping), the expressions and their dtypes of one expression or
    several (a list, tuple or mapping of them), each checked against the grid, the parameters and the
    arrays `operands`, and the real parameters' values (each complex one is put in as a constant)."""
    names, items = several_items(expr) if is_several(expr) else (None, [expr])
    values = real_values(given)
    expressions = [with_complex_params(expression_of(item, grid, [*(given or ()), *operands]), given) for item in items]
    kinds = [result_dtype(expression, dtype) for expression in expressions]
    for expression in expressions:
        check_axes(expression, grid)
        check_params(expression, values, operands)
        check_arrays(expression, operands)
    return names, expressions, kinds, values


def _widest(kinds: list[np.dtype[Any]]) -> np.dtype[Any]:
    """The dtype whose chunks of "auto" size hold the most bytes per point: the chunks all arrays share."""
    return max(kinds, key=lambda kind: kind.itemsize, default=_FLOAT64)


def lazy_operands(
    expressions: list[Expr], grid: Grid, operands: Mapping[str, Any], sizes: ChunkSizes
) -> tuple[tuple[str, ...], list[Any]]:
    """The names of the arrays the expressions read, and each as a Dask array of the grid's chunks."""
    names = tuple(dict.fromkeys(name for expression in expressions for name in used_arrays(expression, operands)))
    return names, [chunked(operands[name], grid, sizes) for name in names]


@overload
def to_dask(  # type: ignore[overload-overlap]
    expr: Mapping[_Name, Any],
    grid: Grid,
    chunks: object = ...,
    *,
    params: Mapping[str, float] | None = ...,
    dtype: object = ...,
    arrays: Mapping[str, Any] | None = ...,
) -> dict[_Name, dask.array.Array]: ...


@overload
def to_dask(  # type: ignore[overload-overlap]
    expr: list[Any],
    grid: Grid,
    chunks: object = ...,
    *,
    params: Mapping[str, float] | None = ...,
    dtype: object = ...,
    arrays: Mapping[str, Any] | None = ...,
) -> list[dask.array.Array]: ...


@overload
def to_dask(  # type: ignore[overload-overlap]
    expr: tuple[Any, ...],
    grid: Grid,
    chunks: object = ...,
    *,
    params: Mapping[str, float] | None = ...,
    dtype: object = ...,
    arrays: Mapping[str, Any] | None = ...,
) -> tuple[dask.array.Array, ...]: ...


@overload
def to_dask(
    expr: object,
    grid: Grid,
    chunks: object = ...,
    *,
    params: Mapping[str, float] | None = ...,
    dtype: object = ...,
    arrays: Mapping[str, Any] | None = ...,
) -> dask.array.Array: ...


def to_dask(
    expr: object,
    grid: Grid,
    chunks: object = "auto",
    *,
    params: Mapping[str, complex] | None = None,
    dtype: object = None,
    arrays: Mapping[str, Any] | None = None,
) -> Any:
    """The values of `expr` on `grid` as a lazy Dask array: of the dtype `evaluate` gives them (float64, bool
    for a condition, complex128 for complex values) unless `dtype` says otherwise.

    `arrays` gives the arrays the expression reads, as `evaluate` takes them, NumPy or Dask arrays: each
    chunk of the result reads the same chunk of each (a Dask array is rechunked to the result's chunks where
    its own differ, and broadcast as NumPy broadcasts it).

    `chunks` takes what Dask's own arrays take ("auto", a size for every axis, one size or byte string
    per axis, or explicit sizes per axis; -1 or None for a whole axis). The values equal
    `evaluate(expr, grid, params=params, dtype=dtype)` bit for bit whatever the chunks and the scheduler.

    Several expressions (a list or tuple of them, or a mapping of names to them) give a matching list,
    tuple or dict of arrays of the same chunks: one task computes a chunk of all of them in one pass, so
    computing them together (`dask.compute(*arrays)`) computes each chunk once.
    """
    checked_grid(grid)
    require("dask.array", "to_dask")
    given = params_of(params, grid)
    operands = arrays_of(arrays, grid, given, lazy=True)
    _, expressions, kinds, values = checked_expressions(expr, grid, given, dtype, operands)
    sizes = normalized_chunks(chunks, grid.shape, _widest(kinds), grid.names)
    # Several arrays take a task each per chunk besides the one that computes the chunk of all.
    check_graph_fits(sizes, 1 if len(expressions) == 1 else len(expressions) + 1)
    lazy = _lazy_arrays(expressions, grid, values, kinds, sizes, operands)
    return matching(expr, lazy) if is_several(expr) else lazy[0]


def _lazy_arrays(
    expressions: list[Expr],
    grid: Grid,
    values: dict[str, float] | None,
    kinds: list[np.dtype[Any]],
    sizes: ChunkSizes,
    operands: Mapping[str, Any],
) -> list[dask.array.Array]:
    """The lazy arrays of the expressions. Several share a layer of one task per chunk, which computes the
    chunk of every one; each array's chunks are items of its tasks."""
    dask_array = require("dask.array", "to_dask")
    tokenize = require("dask.base", "to_dask").tokenize
    HighLevelGraph = require("dask.highlevelgraph", "to_dask").HighLevelGraph

    if not expressions:
        return []
    names, parts = lazy_operands(expressions, grid, operands, sizes)
    token = tokenize(
        pickle.dumps((expressions, grid, _bits(values))),
        sizes,
        [kind.str for kind in kinds],
        names,
        [p.name for p in parts],
    )
    source_key = f"ravelin-grid-source-{token}"
    source = _Source(tuple(expressions), grid, values, tuple(kinds), names)

    def task(index: tuple[int, ...], box: tuple[slice, ...]) -> tuple[Any, ...]:
        return (_evaluate_chunk, source_key, box, *((part.name, *index) for part in parts))

    if len(expressions) == 1:
        keys = [f"ravelin-grid-{token}"]
        graph: dict[Any, Any] = {source_key: source}
        for index, box in _chunk_boxes(sizes):
            graph[(keys[0], *index)] = (operator.getitem, task(index, box), 0)
        layers = HighLevelGraph.from_collections(keys[0], graph, dependencies=parts)
    else:
        together = f"ravelin-grid-together-{token}"
        keys = [f"ravelin-grid-{k}-{token}" for k in range(len(expressions))]
        chunks: dict[Any, Any] = {source_key: source}
        items: list[dict[Any, Any]] = [{} for _ in keys]
        for index, box in _chunk_boxes(sizes):
            chunks[(together, *index)] = task(index, box)
            for k, key in enumerate(keys):
                items[k][(key, *index)] = (operator.getitem, (together, *index), k)
        computed = HighLevelGraph.from_collections(together, chunks, dependencies=parts)
        layers = HighLevelGraph(
            {**computed.layers, **dict(zip(keys, items))},
            {**computed.dependencies, **{key: {together} for key in keys}},
        )
    arrays: list[dask.array.Array] = []
    for key, kind in zip(keys, kinds):
        meta = np.empty((0,) * grid.ndim, dtype=kind)
        arrays.append(dask_array.Array(layers, key, chunks=sizes, dtype=kind, meta=meta))
    return arrays


def _bits(values: dict[str, float] | None) -> list[tuple[str, str]]:
    """The values by name with their exact bits, so that -0.0 and 0.0 name different graphs."""
    return sorted((name, value.hex()) for name, value in (values or {}).items())


def normalized_chunks(
    chunks: object,
    shape: tuple[int, ...],
    dtype: np.dtype[Any] = _FLOAT64,
    names: tuple[str, ...] | None = None,
) -> ChunkSizes:
    """`chunks` as explicit sizes per axis for an array of `shape` and `dtype`, or ValueError saying which
    axis, what is wrong and what to give instead. `names` are the axes' names, which a dict of chunks may
    use as keys besides their indices. "auto" sizes come from Dask's `array.chunk-size` (128 MiB unless
    configured).

    Chunk sizes are whole numbers of points: ints, or floats of integral value; each axis's explicit sizes
    add up to its points. A single size larger than its axis is the whole axis."""
    normalize_chunks = require("dask.array.core", "chunks").normalize_chunks

    where = f"invalid chunks {chunks!r} for a grid of shape {shape}"
    per_axis = _chunks_per_axis(chunks, shape, names, where)
    try:
        sizes: ChunkSizes = normalize_chunks(per_axis, shape=shape, dtype=dtype)
    except (ValueError, TypeError) as exc:
        # Dask's messages can run on with links to its documentation; the first line says it.
        reason = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        raise ValueError(f"{where}: {reason}") from None
    except MemoryError:
        raise OutOfMemory(
            f"chunks {chunks!r} for a grid of shape {shape} are more than memory can list (Dask keeps every "
            "chunk's size): pass larger chunks"
        ) from None
    for axis, axis_sizes in enumerate(sizes):
        if not all(isinstance(size, int) and size >= 1 for size in axis_sizes):
            raise ValueError(f"{where}: axis {axis} has chunk sizes {axis_sizes}; every chunk needs at least one point")
    return tuple(tuple(int(size) for size in axis_sizes) for axis_sizes in sizes)


def check_graph_fits(sizes: ChunkSizes, tasks: int = 1) -> None:
    """MemoryError, before the graph is built, when its tasks (`tasks` per chunk) would not fit in memory."""
    count = math.prod(len(axis_sizes) for axis_sizes in sizes)
    available = available_memory()
    needed = count * tasks * _GRAPH_BYTES_PER_CHUNK
    if available is not None and needed > available:
        shape = tuple(sum(axis_sizes) for axis_sizes in sizes)
        chunk = tuple(axis_sizes[0] for axis_sizes in sizes)
        raise OutOfMemory(
            f"a grid of shape {shape} in chunks of {chunk} points has {count:,} chunks, whose task graph needs "
            f"about {needed / 2**30:.3g} GiB but only {available / 2**30:.3g} GiB of memory is available: pass "
            "larger chunks"
        )


def resource_failure(error: BaseException, doing: str, advice: str) -> Exception | None:
    """`error` saying what ran out and what to do (`advice`, or raising the limits), when `doing` ran out of
    memory or could not start a thread; None for any other failure, and for an OutOfMemory, which says it."""
    doing = f" {doing}" if doing else ""
    if isinstance(error, OutOfMemory):
        return None
    if isinstance(error, MemoryError):
        detail = f" ({' '.join(str(error).split())})" if str(error).strip() else ""
        return OutOfMemory(f"out of memory{doing}{detail}: {advice}, or raise this process's memory limit (ulimit -v)")
    if isinstance(error, RuntimeError) and "can't start new thread" in str(error):
        return RuntimeError(
            f"could not start a thread{doing}, for want of memory or of threads: {advice}, or raise this "
            "process's limits (ulimit -v for memory, ulimit -u for processes and threads)"
        )
    return None


_WHOLE_AXIS_HINT = "give a positive whole number of points, -1 or None for the whole axis, 'auto' or a byte size"


def _chunks_per_axis(
    chunks: object, shape: tuple[int, ...], names: tuple[str, ...] | None, where: str
) -> tuple[Any, ...]:
    """One checked entry per axis, in the forms Dask reads: a size of at most the axis's points, "auto", a
    byte size, or the axis's explicit sizes."""
    ndim = len(shape)
    labels = [repr(names[d]) if names else str(d) for d in range(ndim)]
    chunks = _plain(chunks)
    if chunks is None:
        raise ValueError(
            f"{where}: give 'auto', one size for every axis, one entry per axis or a dict by axis "
            "(None stands for a whole axis in place of one axis's entry)"
        )
    if isinstance(chunks, dict):
        entries: list[object] = [None] * ndim
        given: dict[int, object] = {}
        for key, entry in chunks.items():
            axis = _chunk_axis(key, ndim, names, where)
            if axis in given:
                raise ValueError(
                    f"{where}: the keys {given[axis]!r} and {key!r} both name axis {labels[axis]}: give one"
                )
            given[axis] = key
            entries[axis] = entry
    elif isinstance(chunks, (tuple, list)):
        entries = list(chunks)
        # Dask reads a flat tuple of sizes of a 1-D array as that axis's sizes.
        if ndim == 1 and len(entries) > 1 and all(_is_scalar_entry(entry) for entry in entries):
            entries = [entries]
        if len(entries) != ndim:
            axes = f"{ndim} dimension{'s' if ndim != 1 else ''}" + (f" ({', '.join(names)})" if names else "")
            raise ValueError(
                f"{where}: {len(entries)} entries for a grid of {axes}: give one entry per axis, one size for "
                "every axis, or a dict by axis"
            )
    else:
        entries = [chunks] * ndim
    return tuple(_axis_chunks(entry, extent, label, where) for entry, extent, label in zip(entries, shape, labels))


def _plain(value: object) -> object:
    """NumPy arrays as lists (a 0-d one as its number), NumPy scalars as Python's."""
    if isinstance(value, (np.ndarray, np.generic)):
        return value.tolist()
    return value


def _is_scalar_entry(entry: object) -> bool:
    return isinstance(entry, (numbers.Number, str)) and not isinstance(entry, (bool, np.bool_))


def _chunk_axis(key: object, ndim: int, names: tuple[str, ...] | None, where: str) -> int:
    """The axis a key of a dict of chunks names: an axis name, or an index (negative from the end)."""
    if isinstance(key, str):
        if names is None or key not in names:
            have = f"its axes are {', '.join(names)}" if names else "name axes by index here"
            raise ValueError(f"{where}: the grid has no axis {key!r}; {have}")
        return names.index(key)
    if isinstance(key, (int, np.integer)) and not isinstance(key, (bool, np.bool_)):
        if not -ndim <= key < ndim:
            raise ValueError(f"{where}: the grid has no axis {key}; its axes are indexed 0 to {ndim - 1}")
        return int(key) % ndim
    raise ValueError(f"{where}: a key of a dict of chunks is an axis name or index, got {key!r}")


def _axis_chunks(entry: object, extent: int, label: str, where: str) -> Any:
    """An axis's entry of `chunks`, checked: its size (at most `extent`), "auto", a byte size or its
    explicit sizes, which add up to `extent`."""
    entry = _plain(entry)
    if entry is None:
        return extent
    if isinstance(entry, str):
        if entry != "auto":
            _check_byte_size(entry, label, where)
        return entry
    if isinstance(entry, (tuple, list)):
        explicit = tuple(_points(size, label, where, whole_axis=False) for size in entry)
        if sum(explicit) != extent:
            raise ValueError(
                f"{where}: axis {label}'s chunk sizes {explicit} add up to {sum(explicit)}, not to the axis's "
                f"{extent} points: give sizes that add up to {extent}"
            )
        return explicit
    size = _points(entry, label, where, whole_axis=True)
    return extent if size == -1 else min(size, extent)


def _points(size: object, label: str, where: str, *, whole_axis: bool) -> int:
    """A chunk size as an int: a positive whole number (or -1 where it may mean the whole axis)."""
    hint = _WHOLE_AXIS_HINT if whole_axis else "give positive whole numbers of points"
    size = _plain(size)
    if isinstance(size, bool):
        raise ValueError(f"{where}: axis {label}: a chunk size must be a number, not {size!r}; {hint}")
    if isinstance(size, int):
        count = size
    elif isinstance(size, float):
        if not math.isfinite(size):
            raise ValueError(f"{where}: axis {label}: the chunk size {size!r} is not a number of points; {hint}")
        if not size.is_integer():
            raise ValueError(
                f"{where}: axis {label}: chunk sizes are whole numbers of points (integers), not {size!r}; "
                f"give {math.floor(size)} or {math.ceil(size)}"
            )
        count = int(size)
    else:
        raise ValueError(f"{where}: axis {label}: a chunk size must be a number, not {size!r}; {hint}")
    if count >= 1 or (count == -1 and whole_axis):
        return count
    raise ValueError(
        f"{where}: axis {label}: chunk sizes must be positive"
        + (" (or -1 for a whole axis)" if whole_axis else "")
        + f", got {size!r}; {hint}"
    )


def _check_byte_size(text: str, label: str, where: str) -> None:
    parse_bytes = require("dask.utils", "chunks").parse_bytes
    try:
        nbytes = parse_bytes(text)
    except (ValueError, TypeError):
        raise ValueError(
            f"{where}: axis {label}: could not interpret {text!r} as a number of bytes; give 'auto' or a size "
            "such as '64MiB'"
        ) from None
    if nbytes < 1:
        raise ValueError(f"{where}: axis {label}: the byte size {text!r} is not positive; give one such as '64MiB'")


def _chunk_boxes(sizes: ChunkSizes) -> Iterator[tuple[tuple[int, ...], tuple[slice, ...]]]:
    """Each chunk's block index and its box in the grid, as one slice per axis."""
    per_axis = []
    for axis_sizes in sizes:
        edges = (0, *accumulate(axis_sizes))
        per_axis.append([(i, slice(edges[i], edges[i + 1])) for i in range(len(axis_sizes))])
    for blocks in product(*per_axis):
        yield tuple(i for i, _ in blocks), tuple(part for _, part in blocks)


def attributes(
    expression: Expr, grid: Grid, values: Mapping[str, float] | None, arrays: Mapping[str, Any] | None = None
) -> dict[str, Any]:
    """What a labelled array or a store says of its values: the formula ("expression"), the grid's axes
    as given ("grid": start, stop and num, with "scale": "log" for a logarithmic axis, or "points" for an
    axis given by its points; the coordinates hold every axis's points), the parameters' values
    ("params", when there are any) and the names of the arrays the formula reads, each with its shape and
    dtype ("arrays", when it reads any: their values are the caller's, not stored)."""
    axes: dict[str, Any] = {}
    for axis in grid.names:
        spec = grid.spec(axis)
        if isinstance(spec, Geomspace):
            axes[axis] = {"start": spec.start, "stop": spec.stop, "num": spec.num, "scale": "log"}
        else:
            axes[axis] = "points" if isinstance(spec, np.ndarray) else dict(zip(("start", "stop", "num"), spec))
    # repr is the formula, or a short placeholder for a tree too large to print.
    described: dict[str, Any] = {"expression": repr(expression), "grid": axes}
    if values:
        described["params"] = dict(values)
    operands = arrays or {}
    read = used_arrays(expression, operands)
    if read:
        described["arrays"] = {
            name: {"shape": [int(size) for size in operands[name].shape], "dtype": str(operands[name].dtype)}
            for name in read
        }
    return described


@overload
def to_zarr(  # type: ignore[overload-overlap]
    expr: Mapping[str, Any],
    grid: Grid,
    path: OutputPath,
    chunks: object = ...,
    *,
    overwrite: bool = ...,
    compute: Literal[True] = ...,
    params: Mapping[str, float] | None = ...,
    dtype: object = ...,
    name: str = ...,
    arrays: Mapping[str, Any] | None = ...,
) -> dict[str, zarr.Array[Any]]: ...


@overload
def to_zarr(
    expr: object,
    grid: Grid,
    path: OutputPath,
    chunks: object = ...,
    *,
    overwrite: bool = ...,
    compute: Literal[True] = ...,
    params: Mapping[str, complex] | None = ...,
    dtype: object = ...,
    name: str = ...,
) -> zarr.Array[Any]: ...


@overload
def to_zarr(
    expr: object,
    grid: Grid,
    path: OutputPath,
    chunks: object = ...,
    *,
    overwrite: bool = ...,
    compute: Literal[False],
    params: Mapping[str, complex] | None = ...,
    dtype: object = ...,
    name: str = ...,
) -> Delayed: ...


def to_zarr(
    expr: object,
    grid: Grid,
    path: OutputPath,
    chunks: object = "auto",
    *,
    overwrite: bool = False,
    compute: bool = True,
    params: Mapping[str, complex] | None = None,
    dtype: object = None,
    name: str = "f",
    arrays: Mapping[str, Any] | None = None,
) -> zarr.Array[Any] | dict[str, zarr.Array[Any]] | Delayed:
    """Write the values of `expr` on `grid` to a new Zarr store at the local directory `path` (a str,
    bytes or path-like object, always a path of this machine, never a URL).

    The store is a group: the values are its array `name` (of the dtype `evaluate` gives them, float64,
    bool for a condition or complex128, unless `dtype` says otherwise), with the grid's axes as dimension names and the
    attributes of `attributes`; each axis's points are the array of the axis's name.
    `xarray.open_dataarray(path, engine="zarr")` opens it as `to_xarray` gives it.

    Each chunk of `to_dask(expr, grid, chunks)` is computed and written by one task, on whatever Dask
    scheduler is active (a `dask.distributed` client when one is); a process holds a bounded number of
    bytes of chunks at once, at least one chunk. The store's chunks are those chunks: every chunk along an
    axis must have the same size except the last. The store is written under a hidden name beside `path`
    and moved there once complete, so a failed or interrupted write leaves nothing at `path` (and the
    previous store, when overwriting). An existing `path` is an error unless `overwrite` is true; a
    directory that holds something other than a Zarr store is never replaced, nor a store this process
    may not remove (PermissionError, before any work, leaving it whole). A failure for want of memory or
    threads is a MemoryError or RuntimeError that says so and what to do.

    `arrays` gives the arrays the expression reads, NumPy or Dask arrays, as `to_dask` takes them.

    Returns the array of values at `path`; with `compute=False`, the Dask Delayed that writes the store
    and moves it to `path` (keep it until it has run: once it is dropped, a later write to `path` removes
    what an unfinished run left).

    Several expressions, a mapping of array names to them, are written to one store, an array each (with
    its own attributes), every chunk of all of them computed in one pass, and a dict of the arrays by name
    returned; `xarray.open_zarr(path)` opens the store as the Dataset `to_xarray` gives them. A list or
    tuple of them names no array, and is refused (TypeError).
    """
    checked_grid(grid)
    require_all([("dask.array", "to_zarr"), ("zarr", "to_zarr")])
    dask = require("dask", "to_zarr")
    import zarr

    given = params_of(params, grid)
    operands = arrays_of(arrays, grid, given, lazy=True)
    if is_several(expr) and not isinstance(expr, Mapping):
        raise TypeError(
            f"to_zarr stores several expressions as arrays by name, and a {type(expr).__name__} names none: give "
            "a mapping of array names to expressions, such as {'f': f, 'fx': fx} or dict(zip(names, expressions))"
        )
    names, expressions, kinds, values = checked_expressions(expr, grid, given, dtype, operands)
    stored_names = [name] if names is None else names
    if not expressions:
        raise ValueError("to_zarr: the mapping holds no expression to store")
    sizes = normalized_chunks(chunks, grid.shape, _widest(kinds), grid.names)
    check_store_chunks(sizes)
    check_graph_fits(sizes)
    for array_name in stored_names:
        check_array_name(array_name, grid)
    # Absolute: workers of a cluster may run in another directory.
    target = output_path(path)
    remove_leftovers(target)
    if os.path.lexists(target):
        if not overwrite:
            raise FileExistsError(f"{target} already exists: pass overwrite=True to replace it")
        if not replaceable(target):
            raise FileExistsError(f"{target} is a directory that is not a Zarr store: not replacing it")
        check_removable(target)
    staged = StagedOutput(target, overwrite=overwrite, replaceable=replaceable)
    try:
        writes = store_writes(
            expressions, grid, values, kinds, sizes, staged, stored_names, commit=not compute, arrays=operands
        )
        if not compute:
            return writes
        dask.compute(writes)
        staged.commit()
    except OSError as error:
        staged.discard()
        raise staged.explained(error) from None
    except BaseException as error:
        staged.discard()
        advice = "pass smaller chunks, or run fewer threads (dask.config.set(num_workers=2))"
        explained = resource_failure(error, f"writing {target}", advice)
        if explained is not None:
            raise explained from None
        raise
    stored = {array_name: zarr.open_array(Path(target), path=array_name, mode="r+") for array_name in stored_names}
    return stored if names is not None else stored[name]


def check_array_name(name: object, grid: Grid) -> None:
    if not isinstance(name, str) or not name or "/" in name or name.startswith("."):
        raise ValueError(f"name must be a non-empty str without '/' that does not start with '.', got {name!r}")
    if name in grid.names:
        raise ValueError(f"name {name!r} is also an axis of the grid, whose points are stored under it: pass another")


def replaceable(path: str) -> bool:
    """Whether an overwrite may replace `path`: anything but a directory that holds other than a Zarr store."""
    if not os.path.isdir(path) or os.path.islink(path):
        return True
    return is_zarr_store(path) or not os.listdir(path)


def store_writes(
    expressions: list[Expr],
    grid: Grid,
    values: dict[str, float] | None,
    dtypes: list[np.dtype[Any]],
    sizes: ChunkSizes,
    staged: StagedOutput,
    names: list[str],
    *,
    commit: bool,
    arrays: Mapping[str, Any] | None = None,
) -> Delayed:
    """Create the store at `staged.temporary` and return the Delayed that writes its chunks (the values of
    each expression under its name, a chunk of all of them in one task, and the coordinates), then commits
    `staged` when `commit` is true. `arrays`: those the expressions read."""
    tokenize = require("dask.base", "to_zarr").tokenize
    make_delayed = require("dask.delayed", "to_zarr").Delayed
    HighLevelGraph = require("dask.highlevelgraph", "to_zarr").HighLevelGraph

    with signals_deferred():
        _create_store(staged.temporary, expressions, grid, values, dtypes, sizes, names, arrays or {})
    read, parts = lazy_operands(expressions, grid, arrays or {}, sizes)
    token = tokenize(
        pickle.dumps((expressions, grid, _bits(values))),
        sizes,
        [dtype.str for dtype in dtypes],
        staged.temporary,
        names,
        read,
        [part.name for part in parts],
    )
    graph: dict[Any, Any] = {}
    written: list[Any] = []

    def add(
        key: str,
        source: _Source,
        targets: tuple[str, ...],
        boxes: Iterator[tuple[tuple[int, ...], tuple[slice, ...]]],
        chunks: tuple[Any, ...] = (),
    ) -> None:
        source_key, target_key = f"{key}-source", f"{key}-target"
        graph[source_key] = source
        graph[target_key] = _ChunkTarget(staged.temporary, targets, staged.lock)
        for index, box in boxes:
            graph[(key, *index)] = (_write_chunk, source_key, target_key, box, *((c.name, *index) for c in chunks))
            written.append((key, *index))

    add(
        f"ravelin-grid-write-{token}",
        _Source(tuple(expressions), grid, values, tuple(dtypes), read),
        tuple(names),
        _chunk_boxes(sizes),
        tuple(parts),
    )
    for axis, axis_sizes in zip(grid.names, sizes):
        points = Grid(**{axis: grid.spec(axis)})
        add(f"ravelin-grid-write-{axis}-{token}", _Source((Axis(axis),), points), (axis,), _chunk_boxes((axis_sizes,)))
    done = f"ravelin-grid-stored-{token}"
    if commit:
        graph[f"{done}-staged"] = staged
        graph[done] = (_commit, f"{done}-staged", written)
    else:
        graph[done] = (_all_written, written)
    delayed: Delayed = make_delayed(done, HighLevelGraph.from_collections(done, graph, dependencies=parts))
    return delayed


def _create_store(
    root: str,
    expressions: list[Expr],
    grid: Grid,
    values: dict[str, float] | None,
    dtypes: list[np.dtype[Any]],
    sizes: ChunkSizes,
    names: list[str],
    arrays: Mapping[str, Any],
) -> None:
    import zarr

    # A Path, never a str: zarr reads a str as a URL, where '#', '?' and newlines mean other things.
    store = Path(root)
    group = zarr.open_group(store, mode="w-")
    for axis, axis_sizes in zip(grid.names, sizes):
        group.create_array(
            axis, shape=(len(grid.coords(axis)),), chunks=(axis_sizes[0],), dtype="float64", dimension_names=[axis]
        )
    for name, expression, dtype in zip(names, expressions, dtypes):
        group.create_array(
            name,
            shape=grid.shape,
            chunks=tuple(axis_sizes[0] for axis_sizes in sizes),
            dtype=dtype,
            # Unwritten chunks read as NaN, never as plausible values (and no store is moved into place with
            # any); truth values have no such value.
            fill_value=np.nan if dtype.kind in "fc" else False,
            dimension_names=grid.names,
            attributes=attributes(expression, grid, values, arrays),
        )
    with warnings.catch_warnings():
        # Consolidated metadata is zarr-python's addition to format 3; xarray opens faster, without a warning.
        warnings.simplefilter("ignore", zarr.errors.ZarrUserWarning)
        zarr.consolidate_metadata(store)


@dataclass(frozen=True)
class _ChunkTarget:
    """Where write tasks put their chunks: the store, its arrays (one per expression of the source), and the
    lock file of the run, which exists for as long as the run wants its chunks."""

    root: str
    arrays: tuple[str, ...]
    lock: str


class _WriteBudget:
    """The bytes of chunk values this process holds to write: a chunk waits while others hold the budget,
    so memory stays bounded whatever the chunk size and the number of threads Dask runs."""

    def __init__(self) -> None:
        self._held = 0
        self._changed = threading.Condition()

    @contextlib.contextmanager
    def held(self, nbytes: int) -> Iterator[None]:
        with self._changed:
            while self._held and self._held + nbytes > _write_budget_bytes():
                self._changed.wait()
            self._held += nbytes
        try:
            yield
        finally:
            with self._changed:
                self._held -= nbytes
                self._changed.notify_all()


_write_budget = _WriteBudget()


def _write_budget_bytes() -> int:
    """_WRITE_BUDGET_BYTES, or a quarter of the memory available (and of a Dask worker's limit) if less."""
    bounds = [_WRITE_BUDGET_BYTES]
    available = available_memory()
    if available is not None:
        bounds.append(available // 4)
    distributed = sys.modules.get("distributed")
    if distributed is not None:
        try:
            limit = distributed.get_worker().memory_limit
        except (ValueError, AttributeError):
            limit = None
        if isinstance(limit, int) and limit > 0:
            bounds.append(limit // 4)
    return min(bounds)


def _write_chunk(source: _Source, target: _ChunkTarget, box: tuple[slice, ...], *parts: npt.NDArray[Any]) -> None:
    import zarr

    nbytes = math.prod(part.stop - part.start for part in box) * sum(dtype.itemsize for dtype in source.dtypes)
    with _write_budget.held(nbytes):
        if not os.path.exists(target.lock):
            return  # the run is over: failed, cancelled or interrupted
        chunks = _evaluate_chunk(source, box, *parts)
        if os.path.exists(target.lock):
            try:
                for array, chunk in zip(target.arrays, chunks):
                    zarr.open_array(Path(target.root), path=array, mode="r+")[box] = chunk
            except OSError as error:
                # Zarr's writes report the system's reason without the file: name the store.
                raise OSError(error.errno, error.strerror or str(error), error.filename or target.root) from None
    if not os.path.exists(target.lock):
        # The run ended while this chunk was written, which may have made the store's directories again.
        remove_path(target.root)


def _all_written(_: list[None]) -> None:
    return None


def _commit(staged: StagedOutput, _: list[None]) -> None:
    staged.commit()


def check_store_chunks(sizes: ChunkSizes) -> None:
    for axis, axis_sizes in enumerate(sizes):
        if any(size != axis_sizes[0] for size in axis_sizes[:-1]) or axis_sizes[-1] > axis_sizes[0]:
            raise ValueError(
                f"a Zarr store needs chunks of one size along each axis (the last may be smaller); "
                f"axis {axis} has {axis_sizes}"
            )


def is_zarr_store(path: str) -> bool:
    """True when the directory `path` holds Zarr metadata at its top."""
    return any(os.path.exists(os.path.join(path, marker)) for marker in _ZARR_MARKERS)
