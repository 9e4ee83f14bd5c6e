"""Sums, means, extremes and integrals of an expression over a grid, without the array of its values.

The native plan walks the grid block by block as evaluate does and folds each block into a state: an exact
sum (a fixed-point number wide enough for any sum of doubles), or the extreme value with its first index.
States of different parts of the grid merge exactly, so the result is the same bits whatever the threads,
the boxes and the chunks; a sum is the exact sum of the values rounded once. Along axes that are kept, each
point of the kept axes has its own state, computed a slab of them at a time so that memory stays bounded.

With `chunks=` the same reduction is a Dask graph: one task per chunk of the grid reduces its box to states
(no values are ever held), and the states are merged in a fixed order.
"""

from __future__ import annotations

import builtins
import functools
import math
import operator
import pickle
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field, replace
from itertools import product
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import numpy.typing as npt

from ._optional import require
from .complexvalues import parts as complex_parts
from .complexvalues import real_expression, with_complex_values
from .evaluate import (
    MAX_POINTS,
    _grid_of,
    _plan,
    _walks,
    is_several,
    lowered_with_arrays,
    matching,
    plan_of,
    several_items,
)
from .expr import Const, Expr, is_condition
from .grid import AxisSpec, Grid
from .inputs import check_params, expression_of, params_of
from .lower import check_axes, native
from .operands import arrays_of, check_arrays, chunked, used_arrays
from .threads import thread_count

if TYPE_CHECKING:
    import dask.array
    from dask.delayed import Delayed

# The states of a call's cells take at most this many bytes (summed over its threads); an exact sum is
# about 570 bytes, an extreme 24.
_STATE_BUDGET_BYTES = 64 * 2**20
_SUM_STATE_BYTES = 576
_EXTREME_STATE_BYTES = 24
# States merged by one task of a Dask graph.
_MERGE_FAN_IN = 8


class _Kind(NamedTuple):
    name: str
    fold: str  # as the native Fold names it: "sum" (exact), "minimum" or "maximum"
    rule: str  # as the native Rule names it: "none", "trapezoid" or "simpson"
    gives_index: bool  # the result is the index of the extreme


_KINDS = {
    "sum": _Kind("sum", "sum", "none", False),
    "mean": _Kind("mean", "sum", "none", False),
    "min": _Kind("min", "minimum", "none", False),
    "max": _Kind("max", "maximum", "none", False),
    "argmin": _Kind("argmin", "minimum", "none", True),
    "argmax": _Kind("argmax", "maximum", "none", True),
    "trapezoid": _Kind("trapezoid", "sum", "trapezoid", False),
    "simpson": _Kind("simpson", "sum", "simpson", False),
}
METHODS = ("trapezoid", "simpson")
# The keywords of every reduction besides the axes (integrate has method too).
_OPTIONS = ("axis", "params", "threads", "chunks", "arrays")
KINDS = tuple(_KINDS)


def reduced_axes(axis: object, grid: Grid, *, single: bool = False) -> tuple[int, ...]:
    """The dimensions `axis` names (None: all of them), as NumPy takes an axis: a name or an index
    (negative from the end), or a tuple of them. `single`: one axis or None only, as NumPy's argmin."""
    if axis is None:
        return tuple(range(grid.ndim))
    if isinstance(axis, (tuple, list)):
        if single:
            raise TypeError("argmin and argmax take one axis (a name or an index) or None, not a tuple")
        dims = [_dimension(item, grid) for item in axis]
        if len(set(dims)) != len(dims):
            raise ValueError(f"axis {axis!r} names an axis more than once")
        return tuple(sorted(dims))
    return (_dimension(axis, grid),)


def _dimension(item: Any, grid: Grid) -> int:
    if isinstance(item, str):
        return grid.index(item)
    if isinstance(item, (bool, np.bool_)):
        raise TypeError(f"an axis is a name or an int, got {item!r}")
    try:
        index = operator.index(item)
    except TypeError:
        raise TypeError(f"an axis is a name or an int, got {type(item).__name__}") from None
    if not -grid.ndim <= index < grid.ndim:
        raise np.exceptions.AxisError(index, grid.ndim)
    return index % grid.ndim


def _method_kind(method: object) -> _Kind:
    if not isinstance(method, str) or method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, got {method!r}")
    return _KINDS[method]


def _cell_caps(kept_shape: Sequence[int], cells: int) -> list[int]:
    """Per kept axis, the most points of a slab along it, so that a slab has at most `cells` points
    (at least one along each axis)."""
    caps = [1] * len(kept_shape)
    inner = 1
    for d in reversed(range(len(kept_shape))):
        caps[d] = builtins.max(1, builtins.min(kept_shape[d], cells // inner))
        inner *= caps[d]
    return caps


def _slabs(lo: Sequence[int], hi: Sequence[int], caps: Sequence[int]) -> Iterator[tuple[tuple[int, int], ...]]:
    """The pieces of the box [lo, hi) of at most caps[d] points along each axis, in C order."""
    ranges = [[(a, builtins.min(a + cap, b)) for a in range(a0, b, cap)] for a0, b, cap in zip(lo, hi, caps)]
    yield from product(*ranges)


_Slab = tuple[list[int], list[int], tuple[int, ...], tuple[slice, ...]]


def _slab_boxes(kept: list[int], lo: Sequence[int], hi: Sequence[int], caps: Sequence[int]) -> Iterator[_Slab]:
    """The slabs of the box [lo, hi) along the kept axes, at most caps[k] points along kept axis k: each its
    box (lo, hi), its shape over the kept axes and where its cells are among the box's."""
    for slab in _slabs([lo[d] for d in kept], [hi[d] for d in kept], caps):
        box_lo, box_hi = list(lo), list(hi)
        for d, (a, b) in zip(kept, slab):
            box_lo[d], box_hi[d] = a, b
        yield (
            box_lo,
            box_hi,
            tuple(b - a for a, b in slab),
            tuple(slice(a - lo[d], b - lo[d]) for d, (a, b) in zip(kept, slab)),
        )


# How an eager reduction shows its progress: the most rows of the first axis walked at a time, and what is
# told the points of each piece once it is done.
_Progress = tuple[int, Callable[[int], None]]


@dataclass(frozen=True)
class _Reducing:
    """A reduction of an expression on a grid: what every task of its graph reads."""

    expr: Expr
    grid: Grid
    params: dict[str, float] | None
    kind: _Kind
    reduced: tuple[bool, ...]
    # The powers of two that scale the weights of an integral in its states, per axis: the same for every
    # box, so that the states of any chunks merge; the integral is the states' sums times 2**sum(shifts).
    shifts: tuple[int, ...] = ()
    # The expression is a condition, whose values are 1.0 and 0.0: its sum is a count and its extremes
    # truth values, as NumPy gives them of a boolean array.
    condition: bool = False
    # The arrays the expression reads by name: the whole grid's, or with `window` (origins, shape) the parts
    # that hold the points of that box (a task's chunks).
    arrays: Mapping[str, Any] = field(default_factory=dict)
    window: tuple[tuple[int, ...], tuple[int, ...]] | None = None

    def plan(self) -> Any:
        if self.window is None:
            return plan_of(self.expr, self.grid, self.params, self.arrays)
        origins, shape = self.window
        return plan_of(self.expr, self.grid, self.params, self.arrays, shape, origins)

    def kept(self) -> list[int]:
        return [d for d, r in enumerate(self.reduced) if not r]

    def count(self) -> int:
        """The points each cell reduces."""
        return math.prod(n for n, r in zip(self.grid.shape, self.reduced) if r)

    def states(self, lo: Sequence[int], hi: Sequence[int], threads: int) -> Any:
        fold, rule = native().Fold[self.kind.fold], native().Rule[self.kind.rule]
        return self.plan().reduce(fold, rule, list(self.reduced), list(lo), list(hi), threads, list(self.shifts))

    def counts(self) -> bool:
        """Whether the result is the number of points where a condition holds (or its fraction)."""
        return self.condition and self.kind.name in ("sum", "mean")

    def dtype(self) -> np.dtype[Any]:
        if self.kind.gives_index or (self.counts() and self.kind.name == "sum"):
            return np.dtype(np.int64)
        if self.condition and self.kind.fold != "sum":
            return np.dtype(np.bool_)
        return np.dtype(np.float64)

    def finish(self, states: Any, shape: tuple[int, ...]) -> npt.NDArray[Any]:
        """The results of the cells, of the given shape."""
        if self.counts():
            values: npt.NDArray[Any] = states.counts()
            if self.kind.name == "mean":
                values = _fractions(values, self.count())
        elif self.kind.fold == "sum":
            values = states.sums(builtins.sum(self.shifts))
            if self.kind.name == "mean":
                values = values / float(self.count())
        else:
            extreme, index = states.extremes()
            values = index if self.kind.gives_index else extreme
            if not self.kind.gives_index and self.folds_runs():
                values[np.isnan(values)] = np.nan
        return values.reshape(shape).astype(self.dtype(), copy=False)

    def folds_runs(self) -> bool:
        """Whether NumPy's minimum and maximum fold runs of values in memory, the axes after the last one
        reduced having a single point. A run with a NaN folds to NumPy's default NaN (positive, quiet, no
        payload); along other axes NumPy keeps the first NaN's own bits, as the states do. (Its vector
        loops leave the last few values of a run to a scalar loop, which keeps a NaN's bits there: how
        many depends on the processor, so that case is not followed.)"""
        longer = [reduced for n, reduced in zip(self.grid.shape, self.reduced) if n > 1]
        return bool(longer) and longer[-1]

    def state_bytes(self) -> int:
        return _SUM_STATE_BYTES if self.kind.fold == "sum" else _EXTREME_STATE_BYTES

    def results(self, states: Any, shape: tuple[int, ...]) -> list[npt.NDArray[Any]]:
        return [self.finish(states, shape)]

    def dtypes(self) -> list[np.dtype[Any]]:
        return [self.dtype()]

    @staticmethod
    def merge(into: Any, other: Any) -> None:
        into.merge(other)

    def identity(self) -> tuple[str, bytes]:
        """The reduction's kind and what its results depend on but its box and arrays, for a graph's name."""
        return self.kind.name, pickle.dumps((self.expr, self.grid, self.params, self.kind, self.reduced))


@dataclass(frozen=True)
class _Together:
    """Reductions of the same grid, axes and parameters whose expressions are walked together: the distinct
    expressions of a walk are the outputs of one plan (one walk per last axis they use), and each reduction
    folds its own. Its states are a list, one per reduction."""

    reducings: tuple[_Reducing, ...]
    # The arrays the expressions read, and the window of a task's parts of them, as a _Reducing's.
    arrays: Mapping[str, Any] = field(default_factory=dict)
    window: tuple[tuple[int, ...], tuple[int, ...]] | None = None

    @property
    def grid(self) -> Grid:
        return self.reducings[0].grid

    @property
    def reduced(self) -> tuple[bool, ...]:
        return self.reducings[0].reduced

    def kept(self) -> list[int]:
        return self.reducings[0].kept()

    def state_bytes(self) -> int:
        return builtins.sum(reducing.state_bytes() for reducing in self.reducings)

    def dtypes(self) -> list[np.dtype[Any]]:
        return [reducing.dtype() for reducing in self.reducings]

    def walks(self) -> list[tuple[Any, list[tuple[Any, Any, int, list[int]]], list[int]]]:
        """Per walk: its plan, the reductions it folds as the native plan takes them, and their indices."""
        grid = self.grid
        expressions = list(dict.fromkeys(reducing.expr for reducing in self.reducings))
        shape, origins = (grid.shape, (0,) * grid.ndim) if self.window is None else (self.window[1], self.window[0])
        lowered, operands = lowered_with_arrays(
            expressions, grid, self.reducings[0].params, self.arrays, shape, origins
        )
        found = []
        for group, plan in _walks(lowered, grid, operands):
            walked = [expressions[k] for k in group]
            mine = [k for k, reducing in enumerate(self.reducings) if reducing.expr in walked]
            specs = [
                (
                    native().Fold[self.reducings[k].kind.fold],
                    native().Rule[self.reducings[k].kind.rule],
                    walked.index(self.reducings[k].expr),
                    list(self.reducings[k].shifts),
                )
                for k in mine
            ]
            found.append((plan, specs, mine))
        return found

    def states(self, lo: Sequence[int], hi: Sequence[int], threads: int, walks: list[Any] | None = None) -> list[Any]:
        states: list[Any] = [None] * len(self.reducings)
        for plan, specs, mine in self.walks() if walks is None else walks:
            for k, state in zip(mine, plan.reduce_several(specs, list(self.reduced), list(lo), list(hi), threads)):
                states[k] = state
        return states

    def results(self, states: list[Any], shape: tuple[int, ...]) -> list[npt.NDArray[Any]]:
        return [reducing.finish(state, shape) for reducing, state in zip(self.reducings, states)]

    @staticmethod
    def merge(into: list[Any], other: list[Any]) -> None:
        for mine, theirs in zip(into, other):
            mine.merge(theirs)

    def identity(self) -> tuple[str, bytes]:
        parts = [(reducing.expr, reducing.kind, reducing.shifts) for reducing in self.reducings]
        return "reduce", pickle.dumps((parts, self.grid, self.reducings[0].params, self.reduced))


_Source = _Reducing | _Together


def _values(
    source: _Source, lo: Sequence[int], hi: Sequence[int], threads: int, progress: _Progress | None = None
) -> list[npt.NDArray[Any]]:
    """The results of the box [lo, hi) (whole along the reduced axes), over its kept axes, a slab of them at
    a time. With `progress` (rows, report) the box is walked at most `rows` rows of the first axis at a
    time, and report is given the points of each piece as it is done."""
    kept = source.kept()
    shape = tuple(hi[d] - lo[d] for d in kept)
    outs = [np.empty(shape, dtype=dtype) for dtype in source.dtypes()]
    caps = _cell_caps(shape, builtins.max(1, _STATE_BUDGET_BYTES // (source.state_bytes() * threads)))
    if progress is not None and kept and kept[0] == 0:
        caps[0] = builtins.min(caps[0], progress[0])
    # The plans of several reductions are made once for all the slabs.
    states: Callable[..., Any] = source.states
    if isinstance(source, _Together):
        states = functools.partial(source.states, walks=source.walks())
    for box_lo, box_hi, part, where in _slab_boxes(kept, lo, hi, caps):
        if progress is None:
            found = states(box_lo, box_hi, threads)
        else:
            found = _states_by_rows(source, states, box_lo, box_hi, threads, progress)
        for out, values in zip(outs, source.results(found, part)):
            out[where] = values
    return outs


def _states_by_rows(
    source: _Source,
    states: Callable[..., Any],
    lo: Sequence[int],
    hi: Sequence[int],
    threads: int,
    progress: _Progress,
) -> Any:
    """The states of the box [lo, hi), walked `rows` rows of the first axis at a time when that axis is
    reduced (states of any boxes merge exactly), each piece's points reported once it is done."""
    rows, report = progress
    step = rows if source.reduced[0] else hi[0] - lo[0]
    merged = None
    for first in range(lo[0], hi[0], step):
        box_lo, box_hi = [first, *lo[1:]], [builtins.min(hi[0], first + step), *hi[1:]]
        found = states(box_lo, box_hi, threads)
        if merged is None:
            merged = found
        else:
            source.merge(merged, found)
        report(math.prod(b - a for a, b in zip(box_lo, box_hi)))
    return merged


def _fractions(counts: npt.NDArray[np.int64], total: int) -> npt.NDArray[np.float64]:
    """Each count over `total`, rounded once: a division of doubles where both are exact in one (below
    2**53), else of Python's integers."""
    if total <= 2**53:
        return counts / float(total)
    return np.array([count / total for count in counts.tolist()], dtype=np.float64)


def _reducing(
    kind: _Kind, expr: object, grid: Grid, axis: object, params: object, arrays: object = None, lazy: bool = False
) -> _Reducing:
    given = params_of(params, grid)
    operands = arrays_of(arrays, grid, given, lazy=lazy)
    expression, values = with_complex_values(expression_of(expr, grid, [*(given or ()), *operands]), given)
    check_axes(expression, grid)
    check_params(expression, values, operands)
    check_arrays(expression, operands)
    expression = real_expression(expression)
    if grid.size > MAX_POINTS:
        raise ValueError(f"the grid has {grid.size} points, more than the 2**63 - 1 that can be indexed")
    dims = reduced_axes(axis, grid, single=kind.gives_index)
    reduced = tuple(d in dims for d in range(grid.ndim))
    used = {name: operands[name] for name in used_arrays(expression, operands)}
    reducing = _Reducing(expression, grid, values, kind, reduced, condition=is_condition(expression), arrays=used)
    if kind.rule == "none":
        return reducing
    # The weights are the grid's alone: any expression's plan on it gives them.
    weights: Any = _plan(Const(0.0), grid)
    return replace(reducing, shifts=tuple(weights.weightshifts(native().Rule[kind.rule], list(reduced))))


def _complex_parts(
    kind: _Kind, expr: object, grid: Grid, params: object, arrays: object, lazy: bool = False
) -> tuple[Expr, Expr, Any] | None:
    """The real and imaginary parts of expr and the real parameters' values when its values are complex
    (each part is reduced on its own: a sum is exact in each), else None. TypeError for an extreme."""
    given = params_of(params, grid)
    operands = arrays_of(arrays, grid, given, lazy=lazy)
    expression, values = with_complex_values(expression_of(expr, grid, [*(given or ()), *operands]), given)
    split = complex_parts(expression)
    if split is None or not split.is_complex:
        return None
    if kind.fold != "sum":
        raise TypeError(
            f"{kind.name} of complex values is not defined: complex numbers have no order; reduce real(f), "
            "imag(f), abs(f) or angle(f) instead"
        )
    return split.real, Const(0.0) if split.imag is None else split.imag, values


def _complex_array(real: npt.NDArray[np.float64], imag: npt.NDArray[np.float64]) -> npt.NDArray[np.complex128]:
    joined = np.empty(np.shape(real), dtype=np.complex128)
    joined.real, joined.imag = real, imag
    return joined


def _joined(real: Any, imag: Any) -> Any:
    """The complex result of the reductions of the two parts: numbers, arrays, or their Dask graphs."""
    if isinstance(real, float):
        return complex(real, imag)
    if isinstance(real, np.ndarray):
        return _complex_array(real, imag)
    dask_array = require("dask.array", "chunks=")
    if isinstance(real, dask_array.Array):
        return dask_array.map_blocks(_complex_array, real, imag, dtype=np.complex128)
    return require("dask", "chunks=").delayed(complex)(real, imag)


def _result(values: npt.NDArray[Any]) -> Any:
    """A result over no axes as a Python number, else the array."""
    if values.ndim == 0:
        return values.item()
    return values


def _run(
    kind: _Kind,
    expr: object,
    grid: Grid | None,
    axis: object,
    params: object,
    threads: object,
    chunks: object,
    arrays: object,
    axes: dict[str, AxisSpec],
) -> Any:
    options = _OPTIONS + ("method",) if kind.rule != "none" else _OPTIONS
    whole = _grid_of(grid, axes, options)
    count = thread_count(threads)
    split = _complex_parts(kind, expr, whole, params, arrays, chunks is not None)
    if split is not None:
        real, imag, values = split
        return _joined(*(_run(kind, part, whole, axis, values, count, chunks, arrays, {}) for part in (real, imag)))
    reducing = _reducing(kind, expr, whole, axis, params, arrays, chunks is not None)
    if chunks is not None:
        return _lazy(reducing, chunks)
    return _result(_values(reducing, (0,) * whole.ndim, whole.shape, count)[0])


# --- Dask ------------------------------------------------------------------------------------------------


def _part(source: _Source, lo: tuple[int, ...], hi: tuple[int, ...], parts: tuple[Any, ...]) -> _Source:
    """The reduction of a task given the chunks of its arrays that hold the box [lo, hi)."""
    if not parts:
        return source
    shape = tuple(b - a for a, b in zip(lo, hi))
    return replace(source, arrays=dict(zip(source.arrays, parts)), window=(lo, shape))


def _reduce_box(source: _Source, lo: tuple[int, ...], hi: tuple[int, ...], *parts: Any) -> Any:
    # One thread per task: Dask runs tasks side by side.
    return _part(source, lo, hi, parts).states(lo, hi, 1)


def _merge(source: _Source, states: list[Any]) -> Any:
    merged = pickle.loads(pickle.dumps(states[0]))
    for other in states[1:]:
        source.merge(merged, other)
    return merged


def _block(source: _Source, values: list[npt.NDArray[Any]]) -> Any:
    """What a block of a graph holds: the result of a reduction alone, or the list of several's."""
    results = [_result(part) for part in values]
    return results[0] if isinstance(source, _Reducing) else results


def _finish(source: _Source, states: Any, shape: tuple[int, ...]) -> Any:
    return _block(source, source.results(states, shape))


def _whole_box(source: _Source, lo: tuple[int, ...], hi: tuple[int, ...], *parts: Any) -> Any:
    return _block(source, _values(_part(source, lo, hi, parts), lo, hi, 1))


def _chunk_edges(sizes: tuple[int, ...]) -> list[tuple[int, int]]:
    edges, at = [], 0
    for size in sizes:
        edges.append((at, at + size))
        at += size
    return edges


class _Graph(NamedTuple):
    name: str
    layers: Any  # a HighLevelGraph whose keys (name, *block) hold the blocks of the results
    kept: list[int]
    # The chunks of the results over the kept axes.
    chunks: tuple[tuple[int, ...], ...]


def _graph(source: _Source, chunks: object) -> _Graph:
    """The reduction as a Dask graph over the chunks of the grid, chunked along the kept axes as the grid
    (split further where a chunk's cells would hold too many states): one task per chunk reduces its box
    to states, and the states of a block of the kept axes are merged in a fixed order."""
    from .lazy import normalized_chunks

    tokenize = require("dask.base", "chunks=").tokenize
    HighLevelGraph = require("dask.highlevelgraph", "chunks=").HighLevelGraph

    grid = source.grid
    sizes = list(normalized_chunks(chunks, grid.shape, names=grid.names))
    kept = source.kept()
    caps = _cell_caps([grid.shape[d] for d in kept], builtins.max(1, _STATE_BUDGET_BYTES // source.state_bytes()))
    for d, cap in zip(kept, caps):
        sizes[d] = tuple(piece for size in sizes[d] for piece in _split(size, cap))
    # The arrays' chunks are the grid's, each task reading those of its box; the graph's source holds their
    # names alone, in the order of the chunks after a task's box.
    operands = [chunked(value, grid, tuple(sizes)) for value in source.arrays.values()]
    tasks_source = replace(source, arrays=dict.fromkeys(source.arrays))
    what, identity = source.identity()
    token = tokenize(identity, sizes, list(source.arrays), [part.name for part in operands])
    name = f"ravelin-grid-{what}-{token}"
    source_key = f"{name}-source"
    graph: dict[Any, Any] = {source_key: tasks_source}

    def chunks_of(index: Sequence[int]) -> tuple[tuple[Any, ...], ...]:
        return tuple((part.name, *index) for part in operands)

    edges = [_chunk_edges(s) for s in sizes]
    kept_edges = [edges[d] for d in kept]
    reduced_dims = [d for d in range(grid.ndim) if source.reduced[d]]
    for block in product(*[range(len(e)) for e in kept_edges]):
        lo = [0] * grid.ndim
        hi = list(grid.shape)
        for d, i in zip(kept, block):
            lo[d], hi[d] = kept_edges[kept.index(d)][i]
        shape = tuple(hi[d] - lo[d] for d in kept)
        out_key = (name, *block) if kept else name
        index = [0] * grid.ndim
        for d, i in zip(kept, block):
            index[d] = i
        parts = list(product(*[range(len(edges[d])) for d in reduced_dims]))
        if len(parts) == 1:
            graph[out_key] = (_whole_box, source_key, tuple(lo), tuple(hi), *chunks_of(index))
            continue
        level = []
        for p, part in enumerate(parts):
            box_lo, box_hi = list(lo), list(hi)
            for d, i in zip(reduced_dims, part):
                box_lo[d], box_hi[d] = edges[d][i]
                index[d] = i
            key = (f"{name}-box", *block, p)
            graph[key] = (_reduce_box, source_key, tuple(box_lo), tuple(box_hi), *chunks_of(index))
            level.append(key)
        depth = 0
        while len(level) > 1:
            merged = []
            for g in range(0, len(level), _MERGE_FAN_IN):
                key = (f"{name}-merge-{depth}", *block, g // _MERGE_FAN_IN)
                graph[key] = (_merge, source_key, level[g : g + _MERGE_FAN_IN])
                merged.append(key)
            level = merged
            depth += 1
        graph[out_key] = (_finish, source_key, level[0], shape)
    layers = HighLevelGraph.from_collections(name, graph, dependencies=operands)
    return _Graph(name, layers, kept, tuple(sizes[d] for d in kept))


def _collection(graph: _Graph, dtype: np.dtype[Any]) -> Delayed | dask.array.Array:
    """A Delayed of the number when no axis is kept, else a Dask array over the kept axes."""
    if not graph.kept:
        delayed: Delayed = require("dask.delayed", "chunks=").Delayed(graph.name, graph.layers)
        return delayed
    array: dask.array.Array = require("dask.array", "chunks=").Array(
        graph.layers, graph.name, chunks=graph.chunks, dtype=dtype, meta=np.empty((0,) * len(graph.kept), dtype=dtype)
    )
    return array


def _lazy(source: _Reducing, chunks: object) -> Delayed | dask.array.Array:
    return _collection(_graph(source, chunks), source.dtype())


def _lazy_together(together: _Together, chunks: object) -> list[Delayed | dask.array.Array]:
    """The results of several reductions as lazy collections that share the graph's tasks: computed
    together (dask.compute), each chunk of the grid is walked once for all of them; each result's blocks
    are items of the graph's."""
    HighLevelGraph = require("dask.highlevelgraph", "chunks=").HighLevelGraph
    graph = _graph(together, chunks)
    keys = [f"{graph.name}-{k}" for k in range(len(together.reducings))]
    items: list[dict[Any, Any]] = [{} for _ in keys]
    for block in product(*[range(len(sizes)) for sizes in graph.chunks]):
        for k, key in enumerate(keys):
            if graph.kept:
                items[k][(key, *block)] = (operator.getitem, (graph.name, *block), k)
            else:
                items[k][key] = (operator.getitem, graph.name, k)
    layers = HighLevelGraph(
        {**graph.layers.layers, **dict(zip(keys, items))},
        {**graph.layers.dependencies, **{key: {graph.name} for key in keys}},
    )
    return [
        _collection(graph._replace(name=key, layers=layers), reducing.dtype())
        for key, reducing in zip(keys, together.reducings)
    ]


def _split(size: int, cap: int) -> list[int]:
    return [builtins.min(cap, size - a) for a in range(0, size, cap)]


# --- The functions -------------------------------------------------------------------------------------

_DOC = """

    `expr` is what evaluate takes (an expression, a text, a number or a SymPy expression), `grid` a Grid
    or keyword axes. `axis`: None reduces every axis and gives a number; a name, an index or a tuple of
    them reduces those and gives an array over the others. `threads` as for evaluate; the result does not
    depend on it. `arrays` gives the arrays the expression reads, as evaluate takes them (Dask arrays too,
    with chunks). With `chunks` (as to_dask takes them) the result is lazy: a dask Delayed of the number,
    or a dask array over the axes kept, whose `.compute()` gives the same bits on any scheduler."""


def sum(  # noqa: A001 - the reduction's name, as NumPy's
    expr: object,
    grid: Grid | None = None,
    *,
    axis: object = None,
    params: Mapping[str, complex] | None = None,
    threads: int | None = None,
    chunks: object = None,
    arrays: Mapping[str, Any] | None = None,
    **axes: AxisSpec,
) -> Any:
    """The sum of the values of expr on the grid: the exact sum of the values of evaluate(expr, grid),
    rounded once (NaN where a NaN, or infinities of both signs, are summed). Of a condition, the number of
    points where it holds, exactly: an int (an int64 array over the axes kept), as numpy.sum of a boolean
    array counts."""
    return _run(_KINDS["sum"], expr, grid, axis, params, threads, chunks, arrays, axes)


def mean(
    expr: object,
    grid: Grid | None = None,
    *,
    axis: object = None,
    params: Mapping[str, complex] | None = None,
    threads: int | None = None,
    chunks: object = None,
    arrays: Mapping[str, Any] | None = None,
    **axes: AxisSpec,
) -> Any:
    """The mean of the values of expr on the grid: sum(...) divided by the number of points reduced; of a
    condition, the fraction of the points where it holds, the exact count over the points rounded once."""
    return _run(_KINDS["mean"], expr, grid, axis, params, threads, chunks, arrays, axes)


def min(  # noqa: A001 - the reduction's name, as NumPy's
    expr: object,
    grid: Grid | None = None,
    *,
    axis: object = None,
    params: Mapping[str, complex] | None = None,
    threads: int | None = None,
    chunks: object = None,
    arrays: Mapping[str, Any] | None = None,
    **axes: AxisSpec,
) -> Any:
    """The least value of expr on the grid, as numpy.min of evaluate(expr, grid) (NaN if any is NaN; a bool
    for a condition)."""
    return _run(_KINDS["min"], expr, grid, axis, params, threads, chunks, arrays, axes)


def max(  # noqa: A001 - the reduction's name, as NumPy's
    expr: object,
    grid: Grid | None = None,
    *,
    axis: object = None,
    params: Mapping[str, complex] | None = None,
    threads: int | None = None,
    chunks: object = None,
    arrays: Mapping[str, Any] | None = None,
    **axes: AxisSpec,
) -> Any:
    """The greatest value of expr on the grid, as numpy.max of evaluate(expr, grid) (NaN if any is NaN; a
    bool for a condition)."""
    return _run(_KINDS["max"], expr, grid, axis, params, threads, chunks, arrays, axes)


def argmin(
    expr: object,
    grid: Grid | None = None,
    *,
    axis: object = None,
    params: Mapping[str, complex] | None = None,
    threads: int | None = None,
    chunks: object = None,
    arrays: Mapping[str, Any] | None = None,
    **axes: AxisSpec,
) -> Any:
    """Where the least value of expr on the grid first is, as numpy.argmin of evaluate(expr, grid): the
    flat index in C order, or with one axis the index along it (the first NaN, if any)."""
    return _run(_KINDS["argmin"], expr, grid, axis, params, threads, chunks, arrays, axes)


def argmax(
    expr: object,
    grid: Grid | None = None,
    *,
    axis: object = None,
    params: Mapping[str, complex] | None = None,
    threads: int | None = None,
    chunks: object = None,
    arrays: Mapping[str, Any] | None = None,
    **axes: AxisSpec,
) -> Any:
    """Where the greatest value of expr on the grid first is, as numpy.argmax of evaluate(expr, grid)."""
    return _run(_KINDS["argmax"], expr, grid, axis, params, threads, chunks, arrays, axes)


def integrate(
    expr: object,
    grid: Grid | None = None,
    *,
    axis: object = None,
    method: str = "trapezoid",
    params: Mapping[str, complex] | None = None,
    threads: int | None = None,
    chunks: object = None,
    arrays: Mapping[str, Any] | None = None,
    **axes: AxisSpec,
) -> Any:
    """The integral of expr over the grid's axes by `method`, "trapezoid" (numpy.trapezoid) or "simpson"
    (scipy.integrate.simpson), on the axis points, as those functions applied axis by axis to
    evaluate(expr, grid) give it: the sum of each value times its weight (the product of its points'
    weights along the axes integrated, each the weight those functions give the point), computed exactly
    and rounded once. Terms beyond the double range are exact too: an integral is an infinity only when
    its rounded value is, and NaN only where a value is NaN, infinities of both signs are weighed, or
    an infinity has a weight of 0. An axis integrated of one point has no interval: the integral is 0."""
    return _run(_method_kind(method), expr, grid, axis, params, threads, chunks, arrays, axes)


def reduce(
    reductions: Mapping[Any, tuple[str, object]] | Sequence[tuple[str, object]],
    grid: Grid | None = None,
    *,
    axis: object = None,
    params: Mapping[str, float] | None = None,
    threads: int | None = None,
    chunks: object = None,
    arrays: Mapping[str, Any] | None = None,
    **axes: AxisSpec,
) -> Any:
    """Several reductions in one pass over the grid: `reductions` maps names to (kind, expr) pairs, kind one
    of "sum", "mean", "min", "max", "argmin", "argmax", "trapezoid" and "simpson" (integrate's methods), and
    the result is a dict of their results by the same names (a list for a list or tuple of pairs):

        rg.reduce({"total": ("sum", f), "peak": ("max", f), "where": ("argmax", f)}, grid)

    Each result has the bits its own function gives (rg.sum(f, grid, ...) for "sum", and so on); the
    expressions' values are computed once per point, their common parts once for all of them, and every
    reduction folds them in the same walk of the grid (one walk per last axis the expressions use, as
    evaluate walks several). `axis`, `params`, `threads`, `arrays` and `chunks` apply to every reduction, as
    each function takes them. With `chunks` each result is lazy, as its function gives it, and the results
    share their tasks: computed together (`dask.compute(*results.values())`), each chunk of the grid is walked
    once for all of them."""
    whole = _grid_of(grid, axes, _OPTIONS)
    return _several(reductions, whole, axis, params, threads, chunks, arrays)


def _several(
    reductions: object,
    grid: Grid,
    axis: object,
    params: object,
    threads: object,
    chunks: object,
    arrays: object,
    progress: _Progress | None = None,
) -> Any:
    count = thread_count(threads)
    if not is_several(reductions):
        raise TypeError(
            "reductions must be a mapping of names to (kind, expression) pairs, or a list of such pairs, "
            f"got {type(reductions).__name__}"
        )
    lazy = chunks is not None
    names, pairs = several_items(reductions)
    reducings: list[_Reducing] = []
    # Where each result's values are among the reducings: its real part's, and its imaginary part's when
    # its values are complex (each part reduced on its own, as the functions reduce them).
    places: list[tuple[int, int | None]] = []
    for k, pair in enumerate(pairs):
        label = repr(names[k]) if names is not None else str(k)
        if not isinstance(pair, tuple) or len(pair) != 2:
            raise TypeError(f"reduction {label} must be a (kind, expression) pair, got {pair!r}")
        kind, expr = pair
        if not isinstance(kind, str) or kind not in _KINDS:
            raise ValueError(f"reduction {label}: the kind must be one of {', '.join(map(repr, KINDS))}, got {kind!r}")
        split = _complex_parts(_KINDS[kind], expr, grid, params, arrays, lazy)
        if split is None:
            places.append((len(reducings), None))
            reducings.append(_reducing(_KINDS[kind], expr, grid, axis, params, arrays, lazy))
            continue
        real, imag, values = split
        places.append((len(reducings), len(reducings) + 1))
        reducings.extend(_reducing(_KINDS[kind], part, grid, axis, values, arrays, lazy) for part in (real, imag))
    if not reducings:
        return matching(reductions, [])
    # The arrays are read once for all the expressions: the reductions themselves hold none (the tasks of a
    # graph carry the reductions, and read the arrays' chunks).
    used = {name: value for reducing in reducings for name, value in reducing.arrays.items()}
    together = _Together(tuple(replace(reducing, arrays={}) for reducing in reducings), arrays=used)
    if lazy:
        found = _lazy_together(together, chunks)
    else:
        found = [_result(part) for part in _values(together, (0,) * grid.ndim, grid.shape, count, progress)]
    results = [found[r] if i is None else _joined(found[r], found[i]) for r, i in places]
    return matching(reductions, results)


def reduce_several_in_rows(
    reductions: object,
    grid: Grid,
    *,
    axis: object,
    params: object,
    threads: object,
    rows: int,
    report: Callable[[int], None],
    arrays: object = None,
) -> Any:
    """reduce(reductions, grid, ...) computed in this process as it computes them, the same bits, walking at
    most `rows` rows of the first axis at a time and giving `report` the points of each piece once done: a
    progress bar's updates."""
    return _several(reductions, grid, axis, params, threads, None, arrays, (rows, report))


def reduce_in_rows(
    name: str,
    expr: object,
    grid: Grid,
    *,
    axis: object,
    params: object,
    threads: object,
    rows: int,
    report: Callable[[int], None],
    arrays: object = None,
) -> Any:
    """The reduction called `name` (one of KINDS), computed in this process as its function computes it,
    the same bits, walking at most `rows` rows of the first axis at a time and giving `report` the points
    of each piece once done: a progress bar's updates."""
    kind = _KINDS[name]
    count = thread_count(threads)
    split = _complex_parts(kind, expr, grid, params, arrays)
    if split is not None:
        real, imag, values = split
        # Each part's pass reports half of each piece's points, so that the two add up to the grid.
        halves = (lambda points: report(points // 2), lambda points: report(points - points // 2))
        return _joined(
            *(
                reduce_in_rows(
                    name, part, grid, axis=axis, params=values, threads=count, rows=rows, report=half, arrays=arrays
                )
                for part, half in zip((real, imag), halves)
            )
        )
    reducing = _reducing(kind, expr, grid, axis, params, arrays)
    return _result(_values(reducing, (0,) * grid.ndim, grid.shape, count, (rows, report))[0])


def reduction(name: str) -> Any:
    """The reduction called `name` (one of KINDS; trapezoid and simpson are integrate's methods)."""
    if name in METHODS:

        def integral(expr: object, grid: Grid | None = None, **kwargs: Any) -> Any:
            return integrate(expr, grid, method=name, **kwargs)

        return integral
    return {"sum": sum, "mean": mean, "min": min, "max": max, "argmin": argmin, "argmax": argmax}[name]


for _function in (sum, mean, min, max, argmin, argmax, integrate):
    _function.__doc__ = (_function.__doc__ or "") + _DOC
