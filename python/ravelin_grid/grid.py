"""Grids: named axes of points, dimension 0 first: evenly spaced (numpy.linspace), logarithmic
(numpy.geomspace) or any sorted values."""

from __future__ import annotations

import hashlib
import math
import operator
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

from .expr import Axis, check_axis_name, is_real_number, to_float

AxisSpec: TypeAlias = "tuple[float, float, int] | Geomspace | npt.NDArray[Any]"
# An axis as the native plan takes it: (start, stop, num), or the points.
PlanAxis: TypeAlias = "tuple[float, float, int] | npt.NDArray[np.float64]"


def _finite(value: object, what: str) -> float:
    if type(value) is float and math.isfinite(value):
        return value
    if not is_real_number(value):
        raise TypeError(f"{what} must be a real number, got {type(value).__name__}")
    try:
        number = to_float(value)
    except OverflowError:
        number = math.inf
    if not math.isfinite(number):
        raise ValueError(f"{what} must be finite, got {value!r}")
    return number


def _frozen(values: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """`values` as a C-order float64 array over an immutable copy of its bytes: read-only, and no one can
    make it writeable again (NumPy refuses the flag for an array whose memory is a bytes object), so the
    points a grid is hashed by stay its points."""
    data = np.ascontiguousarray(values, dtype=np.float64).tobytes()
    return np.frombuffer(data, dtype=np.float64)


class _Linspace:
    """An axis given as (start, stop, num): the points of numpy.linspace, built when first asked for."""

    __slots__ = ("start", "stop", "num", "_points")

    def __init__(self, start: float, stop: float, num: int) -> None:
        self.start, self.stop, self.num = start, stop, num
        self._points: npt.NDArray[np.float64] | None = None

    @property
    def first(self) -> float:
        return self.start

    def step(self, name: str) -> float:
        return 0.0 if self.num == 1 else (self.stop - self.start) / (self.num - 1)

    def points(self) -> npt.NDArray[np.float64]:
        if self._points is None:
            self._points = _frozen(np.linspace(self.start, self.stop, self.num, dtype=np.float64))
        return self._points

    def key(self) -> tuple[Any, ...]:
        return ("linspace", self.start.hex(), self.stop.hex(), self.num)

    def nbytes(self) -> int:
        return 0 if self._points is None else int(self._points.nbytes)

    def spec(self) -> tuple[float, float, int]:
        return (self.start, self.stop, self.num)

    def describe(self) -> str:
        return repr(self.spec())


class _Points:
    """The key of an array of points: hashed by a digest of its bytes, computed once, and equal to another
    only for the same bits (so -0.0 differs from 0.0), without a copy of the array."""

    __slots__ = ("values", "digest", "_hash")

    def __init__(self, values: npt.NDArray[np.float64]) -> None:
        self.values = values
        self.digest = hashlib.sha256(values.data).digest()
        self._hash = hash(self.digest)

    def __hash__(self) -> int:
        return self._hash

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, _Points):
            return NotImplemented
        if self is other or self.values is other.values:
            return True
        if self.digest != other.digest or self.values.shape != other.values.shape:
            return False
        return bool(np.array_equal(self.values.view(np.uint64), other.values.view(np.uint64)))


def _sorted_points(values: npt.NDArray[np.float64], what: str) -> npt.NDArray[np.float64]:
    """`values` when they are finite and strictly increasing or strictly decreasing, else ValueError
    saying where they are not and what to give instead."""
    finite = np.isfinite(values)
    if not finite.all():
        bad = int(np.argmin(finite))
        raise ValueError(f"{what}: the values must be finite, got {float(values[bad])!r} at index {bad}: drop it")
    if values.shape[0] < 2:
        return values
    steps = np.diff(values)
    repeated = steps == 0.0
    if repeated.any():
        at = int(np.argmax(repeated))
        raise ValueError(
            f"{what}: the value {float(values[at])!r} is repeated (at indices {at} and {at + 1}); give each point "
            "once, as numpy.unique(values) does"
        )
    rising = steps > 0.0
    if rising.any() and not rising.all():
        turn = int(np.argmax(rising != rising[0]))
        raise ValueError(
            f"{what}: the values must be sorted, strictly increasing or strictly decreasing, but they "
            f"{'rise' if rising[0] else 'fall'} from index 0 and {'fall' if rising[0] else 'rise'} from index "
            f"{turn} to {turn + 1}; sort them (numpy.sort(values), or numpy.sort(values)[::-1] to decrease)"
        )
    return values


def _even_step(values: npt.NDArray[np.float64]) -> float | None:
    """The spacing of `values` when they are evenly spaced up to their own rounding ((last - first) / (n - 1),
    0.0 for one point), else None."""
    n = values.shape[0]
    if n == 1:
        return 0.0
    step = float((values[-1] - values[0]) / (n - 1))
    if n > 2:
        tolerance = 1e-9 * abs(step) + 64 * np.finfo(np.float64).eps * float(np.abs(values).max())
        if float(np.abs(np.diff(values) - step).max()) > tolerance:
            return None
    return step


def _no_step(name: str, values: npt.NDArray[np.float64]) -> ValueError:
    steps = np.diff(values)
    return ValueError(
        f"axis {name!r} is not evenly spaced (its steps range from {float(np.min(steps))!r} to "
        f"{float(np.max(steps))!r}), so it has no single step: numpy.diff(grid.coords({name!r})) gives its steps"
    )


class _Values:
    """An axis given as a 1-D array of sorted values, kept as a float64 copy that cannot be written (see
    _frozen)."""

    __slots__ = ("values", "_key", "_step")

    def __init__(self, values: npt.NDArray[np.float64]) -> None:
        self.values = values
        self._key = _Points(values)
        self._step = _even_step(values)

    @property
    def num(self) -> int:
        return int(self.values.shape[0])

    @property
    def first(self) -> float:
        return float(self.values[0])

    def step(self, name: str) -> float:
        if self._step is None:
            raise _no_step(name, self.values)
        return self._step

    def points(self) -> npt.NDArray[np.float64]:
        return self.values

    def key(self) -> tuple[Any, ...]:
        return ("values", self._key)

    def nbytes(self) -> int:
        return int(self.values.nbytes)

    def spec(self) -> npt.NDArray[np.float64] | Geomspace:
        return self.values

    def describe(self) -> str:
        return f"<{self.num} values from {float(self.values[0])!r} to {float(self.values[-1])!r}>"


class Geomspace:
    """A logarithmic axis: the points of numpy.geomspace(start, stop, num), each a constant factor from the
    last (start and stop finite, not zero and of one sign; num >= 1). Build it with rg.geomspace.

    The points are computed once, by NumPy, when the axis is made, and travel with it (pickled with their
    bits), so that a grid has the same points wherever it is used; they are read-only. Two are equal when
    their start, stop, num and points are."""

    __slots__ = ("start", "stop", "num", "_points")
    start: float
    stop: float
    num: int
    _points: npt.NDArray[np.float64]

    def __init__(self, start: float, stop: float, num: int) -> None:
        first = _finite(start, "geomspace: start")
        last = _finite(stop, "geomspace: stop")
        count = _count(num, "geomspace: num")
        if first == 0.0 or last == 0.0 or (first < 0.0) != (last < 0.0):
            raise ValueError(
                f"geomspace: start and stop must be non-zero and of one sign, got {start!r} and {stop!r}; an axis "
                "through zero is evenly spaced, (start, stop, num), or an array of its points"
            )
        if first == last and count > 1:
            raise ValueError(
                f"geomspace: start and stop are both {start!r}, so its {count} points would be one point repeated; "
                "give num=1, or (start, start, num) to repeat the point"
            )
        points = _frozen(np.geomspace(first, last, count, dtype=np.float64))
        self._init(first, last, count, _sorted_points(points, f"geomspace({first!r}, {last!r}, {count})"))

    def _init(self, start: float, stop: float, num: int, points: npt.NDArray[np.float64]) -> None:
        object.__setattr__(self, "start", start)
        object.__setattr__(self, "stop", stop)
        object.__setattr__(self, "num", num)
        object.__setattr__(self, "_points", points)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("Geomspace is immutable")

    def points(self) -> npt.NDArray[np.float64]:
        """The points: float64, read-only."""
        return self._points

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Geomspace):
            return NotImplemented
        return self is other or (
            (self.start, self.stop, self.num) == (other.start, other.stop, other.num)
            and bool(np.array_equal(self._points.view(np.uint64), other._points.view(np.uint64)))
        )

    def __hash__(self) -> int:
        return hash((self.start, self.stop, self.num))

    def __reduce__(self) -> tuple[Any, ...]:
        return (_restore_geomspace, (self.start, self.stop, self.num, self._points.tobytes()))

    def __repr__(self) -> str:
        return f"geomspace({self.start!r}, {self.stop!r}, {self.num})"


def _restore_geomspace(start: float, stop: float, num: int, data: bytes) -> Geomspace:
    # The points as they were computed where the axis was made, not computed again.
    axis = object.__new__(Geomspace)
    axis._init(start, stop, num, np.frombuffer(data, dtype=np.float64))
    return axis


def geomspace(start: float, stop: float, num: int) -> Geomspace:
    """A logarithmic axis of `num` points from `start` to `stop`, those of numpy.geomspace, for a grid:
    `Grid(f=rg.geomspace(10.0, 1e4, 400))`."""
    return Geomspace(start, stop, num)


class _Logarithmic(_Values):
    """An axis given as a Geomspace: its points, and the form it was given in."""

    __slots__ = ("given",)

    def __init__(self, given: Geomspace) -> None:
        super().__init__(given.points())
        self.given = given

    def key(self) -> tuple[Any, ...]:
        return ("geomspace", self.given.start.hex(), self.given.stop.hex(), self.given.num, self._key)

    def spec(self) -> npt.NDArray[np.float64] | Geomspace:
        return self.given

    def describe(self) -> str:
        return repr(self.given)


def _count(value: Any, what: str) -> int:
    if type(value) is int and value >= 1:
        return value
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be an int, got a bool")
    try:
        num = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an int, got {type(value).__name__}") from None
    if num < 1:
        raise ValueError(f"{what} must be at least 1, got {num}")
    return num


def _linspace_axis(name: str, spec: tuple[Any, ...]) -> _Linspace:
    if len(spec) != 3:
        raise ValueError(f"axis {name!r}: expected (start, stop, num), got a tuple of {len(spec)} items")
    start = _finite(spec[0], f"axis {name!r}: start")
    stop = _finite(spec[1], f"axis {name!r}: stop")
    return _Linspace(start, stop, _count(spec[2], f"axis {name!r}: num"))


def _values_axis(name: str, array: npt.NDArray[Any]) -> _Values:
    if array.dtype.kind not in "iuf":
        raise TypeError(f"axis {name!r}: the values must be real numbers, got an array of dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"axis {name!r}: the values must be a 1-D array, got {array.ndim} dimensions")
    if array.shape[0] == 0:
        raise ValueError(f"axis {name!r}: the values must hold at least one point")
    return _Values(_sorted_points(_frozen(array), f"axis {name!r}"))


_Axis: TypeAlias = "_Linspace | _Values"


def _make_axis(name: str, spec: object) -> _Axis:
    if isinstance(spec, tuple):
        return _linspace_axis(name, spec)
    if isinstance(spec, Geomspace):
        return _Logarithmic(spec)
    if isinstance(spec, np.ndarray):
        return _values_axis(name, spec)
    raise TypeError(
        f"axis {name!r}: give (start, stop, num) as a tuple, rg.geomspace(start, stop, num) or the points as a 1-D "
        f"NumPy array, got {type(spec).__name__}"
    )


class Grid:
    """A grid: `Grid(x=(0.0, 10.0, 1000), f=rg.geomspace(1.0, 1e3, 200), y=np.array([0.0, 0.1, 0.5, 2.0]))`.

    Axes keep the order given: the first is dimension 0 and the last varies fastest in memory. Each axis is
    (start, stop, num) with the meaning of numpy.linspace (num >= 1; num == 1 is the start alone),
    rg.geomspace(start, stop, num) for numpy.geomspace's points, or a 1-D array of finite values of any
    spacing, strictly increasing or strictly decreasing (no value twice). `Grid()` has no axes: one point,
    shape ().

    An axis is an expression as `g.x` or `g["x"]`; `g["x"]` also reaches an axis whose name is one of the
    grid's own attributes (shape, names, ndim, size, coords, step). Grids are immutable; two grids are equal
    when they have the same axes, each given the same way with the same values.
    """

    __slots__ = ("_axes", "_names", "_index", "_shape", "_key", "_hash")
    _axes: tuple[tuple[str, _Axis], ...]
    _names: tuple[str, ...]
    _index: dict[str, int]
    _shape: tuple[int, ...]
    _key: tuple[Any, ...]
    _hash: int

    def __init__(self, *args: object, **axes: AxisSpec) -> None:
        if args:
            raise TypeError("Grid takes its axes as keywords, in order: Grid(x=(0.0, 1.0, 11), y=...)")
        built = tuple((check_axis_name(name), _make_axis(name, spec)) for name, spec in axes.items())
        key = tuple((name, axis.key()) for name, axis in built)
        object.__setattr__(self, "_axes", built)
        object.__setattr__(self, "_names", tuple(name for name, _ in built))
        object.__setattr__(self, "_index", {name: i for i, (name, _) in enumerate(built)})
        object.__setattr__(self, "_shape", tuple(axis.num for _, axis in built))
        object.__setattr__(self, "_key", key)
        object.__setattr__(self, "_hash", hash(key))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("Grid is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError("Grid is immutable")

    @property
    def names(self) -> tuple[str, ...]:
        """The axis names, dimension 0 first."""
        return self._names

    @property
    def shape(self) -> tuple[int, ...]:
        """The number of points of each axis, dimension 0 first."""
        return self._shape

    @property
    def ndim(self) -> int:
        return len(self._axes)

    @property
    def size(self) -> int:
        """The number of grid points (1 for a grid without axes)."""
        return math.prod(self._shape)

    def _axis(self, name: str) -> _Axis:
        index = self._index.get(name) if isinstance(name, str) else None
        if index is None:
            raise ValueError(f"the grid has no axis {name!r}; its axes are {self._describe_names()}")
        return self._axes[index][1]

    def _describe_names(self) -> str:
        return ", ".join(self.names) if self._axes else "none"

    def index(self, name: str) -> int:
        """The dimension of the axis `name`."""
        self._axis(name)
        return self._index[name]

    def coords(self, name: str) -> npt.NDArray[np.float64]:
        """The points of axis `name`: a float64 array, exactly the values used, that cannot be made
        writeable."""
        return self._axis(name).points()

    def first(self, name: str) -> float:
        """The first point of axis `name`, without building the array of its points."""
        return self._axis(name).first

    def step(self, name: str) -> float:
        """The spacing of axis `name`: (last - first) / (num - 1), 0.0 for a single point. An axis that is
        not evenly spaced (a logarithmic axis, an array of uneven values) has no single step: ValueError,
        naming numpy.diff of its points instead."""
        return self._axis(name).step(name)

    def _evenly_spaced(self, name: str) -> bool:
        try:
            self.step(name)
        except ValueError:
            return False
        return True

    def _plan_spec(self, name: str) -> PlanAxis:
        # (start, stop, num), whose points the native plan computes as numpy.linspace does, or the points.
        spec = self.spec(name)
        return self.coords(name) if isinstance(spec, Geomspace) else spec

    def _held_bytes(self) -> int:
        # The points the grid holds: its array axes, and the points of other axes once asked for.
        return sum(axis.nbytes() for _, axis in self._axes)

    def spec(self, name: str) -> tuple[float, float, int] | Geomspace | npt.NDArray[np.float64]:
        """The axis as given: (start, stop, num) as floats and an int, the Geomspace, or its read-only array
        of points."""
        return self._axis(name).spec()

    def __getitem__(self, name: str) -> Axis:
        if not isinstance(name, str):
            raise TypeError(f"grid axes are looked up by name (a str), got {type(name).__name__}")
        if name not in self._index:
            raise KeyError(f"the grid has no axis {name!r}; its axes are {self._describe_names()}")
        return Axis(name)

    def __getattr__(self, name: str) -> Axis:
        try:
            index = object.__getattribute__(self, "_index")
        except AttributeError:
            raise AttributeError(name) from None
        if name not in index:
            raise AttributeError(f"the grid has no axis or attribute {name!r}; its axes are {self._describe_names()}")
        return Axis(name)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Grid):
            return NotImplemented
        return self is other or (self._hash == other._hash and self._key == other._key)

    def __hash__(self) -> int:
        return self._hash

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild, (tuple((name, axis.spec()) for name, axis in self._axes),))

    def __copy__(self) -> Grid:
        return self

    def __deepcopy__(self, memo: dict[int, object]) -> Grid:
        return self

    def __repr__(self) -> str:
        return "Grid(" + ", ".join(f"{name}={axis.describe()}" for name, axis in self._axes) + ")"

    def _repr_html_(self) -> str:
        """The grid as a notebook shows it: a table of its axes."""
        from .display import grid_html

        return grid_html(self)


def _rebuild(axes: tuple[tuple[str, AxisSpec], ...]) -> Grid:
    return Grid(**dict(axes))


def checked_grid(grid: object) -> Grid:
    """`grid` itself when it is a Grid, else TypeError naming what it is."""
    if not isinstance(grid, Grid):
        raise TypeError(f"grid must be a Grid, got {type(grid).__name__}")
    return grid
