"""Evaluation of an expression on a whole grid or on a box of it, into a new array or the caller's.

Every argument is checked before any work, so that a refused call leaves `out` untouched. The native plan
(the expression's records and the grid's axes) is cached for the last few (expression, grid) pairs, so that
many calls on small grids stay cheap; a cached plan keeps its expression, its grid and its own memory
alive, so the cache holds few bytes of them together (see _PlanCache). An expression with parameters is
cached as its records with the parameters' slots (_Template): a call with new values only fills them in
and builds the native plan from the records, without walking the expression again.
"""

from __future__ import annotations

import difflib
import functools
import math
import operator
import struct
import sys
import threading
from collections import Counter, OrderedDict
from collections.abc import Mapping, Sequence
from typing import Any, NamedTuple, Protocol, TypeGuard, TypeVar, overload

import numpy as np
import numpy.typing as npt

from .complexvalues import complex_dtype, is_complex, real_values, real_views, with_complex_params
from .complexvalues import parts as complex_parts
from .expr import Const, Expr, is_condition, named_dtype, postorder
from .grid import AxisSpec, Grid, PlanAxis
from .inputs import expression_of, params_of
from .lower import Record, Slots, check_axes, merged, native, parameter_value, records, substituted, template, walked
from .operands import arrays_of, check_arrays, operand, used_arrays
from .system import available_memory
from .threads import thread_count

# The keywords of evaluate besides the axes.
_EVALUATE_OPTIONS = ("out", "threads", "params", "dtype", "arrays")
# The walk indexes points with signed 64-bit integers.
MAX_POINTS = 2**63 - 1
# The native walk starts a thread for no fewer points than this (pointsperthread in plan.cpp).
_POINTS_PER_THREAD = 2**16
# Arrays smaller than this are allocated without reading the free memory first: reading it costs more than
# a small evaluation, and an allocation this small that fails raises MemoryError by itself.
_MEMORY_CHECK_BYTES = 64 * 2**20
# The cache keeps at most this many plans, which hold at most this many bytes together (their expressions,
# records, native plans and grids' points).
_PLAN_CACHE_ENTRIES = 32
_PLAN_CACHE_BYTES = 64 * 2**20
# An expression node's hash: an int of 64 bits.
_HASH_BYTES = sys.getsizeof(2**63)


class _Plan(Protocol):
    ndim: int
    nbytes: int

    def evaluate(self, out: npt.NDArray[Any], lo: Sequence[int], hi: Sequence[int], threads: int) -> None: ...

    def evaluate_views(
        self, outs: list[npt.NDArray[Any]], lo: Sequence[int], hi: Sequence[int], threads: int
    ) -> None: ...

    def reduce_several(
        self,
        reductions: list[tuple[Any, Any, int, list[int]]],
        reduced: list[bool],
        lo: Sequence[int],
        hi: Sequence[int],
        threads: int,
    ) -> list[Any]: ...


# An array operand of a native plan: a view of the grid's shape (broadcast) and its origins (operands.operand).
Operand = tuple[npt.NDArray[Any], tuple[int, ...]]


class _PlanType(Protocol):
    """The native plan of records on axes, with array operands, and the records it gives the values of (the
    last alone by default)."""

    def __call__(
        self, records: list[Record], axes: list[PlanAxis], arrays: list[Operand] = ..., outputs: list[int] = ...
    ) -> _Plan: ...


@functools.cache
def _plan_type() -> _PlanType:
    plan_type: _PlanType = native().Plan
    return plan_type


class _Template:
    """The records of an expression with parameters on a grid, and the native plan of the values of the
    last call (the same values, bit for bit, use it again: the chunks of a Dask array, say)."""

    __slots__ = ("records", "slots", "axes", "names", "_last")

    def __init__(self, records: list[Record], slots: Slots, axes: list[PlanAxis]) -> None:
        self.records = records
        self.slots = slots
        self.axes = axes
        self.names = tuple(sorted({name for _, name in slots}))
        self._last: tuple[bytes, _Plan] | None = None

    def nbytes(self) -> int:
        """The bytes of the records, and of the native plan of the last values (one of the same records
        for other values holds as many)."""
        held = sys.getsizeof(self.records) + sum(_record_bytes(record) for record in self.records)
        last = self._last
        return held + (last[1].nbytes if last is not None else 0)

    def plan(self, params: Mapping[str, float] | None) -> _Plan:
        values = [parameter_value(name, params) for name in self.names]
        key = struct.pack(f"<{len(values)}d", *values)
        last = self._last
        if last is not None and last[0] == key:
            return last[1]
        plan = _plan_type()(substituted(self.records, self.slots, params), self.axes, [])
        self._last = (key, plan)
        return plan


def _record_bytes(record: Record) -> int:
    # The operation's code is one of the small ints the interpreter shares.
    return sys.getsizeof(record) + sum(sys.getsizeof(item) for item in record[1:])


def _expression_bytes(order: list[Expr]) -> int:
    """The bytes the nodes of an expression hold, each node once (`order` is its postorder): the node, its
    hash and its expanded size, a constant's value, and its set of axes (one object shared with its
    operands when it is theirs). Counted by class, the nodes of a class being of one size, so that a long
    expression is measured in a few passes at C speed; the expanded sizes are ints of one word unless the
    tree shares subtrees (the root's is the largest)."""
    getsizeof = sys.getsizeof
    counts = Counter(map(type, order))
    one = dict(zip(map(type, order), order))
    total = sum(count * getsizeof(one[kind]) for kind, count in counts.items())
    total += len(order) * _HASH_BYTES + counts[Const] * getsizeof(0.0)
    if order[-1]._size < 2**30:
        total += len(order) * getsizeof(2**29)
    else:
        total += sum(map(getsizeof, map(operator.attrgetter("_size"), order)))
    sets = {id(axes): axes for axes in map(operator.attrgetter("_axes"), order)}
    return total + sum(map(getsizeof, sets.values()))


def _make_plan(expr: Expr, grid: Grid, params: Mapping[str, float] | None) -> tuple[_Plan | _Template, _Plan, int]:
    """The entry to cache for expr on grid (the native plan, or the template of an expression with
    parameters), the native plan for `params`, and the bytes the entry keeps alive with the expression."""
    # Axes given as (start, stop, num) reach the plan as such: it computes their points as numpy.linspace
    # does, so that a long axis costs no memory. Any other axis is the grid's read-only array of points,
    # which the plan reads in place and keeps alive.
    order = postorder(expr)
    out, slots = template(expr, grid, order)
    axes = [grid._plan_spec(name) for name in grid.names]
    entry: _Plan | _Template
    if slots:
        entry = _Template(out, slots, axes)
        plan = entry.plan(params)
        held = entry.nbytes()
    else:
        entry = plan = _plan_type()(out, axes, [])
        held = plan.nbytes
    return entry, plan, held + _expression_bytes(order) + grid._held_bytes()


class _PlanCacheInfo(NamedTuple):
    hits: int
    misses: int
    entries: int
    nbytes: int


class _PlanCache:
    """The plans of the most recently used (expression, grid) pairs, at most `entries` of them, which hold
    at most `max_bytes` together: the expressions' nodes, the native plans (for an expression with
    parameters, its records and the plan of its last values), and the grids' points (Grid._held_bytes),
    counted when the plan is cached. A pair holding more than that on its own is not cached: its plan
    costs little next to evaluating it. Safe to call from many threads; two threads missing the same pair
    at once both build its plan. A hit through an expression equal to the cached one but another object
    keys the entry by the new one, so that the calls after it find it by identity instead of comparing the
    two trees again."""

    def __init__(self, entries: int, max_bytes: int) -> None:
        self._entries = entries
        self._max_bytes = max_bytes
        self._lock = threading.Lock()
        self._plans: OrderedDict[tuple[Expr, Grid], tuple[_Plan | _Template, int, tuple[Expr, Grid]]] = OrderedDict()
        self._bytes = 0
        self._hits = 0
        self._misses = 0

    def __call__(self, expr: Expr, grid: Grid, params: Mapping[str, float] | None = None) -> _Plan:
        """The native plan of expr on grid with the parameters' values `params`."""
        found = self.cached(expr, grid, params)
        if found is not None:
            return found
        with self._lock:
            self._misses += 1
        key = (expr, grid)
        entry, plan, nbytes = _make_plan(expr, grid, params)
        if nbytes > self._max_bytes:
            return plan
        with self._lock:
            previous = self._plans.pop(key, None)
            if previous is not None:
                self._bytes -= previous[1]
            self._plans[key] = (entry, nbytes, key)
            self._bytes += nbytes
            while len(self._plans) > self._entries or self._bytes > self._max_bytes:
                _, (_, dropped, _) = self._plans.popitem(last=False)
                self._bytes -= dropped
        return plan

    def cached(self, expr: Expr, grid: Grid, params: Mapping[str, float] | None = None) -> _Plan | None:
        """The native plan of expr on grid with the parameters' values `params` when the pair is cached,
        else None (not counted as a miss: the caller builds it through __call__)."""
        key = (expr, grid)
        with self._lock:
            cached = self._plans.get(key)
            if cached is None:
                return None
            if cached[2][0] is expr and cached[2][1] is grid:
                self._plans.move_to_end(key)
            else:
                del self._plans[key]
                self._plans[key] = (cached[0], cached[1], key)
            self._hits += 1
        entry = cached[0]
        return entry.plan(params) if isinstance(entry, _Template) else entry

    def cache_info(self) -> _PlanCacheInfo:
        with self._lock:
            return _PlanCacheInfo(self._hits, self._misses, len(self._plans), self._bytes)

    def cache_clear(self) -> None:
        with self._lock:
            self._plans.clear()
            self._bytes = 0
            self._hits = 0
            self._misses = 0


_plan = _PlanCache(_PLAN_CACHE_ENTRIES, _PLAN_CACHE_BYTES)


def plan_of(
    expression: Expr,
    grid: Grid,
    params: Mapping[str, float] | None,
    arrays: Mapping[str, Any],
    shape: tuple[int, ...] | None = None,
    origins: tuple[int, ...] | None = None,
) -> _Plan:
    """The native plan of expression on grid with its parameters' values and its arrays, each holding the
    points of the box of `shape` at `origins` (the whole grid by default). A plan that reads arrays is never
    cached: it holds them alive, and it is made afresh from the records at little cost next to a walk."""
    if not used_arrays(expression, arrays):
        return _plan(expression, grid, params)
    box = (grid.shape if shape is None else shape, origins or (0,) * grid.ndim)
    (lowered,), operands = lowered_with_arrays([expression], grid, params, arrays, *box)
    axes = [grid._plan_spec(name) for name in grid.names]
    return _plan_type()(lowered, axes, operands)


def _thread_count(threads: object, points: int) -> int:
    # None: set_num_threads, RAVELIN_NUM_THREADS or the processors available, in that order. The native
    # walk gives a thread no fewer than _POINTS_PER_THREAD points.
    return thread_count(threads, one_useful=points < 2 * _POINTS_PER_THREAD)


def _check_memory(nbytes: int) -> None:
    if nbytes < _MEMORY_CHECK_BYTES:
        return
    available = available_memory()
    if available is not None and nbytes > available:
        raise MemoryError(
            f"the evaluation needs {nbytes / 2**30:.3g} GiB (the result and the grid's points) but only "
            f"{available / 2**30:.3g} GiB of memory is available; evaluate a smaller grid, or boxes of it "
            "(evaluate_box), or into an existing array (out=)"
        )


_FLOAT64 = np.dtype(np.float64)
_FLOAT32 = np.dtype(np.float32)
_BOOL = np.dtype(np.bool_)


def result_dtype(expression: Expr, dtype: object, out: object = None) -> np.dtype[Any]:
    """The dtype of the values of `expression`: `dtype` as given (float64 or float32, or bool for a
    condition; complex128 or complex64 for complex values), else out's, else bool for a condition (as
    NumPy's comparisons give), complex128 for complex values and float64 for anything else."""
    if is_complex(expression):
        return complex_dtype(dtype, out)
    condition = is_condition(expression)
    if dtype is None:
        if isinstance(out, np.ndarray) and out.dtype in ((_FLOAT64, _FLOAT32, _BOOL) if condition else (_FLOAT32,)):
            given: np.dtype[Any] = out.dtype
            return given
        return _BOOL if condition else _FLOAT64
    wanted = named_dtype(dtype)
    if wanted is not None and wanted.kind == "c":
        raise TypeError(
            f"dtype {wanted} is for complex values, and this expression's values are real: for a complex array "
            "of them write f + 0j"
        )
    if wanted is None or wanted not in (_FLOAT64, _FLOAT32, _BOOL):
        raise TypeError(
            f"dtype must be float64 or float32 (or bool, for a condition), in native byte order, got {dtype!r}"
        )
    if wanted == _BOOL and not condition:
        raise TypeError(
            "dtype bool is for conditions (comparisons, &, |, ~), and this expression is a number: compare it "
            "first, as in f != 0, or ask for float64 or float32"
        )
    return wanted


def _check_out(out: object, shape: tuple[int, ...], dtype: np.dtype[Any], condition: bool) -> npt.NDArray[Any]:
    array = _check_view(out, shape, dtype, condition, "out")
    if not array.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    return array


def _check_view(
    out: object, shape: tuple[int, ...], dtype: np.dtype[Any], condition: bool, what: str
) -> npt.NDArray[Any]:
    """out as an array to write the values into: of `dtype` and `shape`, writeable and aligned, any strides."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"{what} must be a NumPy array, got {type(out).__name__}")
    if out.dtype != dtype:
        kinds = "float64, float32 or bool" if condition else "float64 or float32"
        if dtype.kind == "c":
            kinds = "complex128 or complex64"
        raise TypeError(
            f"{what} must have dtype {dtype} (native byte order; {kinds} for this expression), got {out.dtype}"
        )
    if out.shape != shape:
        raise ValueError(f"{what} has shape {out.shape}, the result has shape {shape}")
    if not out.flags.writeable:
        raise ValueError(f"{what} is read-only")
    if not out.flags.aligned:
        raise ValueError(f"{what} must be aligned")
    return out


def _grid_of(grid: object, axes: dict[str, AxisSpec], options: Sequence[str]) -> Grid:
    """The grid of a call that takes a Grid or keyword axes; `options` are the call's other keywords, which
    a keyword that is not an axis was probably meant to be."""
    if grid is None and axes:
        known = _plain_keyword_grid(axes)
        if known is not None:
            return known
    _check_misspelt(axes, options, grid is not None)
    if grid is None and not axes:
        raise TypeError("give a Grid or the axes as keywords (x=(0.0, 1.0, 11), ...); Grid() has no axes")
    if grid is not None and axes:
        raise TypeError(f"give either a Grid or keyword axes, not both (got axes {', '.join(axes)} too)")
    if grid is None:
        return Grid(**axes)
    if not isinstance(grid, Grid):
        raise TypeError(f"grid must be a Grid, got {type(grid).__name__}")
    return grid


def _plain_keyword_grid(axes: dict[str, AxisSpec]) -> Grid | None:
    """Grid(**axes) for axes all given as (start, stop, num) of plain floats and ints (no keyword of them
    can be a misspelt option), the same object again for the same axes; None for any other axes. A grid
    costs microseconds to check and build, as long as a small evaluation. The key tells -0.0 from 0.0
    (equal as floats, not as points) and ints from bools (equal to 0 and 1, not axes)."""
    key = []
    for name, spec in axes.items():
        if type(spec) is not tuple or len(spec) != 3:
            return None
        start, stop, num = spec
        if type(start) not in _PLAIN_NUMBERS or type(stop) not in _PLAIN_NUMBERS or type(num) is not int:
            return None
        negative = (
            type(start) is float and math.copysign(1.0, start) < 0.0,
            type(stop) is float and math.copysign(1.0, stop) < 0.0,
        )
        key.append((name, start, stop, num, negative))
    found = tuple(key)
    grid = _keyword_grids.get(found)
    if grid is None:
        grid = Grid(**axes)
        if len(_keyword_grids) >= _KEYWORD_GRIDS:
            _keyword_grids.clear()
        _keyword_grids[found] = grid
    return grid


_PLAIN_NUMBERS = (float, int)
_KEYWORD_GRIDS = 64
_keyword_grids: dict[tuple[tuple[object, ...], ...], Grid] = {}


def _check_misspelt(axes: dict[str, AxisSpec], options: Sequence[str], with_grid: bool) -> None:
    """TypeError for a keyword that is no axis but a misspelt option: one close to an option's name, given
    beside a Grid or with a value that is not an axis; beside a Grid, any keyword whose value is not an axis."""
    for name, value in axes.items():
        looks_like_axis = isinstance(value, (tuple, list, np.ndarray))
        if looks_like_axis and not with_grid:
            continue
        close = difflib.get_close_matches(name, options, n=1)
        if close:
            raise TypeError(f"unknown keyword argument {name!r}; did you mean {close[0]}=?")
        if with_grid and not looks_like_axis:
            raise TypeError(f"unknown keyword argument {name!r}; the keywords are {', '.join(options)}")


def _bounds(values: object, what: str, ndim: int) -> tuple[int, ...]:
    if isinstance(values, np.ndarray):
        if values.ndim != 1 or values.dtype.kind not in "iu":
            raise TypeError(f"{what} must be a sequence of ints, got an array of dtype {values.dtype}")
        values = values.tolist()
    if isinstance(values, (str, bytes)) or not isinstance(values, Sequence):
        raise TypeError(f"{what} must be a sequence of ints, got {type(values).__name__}")
    if len(values) != ndim:
        raise ValueError(f"{what} has {len(values)} items, the grid has {ndim} axes")
    bounds = []
    for value in values:
        if isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{what} must hold ints, got a bool")
        try:
            bounds.append(operator.index(value))
        except TypeError:
            raise TypeError(f"{what} must hold ints, got {type(value).__name__}") from None
    return tuple(bounds)


# What an evaluation of a box starts from: its shape, the threads that walk it, the expressions (their
# complex parameters put in as constants), the real parameters' values and the arrays by name. A plain
# tuple: this is on every call's path, where a named tuple's construction costs a tenth of a small call.
_Opening = tuple[tuple[int, ...], int, list[Expr], dict[str, float] | None, dict[str, Any]]


def _opening(
    items: Sequence[object],
    grid: Grid,
    lo: tuple[int, ...],
    hi: tuple[int, ...],
    threads: object,
    params: object,
    arrays: object,
    parts: Mapping[str, npt.NDArray[Any]] | None,
) -> _Opening:
    """The shape of the box [lo, hi), the threads that walk it, and the expressions of `items` with the
    parameters and arrays they are given, checked in that order."""
    shape = tuple(map(operator.sub, hi, lo))
    count = _thread_count(threads, math.prod(shape))
    given = params_of(params, grid)
    # `parts`: the arrays' parts that hold the box's points, already checked (see evaluate_part).
    operands = arrays_of(arrays, grid, given) if parts is None else dict(parts)
    names = [*(given or ()), *operands]
    expressions = [with_complex_params(expression_of(item, grid, names), given) for item in items]
    return shape, count, expressions, real_values(given), operands


def _run(
    expr: object,
    grid: Grid,
    lo: tuple[int, ...],
    hi: tuple[int, ...],
    out: object,
    threads: object,
    params: object,
    dtype: object,
    arrays: object,
    parts: Mapping[str, npt.NDArray[Any]] | None = None,
) -> npt.NDArray[Any]:
    shape, count, (expression,), values, operands = _opening([expr], grid, lo, hi, threads, params, arrays, parts)
    kind = result_dtype(expression, dtype, out)
    check_axes(expression, grid)
    # A cached plan reads no arrays (one that reads them is never cached) and computes a real expression
    # (a complex one's parts have plans of their own): its expression needs no walk for either.
    plan = _plan.cached(expression, grid, values) if not operands else None
    if plan is None:
        check_arrays(expression, operands)
    split = complex_parts(expression) if plan is None else None
    if grid.size > MAX_POINTS:
        raise ValueError(f"the grid has {grid.size} points, more than the 2**63 - 1 that can be indexed")
    if out is not None:
        _check_out(out, shape, kind, is_condition(expression))
    if out is None:
        _check_memory(kind.itemsize * math.prod(shape))
    if split is not None and split.is_complex:
        # Its two parts in one walk, into the real and imaginary views of the result (see real_views).
        outs = None if out is None else [out]
        return _run_several([expression], grid, lo, hi, outs, count, values, dtype, arrays, parts)[0]  # type: ignore[no-any-return]
    if plan is None:
        plan = plan_of(
            expression if split is None else split.real,
            grid,
            values,
            operands,
            *((shape, lo) if parts is not None else ()),
        )
    # An `out` that shares memory with an operand is written once every value is computed, as NumPy's
    # ufuncs write such an output.
    overlaps = out is not None and any(np.may_share_memory(out, value) for value in operands.values())
    # A float32 or bool result is computed in doubles and each value converted once as the plan stores it.
    result: npt.NDArray[Any] = np.empty(shape, dtype=kind) if out is None or overlaps else out  # type: ignore[assignment]
    if result.size:
        plan.evaluate(result, lo, hi, count)
    if overlaps:
        np.copyto(out, result)  # type: ignore[arg-type]
        return out  # type: ignore[return-value]
    return result


Several = list[Any] | tuple[Any, ...] | Mapping[Any, Any]


def is_several(expr: object) -> TypeGuard[Several]:
    """Whether expr stands for several expressions: a list or tuple of them, or a mapping of names to them."""
    return isinstance(expr, (list, tuple, Mapping))


def several_items(expr: Several) -> tuple[list[Any] | None, list[object]]:
    """The names (None for a list or tuple) and the items of several expressions, in their order."""
    if isinstance(expr, Mapping):
        return list(expr), list(expr.values())
    return None, list(expr)


def matching(expr: Several, results: list[Any]) -> Any:
    """results in the shape of expr: a dict by expr's names, a list, or a tuple."""
    if isinstance(expr, Mapping):
        return dict(zip(expr, results))
    return tuple(results) if isinstance(expr, tuple) else results


def _matching_outs(out: object, names: list[Any] | None, count: int) -> list[object] | None:
    """The arrays of out, one per expression in their order: a mapping with the expressions' names, or a
    list or tuple as long as theirs."""
    if out is None:
        return None
    if names is not None:
        if not isinstance(out, Mapping):
            raise TypeError(f"out must be a mapping of the expressions' names to arrays, got {type(out).__name__}")
        if set(out) != set(names):
            missing = [repr(name) for name in names if name not in out]
            extra = [repr(name) for name in out if name not in names]
            raise ValueError(
                "out must have the names of the expressions: "
                + "; ".join(
                    part
                    for part in (
                        f"missing {', '.join(missing)}" if missing else "",
                        f"no expression named {', '.join(extra)}" if extra else "",
                    )
                    if part
                )
            )
        return [out[name] for name in names]
    if not isinstance(out, (list, tuple)):
        raise TypeError(f"out must be a list or tuple of arrays, one per expression, got {type(out).__name__}")
    if len(out) != count:
        raise ValueError(f"out has {len(out)} arrays for {count} expressions")
    return list(out)


def _label(names: list[Any] | None, k: int) -> str:
    return f"out[{names[k]!r}]" if names is not None else f"out[{k}]"


def evaluate_views(
    lowered: Sequence[list[Record]],
    grid: Grid,
    outs: Sequence[npt.NDArray[Any]],
    lo: Sequence[int],
    hi: Sequence[int],
    threads: int,
    operands: Sequence[Operand] = (),
) -> None:
    """Evaluates several lowered expressions (the records of each, its parameters given: lower.records)
    on the box [lo, hi) of grid into outs, one view each, in one walk of the box on `threads` threads.
    `operands` are the array operands the records name by index (operands.operand gives each).

    A view is any float64, float32 or bool array of the box's shape, writeable and aligned, of any strides
    (the .real and .imag of a complex128 array, say); no memory may be in two views, or twice in one.
    The records common to the expressions are computed once per point, and each view gets the bits
    evaluate_box gives its expression alone. That needs the expressions to walk the same axis: the last
    axis an expression uses is the one its values are computed along, point by point (exp, sin and cos
    there by their expansions), the others once per row. So expressions whose last axes differ are walked
    once per such axis; numbers go with any."""
    if len(outs) != len(lowered):
        raise ValueError(f"{len(outs)} views for {len(lowered)} expressions")
    _check_apart(outs, [f"the view {k}" for k in range(len(outs))])
    _walk(_walks(lowered, grid, operands), outs, lo, hi, threads)


# The work numpy.shares_memory may spend telling two arrays apart: far more than arrays of a few strides
# each take, and a bound on what adversarial strides could make it take. (Typed Any: the stubs of some NumPy
# versions admit only -1 and 0 there, though the function takes any bound.)
_OVERLAP_WORK: Any = 10**6


def _check_apart(arrays: Sequence[npt.NDArray[Any]], labels: list[str]) -> None:
    """ValueError when two of the arrays share memory, or when that cannot be told cheaply: threads writing
    both would race."""
    for k, array in enumerate(arrays):
        for j in range(k):
            try:
                shared = np.shares_memory(array, arrays[j], max_work=_OVERLAP_WORK)
            except np.exceptions.TooHardError:
                raise ValueError(
                    f"{labels[j]} and {labels[k]} may share memory (their strides are too intricate to tell): "
                    "give arrays that do not overlap"
                ) from None
            if shared:
                raise ValueError(f"{labels[j]} and {labels[k]} share memory")


# The walks of several expressions: the expressions walked together (their indices) and their plan.
_Walks = list[tuple[list[int], _Plan]]


def _walks(lowered: Sequence[list[Record]], grid: Grid, operands: Sequence[Operand] = ()) -> _Walks:
    """The plans of several lowered expressions, one per last axis they use (see evaluate_views), reading
    the array operands `operands`."""
    # The axes each operand varies along, as the native plan reads them from its strides.
    varies = [[stride != 0 for stride in view.strides] for view, _ in operands]
    by_axis: dict[int, list[int]] = {}
    for k, out in enumerate(lowered):
        by_axis.setdefault(walked(out, varies), []).append(k)
    numbers = by_axis.pop(0, [])
    groups = list(by_axis.values()) or [[]]
    groups[0] = sorted(groups[0] + numbers)
    axes = [grid._plan_spec(name) for name in grid.names]
    walks: _Walks = []
    for group in groups:
        if group:
            out, results = merged([lowered[k] for k in group])
            walks.append((group, _plan_type()(out, axes, list(operands), results)))
    return walks


def _walk(walks: _Walks, outs: Sequence[npt.NDArray[Any]], lo: Sequence[int], hi: Sequence[int], threads: int) -> None:
    if math.prod(top - bottom for bottom, top in zip(lo, hi)) == 0:
        return
    for group, plan in walks:
        plan.evaluate_views([outs[k] for k in group], list(lo), list(hi), threads)


class _WalksCache:
    """The walks of the last few sets of expressions on a grid with their parameters' values (the chunks of
    a Dask array of several, say, or the same call repeated): at most `entries` of them, keyed by the
    expressions, the grid and the values' bits, each holding the expressions and its native plans (of at
    most `max_bytes` together, or the entry is not kept)."""

    def __init__(self, entries: int, max_bytes: int) -> None:
        self._entries = entries
        self._max_bytes = max_bytes
        self._lock = threading.Lock()
        self._walks: OrderedDict[tuple[tuple[Expr, ...], Grid, tuple[tuple[str, bytes], ...]], _Walks] = OrderedDict()

    def __call__(self, expressions: list[Expr], grid: Grid, values: Mapping[str, float] | None) -> _Walks:
        bits = tuple((name, struct.pack("<d", value)) for name, value in sorted((values or {}).items()))
        key = (tuple(expressions), grid, bits)
        with self._lock:
            walks = self._walks.get(key)
            if walks is not None:
                self._walks.move_to_end(key)
                return walks
        walks = _walks([records(expression, grid, values) for expression in expressions], grid)
        # Plans this large cost little next to evaluating them, and would crowd out the others.
        if sum(plan.nbytes for _, plan in walks) > self._max_bytes:
            return walks
        with self._lock:
            self._walks[key] = walks
            while len(self._walks) > self._entries:
                self._walks.popitem(last=False)
        return walks


_several_walks = _WalksCache(8, _PLAN_CACHE_BYTES // 8)


def lowered_with_arrays(
    expressions: Sequence[Expr],
    grid: Grid,
    values: Mapping[str, float] | None,
    arrays: Mapping[str, Any],
    shape: tuple[int, ...],
    origins: tuple[int, ...],
) -> tuple[list[list[Record]], list[Operand]]:
    """The records of each expression with its parameters' values, and the array operands they all share:
    each array they read, holding the points of the box of `shape` at `origins`, is one operand (or the
    constant it holds at every point)."""
    used = list(dict.fromkeys(name for expression in expressions for name in used_arrays(expression, arrays)))
    constants = dict(values or {})
    indices: dict[str, int] = {}
    operands: list[Operand] = []
    for name in used:
        view = operand(arrays[name], shape, origins)
        if isinstance(view, float):
            constants[name] = view
        else:
            indices[name] = len(operands)
            operands.append(view)
    return [substituted(*template(expression, grid), constants, indices) for expression in expressions], operands


def _run_several(
    expr: Several,
    grid: Grid,
    lo: tuple[int, ...],
    hi: tuple[int, ...],
    out: object,
    threads: object,
    params: object,
    dtype: object,
    arrays: object,
    parts: Mapping[str, npt.NDArray[Any]] | None = None,
) -> Any:
    names, items = several_items(expr)
    shape, count, expressions, values, operands = _opening(items, grid, lo, hi, threads, params, arrays, parts)
    outs = _matching_outs(out, names, len(items))
    asked: list[object] = outs if outs is not None else [None] * len(items)
    kinds = [result_dtype(expression, dtype, array) for expression, array in zip(expressions, asked)]
    # A parameter without a value is refused as the records are made, before any work.
    for expression in expressions:
        check_axes(expression, grid)
        check_arrays(expression, operands)
    if grid.size > MAX_POINTS:
        raise ValueError(f"the grid has {grid.size} points, more than the 2**63 - 1 that can be indexed")
    if outs is not None:
        results = [
            _check_view(array, shape, kind, is_condition(expression), _label(names, k))
            for k, (array, kind, expression) in enumerate(zip(outs, kinds, expressions))
        ]
        _check_apart(results, [_label(names, k) for k in range(len(results))])
    else:
        _check_memory(sum(kind.itemsize for kind in kinds) * math.prod(shape))
        results = [np.empty(shape, dtype=kind) for kind in kinds]
    walked, views, zeros = real_views(expressions, results)
    used = list(dict.fromkeys(name for expression in walked for name in used_arrays(expression, operands)))
    if not used:
        _walk(_several_walks(walked, grid, values), views, lo, hi, count)
        for zero in zeros:
            zero[...] = 0.0
        return matching(expr, results)
    # Plans that read arrays are made afresh, never cached (see plan_of).
    where = (shape, lo) if parts is not None else (grid.shape, (0,) * grid.ndim)
    lowered, given = lowered_with_arrays(walked, grid, values, operands, *where)
    # An array that shares memory with an operand is written once every value is computed, as NumPy's
    # ufuncs write such an output.
    targets = [
        np.empty(shape, dtype=array.dtype) if any(np.may_share_memory(array, v) for v in operands.values()) else array
        for array in views
    ]
    _walk(_walks(lowered, grid, given), targets, lo, hi, count)
    for array, target in zip(views, targets):
        if target is not array:
            np.copyto(array, target)
    for zero in zeros:
        zero[...] = 0.0
    return matching(expr, results)


# The element types a result may be stored as.
_Stored = TypeVar("_Stored", np.float64, np.float32, np.bool_)


_Name = TypeVar("_Name")


@overload
def evaluate(  # type: ignore[overload-overlap]
    expr: Mapping[_Name, Any],
    grid: Grid | None = None,
    *,
    out: Mapping[_Name, npt.NDArray[Any]] | None = None,
    threads: int | None = None,
    params: Mapping[str, float] | None = None,
    dtype: object = None,
    arrays: Mapping[str, Any] | None = None,
    **axes: AxisSpec,
) -> dict[_Name, npt.NDArray[Any]]: ...


@overload
def evaluate(  # type: ignore[overload-overlap]
    expr: list[Any],
    grid: Grid | None = None,
    *,
    out: Sequence[npt.NDArray[Any]] | None = None,
    threads: int | None = None,
    params: Mapping[str, float] | None = None,
    dtype: object = None,
    arrays: Mapping[str, Any] | None = None,
    **axes: AxisSpec,
) -> list[npt.NDArray[Any]]: ...


@overload
def evaluate(  # type: ignore[overload-overlap]
    expr: tuple[Any, ...],
    grid: Grid | None = None,
    *,
    out: Sequence[npt.NDArray[Any]] | None = None,
    threads: int | None = None,
    params: Mapping[str, float] | None = None,
    dtype: object = None,
    arrays: Mapping[str, Any] | None = None,
    **axes: AxisSpec,
) -> tuple[npt.NDArray[Any], ...]: ...


@overload
def evaluate(
    expr: object,
    grid: Grid | None = None,
    *,
    out: npt.NDArray[_Stored] | None = None,
    threads: int | None = None,
    params: Mapping[str, complex] | None = None,
    arrays: Mapping[str, npt.ArrayLike] | None = None,
    dtype: type[_Stored],
    **axes: AxisSpec,
) -> npt.NDArray[_Stored]: ...


@overload
def evaluate(
    expr: object,
    grid: Grid | None = None,
    *,
    out: npt.NDArray[_Stored],
    threads: int | None = None,
    params: Mapping[str, complex] | None = None,
    arrays: Mapping[str, npt.ArrayLike] | None = None,
    dtype: None = None,
    **axes: AxisSpec,
) -> npt.NDArray[_Stored]: ...


@overload
def evaluate(
    expr: object,
    grid: Grid | None = None,
    *,
    out: npt.NDArray[np.bool_] | None = None,
    threads: int | None = None,
    params: Mapping[str, complex] | None = None,
    arrays: Mapping[str, npt.ArrayLike] | None = None,
    dtype: type[bool],
    **axes: AxisSpec,
) -> npt.NDArray[np.bool_]: ...


@overload
def evaluate(
    expr: object,
    grid: Grid | None = None,
    *,
    out: None = None,
    threads: int | None = None,
    params: Mapping[str, complex] | None = None,
    arrays: Mapping[str, npt.ArrayLike] | None = None,
    dtype: object = None,
    **axes: AxisSpec,
) -> npt.NDArray[Any]: ...


def evaluate(
    expr: object,
    grid: Grid | None = None,
    *,
    out: Any = None,
    threads: int | None = None,
    params: Mapping[str, complex] | None = None,
    arrays: Mapping[str, npt.ArrayLike] | None = None,
    dtype: object = None,
    **axes: AxisSpec,
) -> Any:
    """The values of expr at every point of the grid: an array of grid.shape in C order, float64, or bool
    for a condition (a comparison, or conditions joined by &, | and ~), as NumPy's comparisons give.

    expr is an expression, or anything else the package turns into one (a number fills the grid). The grid
    is a Grid or given by keyword axes in order: `evaluate(f, x=(0.0, 1.0, 101), y=(0.0, 2.0, 201))`. With
    `out` the values are written into that array (C-contiguous, writeable, float64 or float32, or bool for
    a condition, of grid.shape), which is returned. `threads` defaults to rg.get_num_threads()
    (set_num_threads, RAVELIN_NUM_THREADS, or the processors this process may use); the values do not
    depend on it. `params` gives the value of each parameter: rg.Param in an expression, and in a text or a
    SymPy expression each name params holds. `dtype=np.float32` (or a float32 `out`) stores each value,
    computed as a double, rounded once to float32: the bits of evaluate(...).astype(np.float32);
    `dtype=np.float64` gives a condition as 1.0 and 0.0. Complex values (a complex constant or parameter,
    or 1j in a text) are complex128, or complex64 with `dtype=np.complex64` or a complex64 `out`.

    `arrays` gives the arrays the expression reads by name: rg.Array in an expression, and in a text or a
    SymPy expression each name arrays holds (`evaluate("a*sin(x) + b", g, arrays={"a": A, "b": B})`). Each
    broadcasts against the grid's shape as NumPy broadcasts it (a profile along the last axis, a column, the
    full grid) and may be of any dtype that casts safely to float64 and any strides; it is read in place,
    never copied, and each value is NumPy's evaluation of the expression on it.

    Several expressions at once: expr a list or tuple of them gives a list or tuple of arrays, a mapping of
    names to them a dict by the same names, in one pass over the grid that computes the parts they have in
    common once per point; each array has the bits the expression gives alone. `out` is then a matching
    list, tuple or mapping of arrays, each of any strides (the .real and .imag of a complex array, say), no
    two sharing memory; `dtype` and `arrays` apply to each.
    """
    whole = _grid_of(grid, axes, _EVALUATE_OPTIONS)
    if is_several(expr):
        return _run_several(expr, whole, (0,) * whole.ndim, whole.shape, out, threads, params, dtype, arrays)
    return _run(expr, whole, (0,) * whole.ndim, whole.shape, out, threads, params, dtype, arrays)


@overload
def evaluate_box(  # type: ignore[overload-overlap]
    expr: Mapping[_Name, Any],
    grid: Grid,
    lo: Sequence[int],
    hi: Sequence[int],
    *,
    out: Mapping[_Name, npt.NDArray[Any]] | None = None,
    threads: int = 1,
    params: Mapping[str, float] | None = None,
    dtype: object = None,
    arrays: Mapping[str, Any] | None = None,
) -> dict[_Name, npt.NDArray[Any]]: ...


@overload
def evaluate_box(  # type: ignore[overload-overlap]
    expr: list[Any],
    grid: Grid,
    lo: Sequence[int],
    hi: Sequence[int],
    *,
    out: Sequence[npt.NDArray[Any]] | None = None,
    threads: int = 1,
    params: Mapping[str, float] | None = None,
    dtype: object = None,
    arrays: Mapping[str, Any] | None = None,
) -> list[npt.NDArray[Any]]: ...


@overload
def evaluate_box(  # type: ignore[overload-overlap]
    expr: tuple[Any, ...],
    grid: Grid,
    lo: Sequence[int],
    hi: Sequence[int],
    *,
    out: Sequence[npt.NDArray[Any]] | None = None,
    threads: int = 1,
    params: Mapping[str, float] | None = None,
    dtype: object = None,
    arrays: Mapping[str, Any] | None = None,
) -> tuple[npt.NDArray[Any], ...]: ...


@overload
def evaluate_box(
    expr: object,
    grid: Grid,
    lo: Sequence[int],
    hi: Sequence[int],
    *,
    out: npt.NDArray[_Stored] | None = None,
    threads: int = 1,
    params: Mapping[str, complex] | None = None,
    arrays: Mapping[str, npt.ArrayLike] | None = None,
    dtype: type[_Stored],
) -> npt.NDArray[_Stored]: ...


@overload
def evaluate_box(
    expr: object,
    grid: Grid,
    lo: Sequence[int],
    hi: Sequence[int],
    *,
    out: npt.NDArray[_Stored],
    threads: int = 1,
    params: Mapping[str, complex] | None = None,
    arrays: Mapping[str, npt.ArrayLike] | None = None,
    dtype: None = None,
) -> npt.NDArray[_Stored]: ...


@overload
def evaluate_box(
    expr: object,
    grid: Grid,
    lo: Sequence[int],
    hi: Sequence[int],
    *,
    out: npt.NDArray[np.bool_] | None = None,
    threads: int = 1,
    params: Mapping[str, complex] | None = None,
    arrays: Mapping[str, npt.ArrayLike] | None = None,
    dtype: type[bool],
) -> npt.NDArray[np.bool_]: ...


@overload
def evaluate_box(
    expr: object,
    grid: Grid,
    lo: Sequence[int],
    hi: Sequence[int],
    *,
    out: None = None,
    threads: int = 1,
    params: Mapping[str, complex] | None = None,
    arrays: Mapping[str, npt.ArrayLike] | None = None,
    dtype: object = None,
) -> npt.NDArray[Any]: ...


def evaluate_box(
    expr: object,
    grid: Grid,
    lo: Sequence[int],
    hi: Sequence[int],
    *,
    out: Any = None,
    threads: int = 1,
    params: Mapping[str, complex] | None = None,
    arrays: Mapping[str, npt.ArrayLike] | None = None,
    dtype: object = None,
) -> Any:
    """The values of expr on the box [lo, hi) of the grid (per axis, 0 <= lo <= hi <= shape): an array of
    shape hi - lo, equal bit for bit to evaluate(expr, grid, params=params, dtype=dtype, arrays=arrays)[lo[0]:hi[0],
    ...]: the arrays hold the whole grid's values (broadcast), and only the box's part of them is read.
    Several expressions (a list, tuple or mapping of them) give matching arrays, as evaluate does."""
    if not isinstance(grid, Grid):
        raise TypeError(f"grid must be a Grid, got {type(grid).__name__}")
    low = _bounds(lo, "lo", grid.ndim)
    high = _bounds(hi, "hi", grid.ndim)
    for name, bottom, top, n in zip(grid.names, low, high, grid.shape):
        if not 0 <= bottom <= top <= n:
            raise ValueError(f"axis {name!r}: the box [{bottom}, {top}) is not within [0, {n}] with lo <= hi")
    if is_several(expr):
        return _run_several(expr, grid, low, high, out, threads, params, dtype, arrays)
    return _run(expr, grid, low, high, out, threads, params, dtype, arrays)


def evaluate_part(
    expr: Expr,
    grid: Grid,
    lo: tuple[int, ...],
    hi: tuple[int, ...],
    params: dict[str, float] | None,
    dtype: np.dtype[Any],
    parts: Mapping[str, npt.NDArray[Any]],
) -> npt.NDArray[Any]:
    """evaluate_box on one thread of an expression whose arrays are given by their parts that hold the box's
    points (a chunk of each, broadcast to the box's shape): the values of evaluate_box on the whole arrays."""
    return _run(expr, grid, lo, hi, None, 1, params, dtype.type, None, parts)


def evaluate_several_part(
    exprs: Sequence[Expr],
    grid: Grid,
    lo: tuple[int, ...],
    hi: tuple[int, ...],
    params: dict[str, float] | None,
    dtypes: Sequence[np.dtype[Any]],
    parts: Mapping[str, npt.NDArray[Any]],
) -> list[npt.NDArray[Any]]:
    """evaluate_part of several expressions in one pass, each of its dtype: the values of evaluate_box."""
    shape = tuple(top - bottom for bottom, top in zip(lo, hi))
    outs = [np.empty(shape, dtype=dtype) for dtype in dtypes]
    results: list[npt.NDArray[Any]] = _run_several(list(exprs), grid, lo, hi, outs, 1, params, None, None, parts)
    return results
