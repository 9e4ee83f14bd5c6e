#!/usr/bin/env python3
"""ravelin_grid's whole-grid evaluation into NumPy arrays against what a user would pick instead.

Every method computes the same formula at every point of the same grid, into one preallocated float64
array that all of them share:

- fill(1), fill(all): the memory limit, the array filled with a non-zero constant by `ndarray.fill`
  on one core and by a numba `prange` loop on all cores; fill(1) fresh: `ndarray.fill` on an array
  made by `np.empty` just before, which pays for mapping its pages in;
- NumPy: one thread, ufuncs with `out=` over full-size coordinate arrays and preallocated temporaries,
  all prepared before timing;
- numexpr(1), numexpr(all): `numexpr.evaluate(..., out=)` on the same coordinate arrays, with one
  thread and with all cores;
- numba(1), numba(all): an `@njit(parallel=True)` loop over the grid that computes each point's
  coordinates from its index and evaluates the formula there, with one thread and all cores
  (compiled before timing);
- rg(1), rg(all): `ravelin_grid.evaluate(expr, grid, out=a, threads=...)`;
- fill(2), numexpr(2), numba(2), rg(2): two threads, in a child process pinned to two cores.

Where numexpr lacks a function it computes the closest form it accepts (cbrt: a power of 1/3 with the
sign put back), marked in the tables; where it has no form of it at all (erf) its columns read n/a,
marked too. NumPy's erf is scipy.special.erf: without SciPy that case is skipped.

Each time is the median of --repeat rounds after one warm-up round; a round runs every method once, so
that a burst of load on a shared machine falls on all of them alike.

Exactness: at a few thousand sampled grid points (the corners, the last points along every axis and
random ones, the same sample for every method) the values are compared with the formula in mpmath at 30
digits, evaluated at the points' float64 coordinates (numpy.linspace's, which are also the grid's coords)
taken exactly. The error is the largest |value - reference| divided by max|f| over the whole grid; rg's
target is 3 x NumPy's error, or one ulp of max|f| where that is more. Beside it, the same error against
the formula at the real points start + i * (stop - start) / (num - 1) in exact arithmetic, which counts
the rounding of the coordinates too.

Memory: the first `ravelin_grid.evaluate` call on the grid in a fresh subprocess (after one call on a
tiny grid), returning a new array and, in another subprocess, into a prepared out= array, and a second
call into the array; each figure is the peak resident memory (VmHWM) minus the resident memory before
the call and minus the output array's bytes. The target applies to the largest of the three.

Tiny calls: the median time of one `ravelin_grid.evaluate` on a grid of 10 points, over many calls.
"""

from __future__ import annotations

import argparse
import faulthandler
import gc
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

try:
    from scipy import special as scipy_special
except ImportError:  # the cases that need it are skipped (main)
    scipy_special = None

REPO = Path(__file__).resolve().parent.parent


# ---- the cases ------------------------------------------------------------------------------------------

# Domains unless a case gives its own: x in [0, 10] in one dimension; every axis in [-2, 2] in two and
# three dimensions.
DOMAIN_1D = (0.0, 10.0)
DOMAIN_ND = (-2.0, 2.0)
AXIS_NAMES = ("x", "y", "z")

# Points per axis unless a case gives its own, by dimension count: the full grids, and the small ones of
# --quick (about a thousandth of the points).
FULL_NUM = {1: 10**8, 2: 10**4, 3: 464}
QUICK_NUM = {1: 10**5, 2: 316, 3: 46}
TINY_SHAPE = {1: (10,), 2: (2, 5), 3: (1, 2, 5)}  # grids of 10 points for the per-call cost


def _np_cubic(c, out, tmp):
    (x,) = c
    np.multiply(x, x, out=tmp)
    np.multiply(tmp, x, out=tmp)
    np.multiply(2.0, x, out=out)
    np.add(tmp, out, out=out)
    np.add(out, 1.0, out=out)


def _np_poly(c, out, tmp):
    (x,) = c
    np.multiply(0.5, x, out=out)
    np.add(out, 1.0, out=out)
    np.multiply(out, x, out=out)
    np.subtract(out, 2.0, out=out)
    np.multiply(out, x, out=out)
    np.add(out, 3.0, out=out)
    np.multiply(out, x, out=out)
    np.subtract(out, 4.0, out=out)


def _np_sin(c, out, tmp):
    np.sin(c[0], out=out)


def _np_expsin(c, out, tmp):
    (x,) = c
    np.multiply(0.1, x, out=tmp)
    np.exp(tmp, out=tmp)
    np.sin(x, out=out)
    np.multiply(tmp, out, out=out)


def _np_gauss(c, out, tmp):
    x, y = c
    np.multiply(x, x, out=out)
    np.multiply(y, y, out=tmp)
    np.add(out, tmp, out=out)
    np.negative(out, out=out)
    np.exp(out, out=out)


def _np_sincos(c, out, tmp):
    x, y = c
    np.sin(x, out=out)
    np.cos(y, out=tmp)
    np.multiply(out, tmp, out=out)


def _np_recip(c, out, tmp):
    x, y = c
    np.multiply(x, x, out=out)
    np.add(1.0, out, out=out)
    np.multiply(y, y, out=tmp)
    np.add(out, tmp, out=out)
    np.divide(1.0, out, out=out)


def _np_radius(c, out, tmp):
    x, y = c
    np.multiply(x, x, out=out)
    np.multiply(y, y, out=tmp)
    np.add(out, tmp, out=out)
    np.sqrt(out, out=out)


def _np_square3(c, out, tmp):
    x, y, z = c
    np.add(x, y, out=out)
    np.add(out, z, out=out)
    np.square(out, out=out)


def _np_gausstrig(c, out, tmp):
    x, y = c
    np.multiply(x, x, out=out)
    np.multiply(y, y, out=tmp)
    np.add(out, tmp, out=out)
    np.negative(out, out=out)
    np.exp(out, out=out)
    np.multiply(5.0, x, out=tmp)
    np.cos(tmp, out=tmp)
    np.multiply(out, tmp, out=out)
    np.multiply(3.0, y, out=tmp)
    np.sin(tmp, out=tmp)
    np.multiply(out, tmp, out=out)


FAROFF_CENTRE = 1203763.38


def _np_faroff(c, out, tmp):
    (x,) = c
    np.subtract(x, FAROFF_CENTRE, out=out)
    np.multiply(151.5, out, out=out)
    np.subtract(136.1, out, out=out)
    np.cos(out, out=out)


def _np_abssin(c, out, tmp):
    x, y = c
    np.sin(x, out=out)
    np.absolute(out, out=out)
    np.negative(y, out=tmp)
    np.multiply(tmp, y, out=tmp)
    np.exp(tmp, out=tmp)
    np.multiply(out, tmp, out=out)


def _np_atan2(c, out, tmp):
    x, y = c
    np.arctan2(y, x, out=out)


def _np_disc(c, out, tmp, mask):
    # numpy.where has no out=: the condition goes to a preallocated mask, the branch into out, and the
    # other branch is copied in where the condition fails.
    x, y = c
    np.multiply(x, x, out=out)
    np.multiply(y, y, out=tmp)
    np.add(out, tmp, out=out)
    np.less(out, 1.0, out=mask)
    np.multiply(x, x, out=tmp)
    np.subtract(1.0, tmp, out=out)
    np.multiply(y, y, out=tmp)
    np.subtract(out, tmp, out=out)
    np.absolute(out, out=out)
    np.sqrt(out, out=out)
    np.logical_not(mask, out=mask)
    np.copyto(out, 0.0, where=mask)


def _np_minmax(c, out, tmp):
    x, y = c
    np.sin(x, out=out)
    np.cos(y, out=tmp)
    np.minimum(out, tmp, out=out)
    np.maximum(x, 0.0, out=tmp)
    np.add(out, tmp, out=out)


def _np_hypotlog(c, out, tmp):
    x, y = c
    np.hypot(x, y, out=out)
    np.multiply(x, x, out=tmp)
    np.log1p(tmp, out=tmp)
    np.add(out, tmp, out=out)


def _np_cbrt(c, out, tmp):
    x, y = c
    np.multiply(x, y, out=out)
    np.cbrt(out, out=out)


def _np_erf(c, out, tmp):
    # NumPy has no erf: SciPy's ufunc, which takes out= as NumPy's do
    x, y = c
    np.multiply(x, y, out=out)
    scipy_special.erf(out, out=out)


def _np_arcsin(c, out, tmp):
    x, y = c
    np.multiply(x, y, out=out)
    np.divide(out, 4.0, out=out)
    np.arcsin(out, out=out)


@dataclass(frozen=True)
class Case:
    key: str  # the name for --cases
    label: str  # as the tables show it
    text: str  # Python syntax over x, y, z and abs() with the FUNCTIONS: for rg, numexpr, numba and mpmath
    ndim: int
    transcendental: bool  # uses sin, cos or exp: the stricter speed targets apply
    numpy: Callable  # (full coordinate arrays, out, tmp) -> None, ufuncs in the order Python evaluates text
    numpy_tmp: bool  # the NumPy evaluation needs a temporary of the grid's size
    domain: tuple[float, float] | None = None  # (start, stop) of every axis; None: DOMAIN_1D or DOMAIN_ND
    num: tuple[int, int] | None = None  # points per axis, full run and --quick; None: FULL_NUM, QUICK_NUM
    numexpr_lacks: str | None = None  # the function of text that numexpr has not
    numexpr_text: str | None = None  # numexpr's closest form then; None: it has none, and does not run
    numba_text: str | None = None  # the point's value in numba's loop, where not text itself
    numpy_mask: bool = False  # the NumPy evaluation also needs a boolean array of the grid's size
    functions: bool = False  # a case of the functions beyond sin, cos and exp: no slower than any peer
    numpy_scipy: bool = False  # the NumPy evaluation calls scipy.special (NumPy has not the function)

    def numexpr_form(self) -> str | None:
        """What numexpr evaluates: the formula, its closest form, or None where it has no form of it."""
        return self.numexpr_text if self.numexpr_lacks else self.text

    def bounds(self) -> tuple[float, float]:
        if self.domain is not None:
            return self.domain
        return DOMAIN_1D if self.ndim == 1 else DOMAIN_ND

    def shape(self, quick: bool = False) -> tuple[int, ...]:
        """The grid's points per axis in the full run, or in --quick."""
        if self.num is not None:
            per_axis = self.num[1] if quick else self.num[0]
        else:
            per_axis = (QUICK_NUM if quick else FULL_NUM)[self.ndim]
        return (per_axis,) * self.ndim

    def axes(self, shape: tuple[int, ...]) -> list[tuple[str, float, float, int]]:
        """(name, start, stop, num) per axis of a grid of ``shape`` over the case's domain."""
        start, stop = self.bounds()
        if len(shape) != self.ndim:
            raise ValueError(f"case {self.key} has {self.ndim} axes, not {len(shape)}")
        return [(AXIS_NAMES[d], start, stop, int(shape[d])) for d in range(self.ndim)]

    def domain_text(self) -> str:
        start, stop = (f"{v:.15g}" for v in self.bounds())
        return f"x in [{start}, {stop}]" if self.ndim == 1 else f"[{start}, {stop}] per axis"


CASES = (
    Case("cubic", "x^3+2x+1", "x**3 + 2*x + 1", 1, False, _np_cubic, True),
    Case("poly", "(((x/2+1)x-2)x+3)x-4", "(((0.5*x + 1)*x - 2)*x + 3)*x - 4", 1, False, _np_poly, False),
    Case("sin", "sin(x)", "sin(x)", 1, True, _np_sin, False),
    Case("expsin", "exp(0.1x)*sin(x)", "exp(0.1*x) * sin(x)", 1, True, _np_expsin, True),
    Case("gauss", "exp(-(x^2+y^2))", "exp(-(x**2 + y**2))", 2, True, _np_gauss, True),
    Case("sincos", "sin(x)*cos(y)", "sin(x) * cos(y)", 2, True, _np_sincos, True),
    Case("recip", "1/(1+x^2+y^2)", "1 / (1 + x**2 + y**2)", 2, False, _np_recip, True),
    Case("radius", "sqrt(x^2+y^2)", "sqrt(x**2 + y**2)", 2, False, _np_radius, True),
    Case("square3", "(x+y+z)^2", "(x + y + z)**2", 3, False, _np_square3, False),
    # sin over 40 / 2 pi = 6.4 periods, 10^-5 apart
    Case("sin40", "sin(x) on [0, 40]", "sin(x)", 1, True, _np_sin, False, (0.0, 40.0), (4 * 10**6, 4000)),
    # a product of three transcendental factors, down to exp(-18) = 1.5e-8 at the corners
    Case(
        "gausstrig",
        "exp(-(x^2+y^2))*cos(5x)*sin(3y)",
        "exp(-(x**2 + y**2)) * cos(5*x) * sin(3*y)",
        2,
        True,
        _np_gausstrig,
        True,
        (-3.0, 3.0),
        (2000, 63),
    ),
    # an axis 0.0106 wide, 1.2e6 from 0: an ulp of x there (2.3e-10) moves the argument of cos by 3.5e-8,
    # so the rounding of the coordinates swamps any error measured at the real points
    Case(
        "faroff",
        "cos(136.1-151.5(x-1203763.38))",
        f"cos(136.1 - 151.5*(x - {FAROFF_CENTRE!r}))",
        1,
        True,
        _np_faroff,
        False,
        (1203763.3789, 1203763.3895),
        (10**7, 10**4),
    ),
    # functions beyond arithmetic, sin, cos and exp, on [-2, 2] per axis: library functions per point (atan2,
    # hypot, log1p, cbrt, erf, arcsin), conditions, abs, minimum and maximum over walked arguments
    Case("abssin", "abs(sin(x))*exp(-y^2)", "abs(sin(x)) * exp(-y*y)", 2, True, _np_abssin, True, functions=True),
    Case("atan2", "arctan2(y,x)", "arctan2(y, x)", 2, False, _np_atan2, False, functions=True),
    Case(
        "disc",
        "where(x^2+y^2<1,sqrt(abs(1-x^2-y^2)),0)",
        "where(x*x + y*y < 1, sqrt(abs(1 - x*x - y*y)), 0)",
        2,
        False,
        _np_disc,
        True,
        numba_text="sqrt(abs(1 - x*x - y*y)) if x*x + y*y < 1 else 0.0",
        numpy_mask=True,
        functions=True,
    ),
    Case(
        "minmax",
        "minimum(sin(x),cos(y))+maximum(x,0)",
        "minimum(sin(x), cos(y)) + maximum(x, 0)",
        2,
        True,
        _np_minmax,
        True,
        functions=True,
    ),
    Case(
        "hypotlog",
        "hypot(x,y)+log1p(x^2)",
        "hypot(x, y) + log1p(x*x)",
        2,
        False,
        _np_hypotlog,
        True,
        functions=True,
    ),
    # x*y in [-4, 4]: the cube root of negative values too, and erf from its linear part to 1 - 1.5e-8
    Case(
        "cbrt",
        "cbrt(xy)",
        "cbrt(x*y)",
        2,
        False,
        _np_cbrt,
        False,
        numexpr_lacks="cbrt",
        numexpr_text="copysign(abs(x*y)**(1/3), x*y)",
        functions=True,
    ),
    Case("erf", "erf(xy)", "erf(x*y)", 2, False, _np_erf, False, numexpr_lacks="erf", functions=True, numpy_scipy=True),
    # the whole of arcsin's domain: the corners are at +-1
    Case("arcsin", "arcsin(xy/4)", "arcsin(x*y/4)", 2, False, _np_arcsin, False, functions=True),
)
CASE_BY_KEY = {c.key: c for c in CASES}

# The targets, as ratios; "ge" ones must be at least the value, "le" ones at most.
TARGETS = {
    "rg/fill": ("le", 1.5),
    "numexpr/rg": ("ge", None),  # 4 with sin, cos or exp, else 1: see target_value
    "numba/rg": ("ge", None),
    "numexpr1/rg": ("ge", None),  # one thread: 1 for the function cases, no target for the others
    "numba1/rg": ("ge", None),
    "numpy/rg": ("ge", None),  # 20 with sin, cos or exp, else 5
    "err/bound": ("le", 1.0),  # rg's error / max(ERROR_FACTOR x NumPy's, one ulp of max|f|)
    "memory_mb": ("lt", 64.0),
    "tiny_us": ("lt", 20.0),
}


# rg's error may be this many times NumPy's, or one ulp of max|f| where that is more.
ERROR_FACTOR = 3.0


def error_bound(err_numpy: float, scale: float) -> float:
    """The largest error, relative to max|f| = ``scale``, that meets the exactness target."""
    return max(ERROR_FACTOR * err_numpy, math.ulp(scale) / scale)


def target_value(name: str, case: Case) -> float | None:
    """The target of a figure for a case; None where it has none. The function cases are held to no
    slower than every peer, on one thread and on all cores; the fill is not their bound (a library
    function per point costs more than a store)."""
    kind, value = TARGETS[name]
    if case.functions and name in ("rg/fill", "numexpr/rg", "numba/rg", "numexpr1/rg", "numba1/rg", "numpy/rg"):
        return 1.0 if name != "rg/fill" else None
    if value is not None:
        return value
    if name in ("numexpr1/rg", "numba1/rg"):
        return None
    if name == "numpy/rg":
        return 20.0 if case.transcendental else 5.0
    return 4.0 if case.transcendental else 1.0


def missed(name: str, case: Case, value: float | None) -> bool:
    """Whether ``value`` misses the target; an unmeasured figure (None) misses nothing, NaN misses."""
    if value is None:
        return False
    if math.isnan(value):
        return True
    kind = TARGETS[name][0]
    target = target_value(name, case)
    if target is None:
        return False
    if kind == "ge":
        return not value >= target
    if kind == "le":
        return not value <= target
    return not value < target


# ---- grids and coordinates ------------------------------------------------------------------------------


def axis_points(start: float, stop: float, num: int) -> np.ndarray:
    return np.linspace(start, stop, num)


def axis_step(start: float, stop: float, num: int) -> float:
    return (stop - start) / (num - 1) if num > 1 else 0.0


def full_coordinates(axes) -> list[np.ndarray]:
    """One C-order array of the grid's shape per axis, holding that axis' linspace points."""
    shape = tuple(a[3] for a in axes)
    arrays = []
    for d, (_, start, stop, num) in enumerate(axes):
        view = [1] * len(axes)
        view[d] = num
        full = np.empty(shape)
        full[...] = axis_points(start, stop, num).reshape(view)
        arrays.append(full)
    return arrays


# ---- peers ----------------------------------------------------------------------------------------------


def numpy_evaluate(
    case: Case, coords, out: np.ndarray, tmp: np.ndarray | None, mask: np.ndarray | None = None
) -> np.ndarray:
    if case.numpy_mask:
        case.numpy(coords, out, tmp, mask)
    else:
        case.numpy(coords, out, tmp)
    return out


def numexpr_evaluate(numexpr, case: Case, inputs, out: np.ndarray) -> np.ndarray:
    numexpr.evaluate(case.numexpr_form(), local_dict=inputs, global_dict={}, out=out, casting="no")
    return out


# The functions a case's text may call, by NumPy's names (abs() is Python's own for every method), and
# what each method calls for them: rg's functions of those names, math's in numba's loop, mpmath's for
# the reference. numba's loop writes a condition as Python's a if c else b (see Case.numba_text).
FUNCTIONS = (
    "sin",
    "cos",
    "exp",
    "sqrt",
    "log1p",
    "hypot",
    "arctan2",
    "cbrt",
    "erf",
    "arcsin",
    "minimum",
    "maximum",
    "where",
)
_MATH_NAMES = {"arctan2": "atan2", "arcsin": "asin"}
_BUILTINS = {"minimum": min, "maximum": max}
# numba compiles no math.cbrt; its np.cbrt of a float is the real cube root, a power of 1/3 with the sign
# put back (not correctly rounded), what a loop written for numba would call.
_NUMBA_FUNCTIONS = {"cbrt": np.cbrt}


def _math_functions(module) -> dict:
    """The scalar functions of math or mpmath under the case texts' names, minimum and maximum as Python's
    min and max; where is not among them."""
    scalar = [name for name in FUNCTIONS if name not in _BUILTINS and name != "where"]
    return {name: getattr(module, _MATH_NAMES.get(name, name)) for name in scalar} | _BUILTINS


def numba_source(case: Case) -> str:
    """A loop nest over the grid, the outermost dimension in parallel, evaluating the formula per point
    at the points of numpy.linspace: start + i * step, except that the last point is stop itself. The
    last index of every axis has its own copy of the loop body, so that no point pays for the test."""
    lines = ["def kernel(out, starts, steps, lasts):"]
    lines += [f"    n{d} = out.shape[{d}]" for d in range(case.ndim)]

    def nest(d: int, index: list[str], indent: str) -> None:
        if d == case.ndim:
            lines.append(f"{indent}out[{', '.join(index)}] = {case.numba_text or case.text}")
            return
        name = AXIS_NAMES[d]
        loop = "prange" if d == 0 else "range"
        lines.append(f"{indent}for i{d} in {loop}(n{d} - 1):")
        lines.append(f"{indent}    {name} = starts[{d}] + i{d} * steps[{d}]")
        nest(d + 1, index + [f"i{d}"], indent + "    ")
        lines.append(f"{indent}if n{d} > 0:")
        lines.append(f"{indent}    {name} = lasts[{d}]")
        nest(d + 1, index + [f"n{d} - 1"], indent + "    ")

    nest(0, [], "    ")
    return "\n".join(lines) + "\n"


def numba_kernel(numba, case: Case):
    namespace = {"prange": numba.prange} | _math_functions(math) | _NUMBA_FUNCTIONS
    exec(compile(numba_source(case), f"<numba kernel {case.key}>", "exec"), namespace)
    return numba.njit(parallel=True, fastmath=False)(namespace["kernel"])


def numba_evaluate(kernel, axes, out: np.ndarray) -> np.ndarray:
    starts = np.array([a[1] for a in axes], dtype=np.float64)
    steps = np.array([axis_step(a[1], a[2], a[3]) for a in axes], dtype=np.float64)
    # linspace ends on stop itself, not on start + (num - 1) * step; one point is start
    lasts = np.array([a[2] if a[3] > 1 else a[1] for a in axes], dtype=np.float64)
    kernel(out, starts, steps, lasts)
    return out


_FILL_KERNELS: dict = {}


def numba_fill_kernel(numba):
    """The all-core fill: a parallel loop storing one value into a flat view of the array."""
    if numba not in _FILL_KERNELS:

        @numba.njit(parallel=True)
        def fill(flat, value):
            for i in numba.prange(flat.shape[0]):
                flat[i] = value

        _FILL_KERNELS[numba] = fill
    return _FILL_KERNELS[numba]


FILL_VALUE = 1.5
# Marks numexpr's figures where it computes another form of the formula (Case.numexpr_text), and where it
# has no form of it.
OTHER_FORM = "†"
NO_FORM = "‡"


def compile_numba(numba, case: Case):
    """The case's kernel and the parallel fill, compiled for the array types the run uses."""
    kernel = numba_kernel(numba, case)
    tiny = np.empty(TINY_SHAPE[case.ndim])
    numba_evaluate(kernel, case.axes(TINY_SHAPE[case.ndim]), tiny)
    fill = numba_fill_kernel(numba)
    fill(tiny.reshape(-1), FILL_VALUE)
    return kernel, fill


def rg_objects(rg, case: Case, axes):
    """The ravelin_grid grid and expression of a case."""
    grid = rg.Grid(**{name: (start, stop, num) for name, start, stop, num in axes})
    namespace = {name: getattr(rg, name) for name in FUNCTIONS}
    variables = {name: grid[name] for name, *_ in axes}
    expr = eval(case.text, namespace, variables)
    return grid, expr


# ---- exactness ------------------------------------------------------------------------------------------

REFERENCE_DIGITS = 30
SAMPLE_POINTS = 3000


def sample_indices(shape: tuple[int, ...], count: int = SAMPLE_POINTS, seed: int = 20261218) -> np.ndarray:
    """Multi-indices (one row per point) of the sample: every corner, the last points along every axis
    from the origin and random points, without repeats, in a fixed order."""
    ndim = len(shape)
    chosen = []
    for corner in range(2**ndim):
        chosen.append(tuple((shape[d] - 1) if (corner >> d) & 1 else 0 for d in range(ndim)))
    for d in range(ndim):
        for back in range(1, 9):
            point = [0] * ndim
            point[d] = max(shape[d] - back, 0)
            chosen.append(tuple(point))
    rng = np.random.default_rng(seed)
    total = math.prod(shape)
    randoms = rng.integers(0, total, size=count) if total > 0 else np.empty(0, dtype=np.int64)
    chosen.extend(tuple(int(v) for v in np.unravel_index(int(f), shape)) for f in randoms)
    seen = set()
    unique = []
    for p in chosen:
        if p not in seen:
            seen.add(p)
            unique.append(p)
        if len(unique) >= count:
            break
    return np.array(unique, dtype=np.int64).reshape(-1, ndim)


def _formula_at(case: Case, points: list[dict]) -> list:
    """The formula at each point (a dict from axis name to mpmath number) at the reference's precision;
    the constants of the text are the float64 numbers every method uses."""
    import mpmath

    def real_cbrt(v):  # mpmath's cbrt of a negative number is the principal, complex root
        return mpmath.cbrt(v) if v >= 0 else -mpmath.cbrt(-v)

    functions = _math_functions(mpmath) | {"cbrt": real_cbrt, "where": lambda condition, a, b: a if condition else b}
    code = compile(case.text, "<case>", "eval")
    with mpmath.workdps(REFERENCE_DIGITS):
        return [eval(code, dict(functions), variables) for variables in points]


def sample_coordinates(axes, indices: np.ndarray) -> list[np.ndarray]:
    """Per axis, the float64 coordinate (numpy.linspace's point) of every point of ``indices``."""
    return [axis_points(a[1], a[2], a[3])[indices[:, d]] for d, a in enumerate(axes)]


def reference_values(case: Case, axes, coordinates: list[np.ndarray]) -> list:
    """The formula at float64 coordinates (per axis, one per point: the grid points' numpy.linspace
    values, which are also the grid's coords), as mpmath numbers at 30 digits. Every coordinate is taken
    exactly, so this is what the formula is at the points a user's arrays hold."""
    import mpmath

    names = [a[0] for a in axes]
    columns = [np.asarray(c, dtype=np.float64).tolist() for c in coordinates]
    with mpmath.workdps(REFERENCE_DIGITS):
        variables = [{n: mpmath.mpf(v) for n, v in zip(names, point)} for point in zip(*columns)]
    return _formula_at(case, variables)


def real_point_values(case: Case, axes, indices: np.ndarray) -> list:
    """The formula at the real grid points of ``indices``, start + i * (stop - start) / (num - 1) in exact
    arithmetic from the axes' float64 start and stop, as mpmath numbers at 30 digits. Against these a
    value's error includes the rounding of its coordinates to float64."""
    import mpmath

    with mpmath.workdps(REFERENCE_DIGITS):
        starts = [mpmath.mpf(a[1]) for a in axes]
        steps = [(mpmath.mpf(a[2]) - mpmath.mpf(a[1])) / (a[3] - 1) if a[3] > 1 else mpmath.mpf(0) for a in axes]
        variables = [{a[0]: starts[d] + int(p[d]) * steps[d] for d, a in enumerate(axes)} for p in indices]
    return _formula_at(case, variables)


def point_errors(values: np.ndarray, reference: list, scale: float) -> np.ndarray:
    """|value - reference| / scale per point, the differences taken at the reference's precision; NaN
    where a value is not finite."""
    import mpmath

    errors = []
    with mpmath.workdps(REFERENCE_DIGITS):
        for v, r in zip(np.asarray(values, dtype=np.float64).ravel().tolist(), reference):
            errors.append(float(abs(mpmath.mpf(v) - r)) / scale if math.isfinite(v) else math.nan)
    return np.array(errors)


def relative_error(values: np.ndarray, reference: list, scale: float) -> float:
    """max |value - reference| / scale; NaN if a value is not finite or the scale is 0 or not finite."""
    if scale == 0.0 or not math.isfinite(scale):
        return float("nan")
    errors = point_errors(values, reference, scale)
    return float(np.max(errors)) if errors.size else 0.0


def flat_indices(indices: np.ndarray, shape: tuple[int, ...]) -> np.ndarray:
    return np.ravel_multi_index(tuple(indices.T), shape)


# ---- memory of one call, in a fresh process -------------------------------------------------------------


def _status_kb(field_name: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field_name + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field_name} not in /proc/self/status")


def _reset_peak() -> bool:
    """Sets VmHWM back to the current resident size, where the kernel allows it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class _Peak:
    """Extra resident memory of a stretch of code: VmHWM after it minus VmRSS before it (or VmHWM before
    it, where the peak cannot be reset, which makes the figure a lower bound)."""

    def __enter__(self):
        gc.collect()
        self.reset = _reset_peak()
        self.before = _status_kb("VmRSS" if self.reset else "VmHWM")
        return self

    def __exit__(self, *exc):
        self.extra = (_status_kb("VmHWM") - self.before) * 1024
        return False


MEMORY_VARIANTS = ("new", "out")


def memory_child(case: Case, shape: tuple[int, ...], threads: int, variant: str) -> dict:
    """Runs in a fresh subprocess: the first rg.evaluate call on the grid, either returning a new array
    ("new", then a second call into that array) or into a prepared out= array ("out"); bytes beyond the
    output array."""
    import ravelin_grid as rg

    tiny_grid, tiny_expr = rg_objects(rg, case, case.axes(TINY_SHAPE[case.ndim]))
    rg.evaluate(tiny_expr, tiny_grid, threads=threads)  # what any first call loads
    grid, expr = rg_objects(rg, case, case.axes(shape))
    result = {}
    if variant == "new":
        with _Peak() as first:
            a = rg.evaluate(expr, grid, threads=threads)
        with _Peak() as again:
            rg.evaluate(expr, grid, out=a, threads=threads)
        result["first"] = first.extra - a.nbytes
        result["again"] = again.extra
    else:
        a = np.empty(shape)
        a.fill(0.0)  # every page resident before the call
        with _Peak() as first:
            rg.evaluate(expr, grid, out=a, threads=threads)
        result["first"] = first.extra
    result["peak_reset"] = first.reset
    return result


def _package_root() -> str:
    """The directory this process imports ravelin_grid from (the source tree's python/ when it cannot)."""
    try:
        import ravelin_grid

        return str(Path(ravelin_grid.__file__).resolve().parent.parent)
    except ImportError:
        return str(REPO / "python")


def run_child(args: list[str], what: str, cpus: list[int] | None = None) -> tuple[dict | None, str | None]:
    """This script run with ``args`` in a fresh process (on ``cpus`` alone when given), importing the
    package this process imports: the JSON object its last line prints, or None and a note."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_package_root(), env.get("PYTHONPATH")) if p)
    cmd = [sys.executable, str(Path(__file__).resolve()), *args]
    # The affinity is the child's from its first instruction, so numba's and numexpr's pools start on those
    # cores only.
    preexec = (lambda: os.sched_setaffinity(0, cpus)) if cpus is not None else None
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=1200, preexec_fn=preexec)
    except subprocess.TimeoutExpired:
        return None, f"{what} subprocess timed out"
    if proc.returncode != 0:
        tail = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        return None, f"{what} subprocess failed with status {proc.returncode}: {tail}"
    return json.loads(proc.stdout.strip().splitlines()[-1]), None


def measure_memory(case: Case, shape: tuple[int, ...], threads: int, variant: str) -> tuple[dict | None, str | None]:
    """The memory child's result, or None and a note."""
    args = ["--memory-child", case.key, "--memory-variant", variant, "--child-shape", json.dumps(list(shape))]
    return run_child(args + ["--threads", str(threads)], f"memory ({variant})")


# ---- the cost of a call on a tiny grid ------------------------------------------------------------------

TINY_CALLS = 2000


def tiny_call_seconds(rg, case: Case, calls: int = TINY_CALLS) -> tuple[float, float]:
    """Median seconds of rg.evaluate(expr, g) and of rg.evaluate(expr, g, out=a) on 10 points."""
    grid, expr = rg_objects(rg, case, case.axes(TINY_SHAPE[case.ndim]))
    a = rg.evaluate(expr, grid)
    clock = time.perf_counter
    evaluate = rg.evaluate

    def median_of(fn) -> float:
        for _ in range(50):
            fn()
        times = []
        for _ in range(calls):
            t0 = clock()
            fn()
            times.append(clock() - t0)
        return statistics.median(times)

    new = median_of(lambda: evaluate(expr, grid))
    into = median_of(lambda: evaluate(expr, grid, out=a))
    return new, into


# ---- one case -------------------------------------------------------------------------------------------

# The last character of a method's key is its thread count: 1, 2 or N (--threads); the "2" methods run
# in a child process pinned to two cores.
METHODS = (
    "fill1",
    "fresh1",
    "fill2",
    "fillN",
    "numpy",
    "numexpr1",
    "numexpr2",
    "numexprN",
    "numba1",
    "numba2",
    "numbaN",
    "rg1",
    "rg2",
    "rgN",
)
TWO_CORE_METHODS = tuple(m for m in METHODS if m.endswith("2"))
MAIN_METHODS = tuple(m for m in METHODS if m not in TWO_CORE_METHODS)
METHOD_LABELS = {
    "fill1": "fill(1)",
    "fresh1": "fill(1) fresh",
    "fill2": "fill(2)",
    "fillN": "fill(all)",
    "numpy": "NumPy",
    "numexpr1": "numexpr(1)",
    "numexpr2": "numexpr(2)",
    "numexprN": "numexpr(all)",
    "numba1": "numba(1)",
    "numba2": "numba(2)",
    "numbaN": "numba(all)",
    "rg1": "rg(1)",
    "rg2": "rg(2)",
    "rgN": "rg(all)",
}


def method_threads(name: str, threads: int) -> int:
    """The thread count of a method; ``threads`` for the all-core ones (and NumPy, which has one)."""
    return {"1": 1, "2": 2}.get(name[-1], threads)


@dataclass
class Row:
    case: Case
    shape: tuple[int, ...]
    seconds: dict[str, float] = field(default_factory=dict)  # method -> median seconds
    scale: float | None = None  # max|f| over the grid, from NumPy's array
    err_rg: float | None = None  # largest error / max|f| on the sample, at the float64 coordinates
    err_numpy: float | None = None
    err_rg_real: float | None = None  # the same at the real points, coordinate rounding included
    err_numpy_real: float | None = None
    memory_new: float | None = None  # bytes beyond the output array: a first call returning a new array,
    memory_out: float | None = None  # a first call into out=,
    memory_again: float | None = None  # a second call into out=, each in a fresh process
    tiny_new: float | None = None  # seconds
    tiny_out: float | None = None
    notes: list[str] = field(default_factory=list)

    @property
    def points(self) -> int:
        return math.prod(self.shape)

    def ratio(self, top: str, bottom: str) -> float | None:
        a, b = self.seconds.get(top), self.seconds.get(bottom)
        if a is None or b is None or b <= 0.0:
            return None
        return a / b

    def figures(self) -> dict[str, float | None]:
        """The figures the targets are stated in."""
        err_ratio = None
        if self.err_rg is not None and self.err_numpy is not None:
            if (
                math.isnan(self.err_rg)
                or math.isnan(self.err_numpy)
                or self.scale is None
                or not math.isfinite(self.scale)
                or self.scale == 0.0
            ):
                err_ratio = float("nan")
            else:
                err_ratio = self.err_rg / error_bound(self.err_numpy, abs(self.scale))
        memory = None
        if self.memory_new is not None:
            memory = max(self.memory_new, self.memory_out or 0.0, self.memory_again or 0.0) / 2**20
        tiny = None
        if self.tiny_new is not None:
            tiny = max(self.tiny_new, self.tiny_out or 0.0) * 1e6
        return {
            "rg/fill": self.ratio("rgN", "fillN"),
            "numexpr/rg": self.ratio("numexprN", "rgN"),
            "numba/rg": self.ratio("numbaN", "rgN"),
            "numexpr1/rg": self.ratio("numexpr1", "rg1"),
            "numba1/rg": self.ratio("numba1", "rg1"),
            "numpy/rg": self.ratio("numpy", "rg1"),
            "err/bound": err_ratio,
            "memory_mb": memory,
            "tiny_us": tiny,
        }


@dataclass
class Peers:
    """The importable peers (None where missing) and why a missing one is missing."""

    rg: object = None
    numexpr: object = None
    numba: object = None
    mpmath: object = None
    scipy: object = None  # scipy.special
    missing: dict[str, str] = field(default_factory=dict)


# What a missing peer costs the run, where it is not its columns.
MISSING_EFFECT = {"scipy": "the cases whose NumPy evaluation needs it (erf) are skipped"}


def load_peers() -> Peers:
    peers = Peers()
    for name in ("numexpr", "numba", "mpmath"):
        try:
            setattr(peers, name, __import__(name))
        except ImportError as exc:
            peers.missing[name] = f"not importable ({exc})"
    if scipy_special is None:
        peers.missing["scipy"] = "not importable"
    peers.scipy = scipy_special
    try:
        import ravelin_grid

        peers.rg = ravelin_grid
    except ImportError as exc:
        peers.missing["rg"] = f"ravelin_grid not importable ({exc})"
    return peers


def _set_threads(peers: Peers, n: int) -> None:
    if peers.numexpr is not None:
        peers.numexpr.set_num_threads(n)
    if peers.numba is not None:
        peers.numba.set_num_threads(n)


def fresh_fill_seconds(shape: tuple[int, ...], repeat: int) -> float:
    """The median over ``repeat`` rounds, after a warm-up round, of ndarray.fill on an array made by
    np.empty just before: its pages are mapped in (and zeroed by the kernel) as the fill first writes
    them. An array of this size is its own mapping, returned to the system when it is freed, so every
    round's array is new."""
    times = []
    for round_no in range(repeat + 1):
        fresh = np.empty(shape)
        t0 = time.perf_counter()
        fresh.fill(FILL_VALUE)
        elapsed = time.perf_counter() - t0
        del fresh
        if round_no > 0:
            times.append(elapsed)
    return statistics.median(times)


@dataclass
class Timings:
    """What timed rounds of some methods on one case leave."""

    seconds: dict[str, float]  # method -> median seconds
    samples: dict[str, np.ndarray]  # method -> its values at the sample's points after the last round
    scale: float | None  # max|f| from NumPy's array; None where NumPy did not run
    coordinates: list[np.ndarray]  # per axis, the float64 coordinates of the sample's points
    notes: list[str]


def time_methods(
    case: Case, shape: tuple[int, ...], repeat: int, threads: int, peers: Peers, methods, log=lambda s: None
) -> Timings:
    """Times the given methods on the case's grid; a round runs each of them once."""
    axes = case.axes(shape)
    flat = flat_indices(sample_indices(shape), shape)
    notes: list[str] = []
    seconds: dict[str, float] = {}

    out = np.empty(shape)
    out.fill(0.0)  # the pages resident before anything is timed
    if "fresh1" in methods:
        # before the coordinates exist, so that a run keeps at most four arrays of the grid's size
        seconds["fresh1"] = fresh_fill_seconds(shape, repeat)
    coords = full_coordinates(axes)
    numpy_runs = "numpy" in methods
    tmp = np.empty(shape) if numpy_runs and case.numpy_tmp else None
    if tmp is not None:
        tmp.fill(0.0)
    mask = np.zeros(shape, dtype=bool) if numpy_runs and case.numpy_mask else None
    # numexpr reads the same full-size coordinate arrays as NumPy: on this machine a little faster for it
    # than open-grid axes that it would broadcast.
    numexpr_runs = peers.numexpr is not None and case.numexpr_form() is not None
    ne_inputs = {a[0]: c for a, c in zip(axes, coords)} if numexpr_runs else None
    kernel = fill_kernel = None
    if peers.numba is not None:
        kernel, fill_kernel = compile_numba(peers.numba, case)
    rg_grid = rg_expr = None
    rg = peers.rg
    if rg is not None:
        try:
            rg_grid, rg_expr = rg_objects(rg, case, axes)
            rg.evaluate(rg_expr, rg_grid, out=out, threads=1)
        except Exception as exc:  # an unfinished package: its columns stay empty
            notes.append(f"ravelin_grid failed: {type(exc).__name__}: {exc}")
            rg = None

    flat_out = out.reshape(-1)
    calls: dict[str, Callable[[], object]] = {
        "fill1": lambda: out.fill(FILL_VALUE),
        "numpy": lambda: numpy_evaluate(case, coords, out, tmp, mask),
    }
    for suffix in ("1", "2", "N"):
        if fill_kernel is not None and suffix != "1":
            calls["fill" + suffix] = lambda: fill_kernel(flat_out, FILL_VALUE)
        if ne_inputs is not None:
            calls["numexpr" + suffix] = lambda: numexpr_evaluate(peers.numexpr, case, ne_inputs, out)
        if kernel is not None:
            calls["numba" + suffix] = lambda: numba_evaluate(kernel, axes, out)
        if rg is not None:
            count = method_threads(suffix, threads)
            calls["rg" + suffix] = lambda count=count: rg.evaluate(rg_expr, rg_grid, out=out, threads=count)
    calls = {name: fn for name, fn in calls.items() if name in methods}

    times: dict[str, list[float]] = {name: [] for name in calls}
    samples: dict[str, np.ndarray] = {}
    scale = None
    clock = time.perf_counter
    for round_no in range(repeat + 1):  # round 0 is the warm-up
        for name in METHODS:
            if name not in calls:
                continue
            # numexpr's and numba's thread counts are set outside the timed part.
            _set_threads(peers, method_threads(name, threads))
            fn = calls[name]
            t0 = clock()
            fn()
            elapsed = clock() - t0
            if round_no > 0:
                times[name].append(elapsed)
            if round_no == repeat:
                samples[name] = flat_out[flat].copy()
                if name == "numpy":
                    scale = float(np.max(np.abs(out)))
        log(f"  {case.key}: round {round_no} of {repeat} done")
    _set_threads(peers, threads)
    seconds.update({name: statistics.median(v) for name, v in times.items() if v})
    # The float64 coordinates of the sample: the points NumPy computed at, and the grid's coords.
    coordinates = [c.reshape(-1)[flat].copy() for c in coords]
    # The full-size arrays go here. The timed calls close over these names, so they are emptied, not deleted.
    coords = tmp = mask = out = flat_out = None
    gc.collect()
    return Timings(seconds, samples, scale, coordinates, notes)


def two_core_child(case: Case, shape: tuple[int, ...], repeat: int) -> dict:
    """Runs in a child process pinned to two cores: the two-thread methods, timed as in the parent."""
    timings = time_methods(case, shape, repeat, 2, load_peers(), TWO_CORE_METHODS)
    return {
        "seconds": timings.seconds,
        "samples": {name: values.tolist() for name, values in timings.samples.items()},
        "notes": timings.notes,
        "cpus": sorted(os.sched_getaffinity(0)),
    }


def measure_two_cores(case: Case, shape: tuple[int, ...], repeat: int, cpus: list[int]):
    """The two-core child's timings and samples, or None and a note."""
    args = ["--two-core-child", case.key, "--child-shape", json.dumps(list(shape)), "--repeat", str(repeat)]
    return run_child(args, f"two-core (CPUs {','.join(map(str, cpus))})", cpus)


def measure(
    case: Case,
    shape: tuple[int, ...],
    repeat: int,
    threads: int,
    peers: Peers,
    log=lambda s: None,
    two_cores: list[int] | None = None,
) -> Row:
    """Times every method on the case (the two-thread ones on the CPUs ``two_cores`` in a child process,
    when given) and measures the errors."""
    axes = case.axes(shape)
    row = Row(case, shape)
    indices = sample_indices(shape)
    timings = time_methods(case, shape, repeat, threads, peers, MAIN_METHODS, log)
    row.seconds, samples, scale, coordinates = timings.seconds, timings.samples, timings.scale, timings.coordinates
    row.notes += timings.notes
    if two_cores is not None:
        pinned, note = measure_two_cores(case, shape, repeat, two_cores)
        if pinned is None:
            row.notes.append(str(note))
        else:
            row.seconds.update(pinned["seconds"])
            samples.update({name: np.array(values, dtype=np.float64) for name, values in pinned["samples"].items()})
            row.notes += [f"two cores: {n}" for n in pinned["notes"]]
            if pinned["cpus"] != sorted(two_cores):
                row.notes.append(f"the two-core child ran on CPUs {pinned['cpus']}, not {sorted(two_cores)}")

    # Every method computes the formula: check each against NumPy on the sample.
    ref_np = samples["numpy"]
    for name, values in samples.items():
        if name.startswith("fill"):
            if not np.all(values == FILL_VALUE):
                row.notes.append(f"{METHOD_LABELS[name]} did not fill the array")
            continue
        if name == "numpy":
            continue
        diff = float(np.max(np.abs(values - ref_np))) / scale if scale else float("nan")
        if not diff <= 1e-9:
            row.notes.append(f"{METHOD_LABELS[name]} differs from NumPy by {diff:.1e} of max|f|")

    row.scale = scale
    rg = peers.rg
    if rg is not None and "rgN" in samples:
        try:
            rg_coords = rg_sample_coordinates(rg, axes, indices)
        except Exception as exc:  # noqa: BLE001 - reported, the errors are measured at linspace's points
            row.notes.append(f"the grid's coords failed: {type(exc).__name__}: {exc}")
            rg_coords = coordinates
        for (name, *_), ours, theirs in zip(axes, coordinates, rg_coords):
            if not np.array_equal(ours, theirs):
                count = int(np.count_nonzero(ours != theirs))
                row.notes.append(
                    f"the grid's coords({name!r}) differ from numpy.linspace's at {count} sampled "
                    "points; both errors are measured at numpy.linspace's"
                )
        for name in ("rg1", "rg2"):
            if name in samples and not np.array_equal(samples[name], samples["rgN"]):
                row.notes.append(f"{METHOD_LABELS[name]} and rg(all) differ")

    if peers.mpmath is not None:
        reference = reference_values(case, axes, coordinates)
        real = real_point_values(case, axes, indices)
        row.err_numpy = relative_error(samples["numpy"], reference, scale)
        row.err_numpy_real = relative_error(samples["numpy"], real, scale)
        if "rgN" in samples:
            row.err_rg = relative_error(samples["rgN"], reference, scale)
            row.err_rg_real = relative_error(samples["rgN"], real, scale)
            if missed("err/bound", case, row.figures()["err/bound"]) and scale and math.isfinite(scale):
                errors = point_errors(samples["rgN"], reference, scale)
                worst = int(np.nanargmax(errors)) if not np.all(np.isnan(errors)) else 0
                where = ", ".join(f"{a[0]}[{int(i)}]" for a, i in zip(axes, indices[worst]))
                numpy_there = float(
                    point_errors(samples["numpy"][worst : worst + 1], reference[worst : worst + 1], scale)[0]
                )
                row.notes.append(
                    f"rg's largest error, {err(float(errors[worst]))} of max|f|, is at {where} "
                    f"(NumPy's there: {err(numpy_there)})"
                )
    return row


def rg_sample_coordinates(rg, axes, indices: np.ndarray) -> list[np.ndarray]:
    """Per axis, ``Grid.coords`` at the sample's points, from a grid made for it and dropped with it (the
    coords of a full axis are an array of its size)."""
    grid = rg.Grid(**{name: (start, stop, num) for name, start, stop, num in axes})
    return [np.asarray(grid.coords(a[0]))[indices[:, d]].copy() for d, a in enumerate(axes)]


# ---- output ---------------------------------------------------------------------------------------------


def table(headers: list[str], rows: list[list[str]], markdown: bool) -> str:
    if markdown:
        lines = [
            "| " + " | ".join(headers) + " |",
            "|" + "|".join("---" if i == 0 else "---:" for i in range(len(headers))) + "|",
        ]
        lines += ["| " + " | ".join(r) + " |" for r in rows]
        return "\n".join(lines)
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]

    def fmt(cells):
        return "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))

    return "\n".join([fmt(headers), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows])


def num(v: float | None) -> str:
    if v is None:
        return "n/a"
    if math.isnan(v):
        return "nan"
    if math.isinf(v):
        return "inf"
    a = abs(v)
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 0.01 or a == 0.0:
        return f"{v:.2f}"
    return f"{v:.2e}"


def err(v: float | None) -> str:
    if v is None:
        return "n/a"
    return "nan" if math.isnan(v) else f"{v:.1e}"


def marked(name: str, case: Case, value: float | None) -> str:
    if value is not None and target_value(name, case) is None:
        return num(value) + " —"
    return num(value) + (" ✗" if missed(name, case, value) else "")


def grid_text(shape: tuple[int, ...]) -> str:
    if len(shape) == 1:
        n = shape[0]
        power = len(str(n)) - 1 if n > 0 else 0
        lead, rest = divmod(n, 10**power)
        if n >= 10 and rest == 0 and (lead == 1 or n >= 10**5):
            return f"10^{power}" if lead == 1 else f"{lead}·10^{power}"
        return str(n)
    if len(set(shape)) == 1 and len(shape) == 3:
        return f"{shape[0]}^3"
    return " x ".join(str(n) for n in shape)


def cpu_model() -> str:
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, timeout=10).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except (OSError, subprocess.SubprocessError):
        pass
    return platform.processor() or "unknown"


def source_state() -> str:
    try:
        head = subprocess.run(
            ["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True, text=True, timeout=10
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", str(REPO), "status", "--porcelain", "--", "src", "python"],
            capture_output=True,
            text=True,
            timeout=10,
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    if not head:
        return "unknown"
    return head + (" with uncommitted changes in src/ or python/" if dirty else "")


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def machine(peers: Peers, args) -> list[tuple[str, str]]:
    u = platform.uname()

    def version(module, name):
        if module is None:
            return (
                peers.missing.get(name, "not importable") + ": " + MISSING_EFFECT.get(name, "its columns are skipped")
            )
        return getattr(module, "__version__", "unknown")

    try:
        import ravelin

        core = ", ".join(f"{k}={v}" for k, v in ravelin.get_build_info().items())
    except ImportError as exc:
        core = f"not importable ({exc})"
    items = [
        ("machine", f"{u.system} {u.release} {u.machine}"),
        ("CPU", cpu_model()),
        (
            "cores",
            f"{os.cpu_count()} ({usable_cores()} usable, 'all' = {args.threads} threads), load average "
            + " ".join(f"{x:.2f}" for x in os.getloadavg()),
        ),
        ("Python", platform.python_version() + " " + platform.python_implementation()),
        ("NumPy", np.__version__),
        ("numexpr", version(peers.numexpr, "numexpr")),
        ("numba", version(peers.numba, "numba")),
        ("mpmath", version(peers.mpmath, "mpmath")),
        ("SciPy", version(sys.modules["scipy"] if peers.scipy else None, "scipy")),
        ("ravelin build", core),
    ]
    if peers.rg is not None:
        native = getattr(peers.rg, "get_build_info", None) or getattr(
            getattr(peers.rg, "_native", None), "get_build_info", None
        )
        info = ""
        if callable(native):
            try:
                built = native()
                info = ", ".join(f"{k}={v}" for k, v in built.items()) if isinstance(built, dict) else str(built)
            except Exception as exc:  # noqa: BLE001 - only informative
                info = f"build info unavailable ({exc})"
        where = Path(peers.rg.__file__).resolve().parent
        natives = sorted(where.glob("_native*.so"))
        built = (
            time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(natives[0].stat().st_mtime)) if natives else "not built"
        )
        items.append(
            (
                "ravelin_grid",
                ((getattr(peers.rg, "__version__", "") + " " + info).strip() or "imported")
                + f", native part built {built}",
            )
        )
    else:
        items.append(("ravelin_grid", peers.missing.get("rg", "not importable") + ": its columns are skipped"))
    items.append(("source", source_state()))
    items.append(
        ("runs", f"median of {args.repeat} rounds after one warm-up round" + (", --quick grids" if args.quick else ""))
    )
    return items


def report(rows: list[Row], peers: Peers, args, out=print) -> None:
    md = args.markdown
    head = (lambda t: out(f"## {t}\n")) if md else (lambda t: out(f"{t}\n"))
    head("Machine")
    for key, value in machine(peers, args):
        out(f"- {key}: {value}" if md else f"  {key + ':':15} {value}")
    out()
    code = (lambda t: f"`{t}`") if md else (lambda t: t)
    head("Cases")
    out(
        table(
            ["case", "grid", "domain", "formula", "numexpr's form"],
            [
                [
                    r.case.label,
                    grid_text(r.shape),
                    r.case.domain_text(),
                    code(r.case.text),
                    numexpr_form_text(r.case, code),
                ]
                for r in rows
            ],
            md,
        )
    )
    out()
    present = [m for m in METHODS if any(m in r.seconds for r in rows)]

    def cell(r: Row, m: str, value: float | None) -> str:
        mark = ""
        if m.startswith("numexpr") and r.case.numexpr_lacks:
            mark = NO_FORM if not r.case.numexpr_text else OTHER_FORM if value is not None else ""
        return (num(value) + " " + mark).strip()

    for title, per in (("Seconds (median)", 1.0), ("Nanoseconds per point", None)):
        head(title)
        out(
            table(
                ["case"] + [METHOD_LABELS[m] for m in present],
                [
                    [r.case.label]
                    + [
                        cell(r, m, None if m not in r.seconds else r.seconds[m] * (per or 1e9 / r.points))
                        for m in present
                    ]
                    for r in rows
                ],
                md,
            )
        )
        out()
    out(
        "fill(1): ndarray.fill on the output array, already written once; fill(1) fresh: on an array made by "
        "np.empty just before, whose pages the kernel maps in as they are first written. (2): two threads in "
        "a process pinned to two cores." + "".join(" " + n for n in form_notes([r.case for r in rows]))
    )
    out()
    head("Targets" + ("" if md else " (✗: missed)"))
    out(
        table(
            [
                "case",
                "rg(all) / fill(all) ≤ 1.5",
                "numexpr(all) / rg(all) ≥ 4 or 1",
                "numba(all) / rg(all) ≥ 4 or 1",
                "numexpr(1) / rg(1) ≥ 1",
                "numba(1) / rg(1) ≥ 1",
                "NumPy / rg(1) ≥ 20, 5 or 1",
                "rg error",
                "NumPy error",
                "rg error / max(3 × NumPy's, 1 ulp) ≤ 1",
                "rg error at real points",
                "NumPy error at real points",
                "memory MB < 64",
                "10-point call µs < 20",
            ],
            [
                [r.case.label]
                + [
                    marked(k, r.case, r.figures()[k])
                    for k in ("rg/fill", "numexpr/rg", "numba/rg", "numexpr1/rg", "numba1/rg", "numpy/rg")
                ]
                + [
                    err(r.err_rg),
                    err(r.err_numpy),
                    marked("err/bound", r.case, r.figures()["err/bound"]),
                    err(r.err_rg_real),
                    err(r.err_numpy_real),
                ]
                + [marked(k, r.case, r.figures()[k]) for k in ("memory_mb", "tiny_us")]
                for r in rows
            ],
            md,
        )
    )
    out()
    out(
        "Where a target reads `≥ 4 or 1` or `≥ 20, 5 or 1`, the first applies to cases with sin, cos or exp, "
        "the last to the function cases (abs, arctan2, where, minimum, maximum, hypot, log1p, cbrt, erf, "
        "arcsin), which are held "
        "to no slower than any peer on one thread and on all cores, and to no fill bound (—); the one-thread "
        "ratios to numexpr and numba are targets of the function cases only. "
        "Errors: largest |value − reference| / max|f| on the sample, the reference being the formula in "
        "30-digit arithmetic at the float64 coordinates of the points (numpy.linspace's, the grid's coords); "
        "1 ulp: of max|f|, relative to max|f|. At real points: the reference at "
        "start + i·(stop − start)/(num − 1) in exact arithmetic, so the errors include the rounding of the "
        "coordinates. Memory: the largest of the three figures below; 10-point call: the larger of the two "
        "medians below."
    )
    out()
    head("Details")

    def mb(v):
        return num(None if v is None else v / 2**20)

    def us(v):
        return num(None if v is None else v * 1e6)

    out(
        table(
            [
                "case",
                "first call, new array MB",
                "first call, out= MB",
                "second call MB",
                "10-point call µs",
                "10-point call, out= µs",
                "rg(1) / fill(1)",
                "fill(1) fresh / fill(1)",
                "rg(2) / fill(2)",
                "NumPy / fill(1)",
                "numexpr(all) / fill(all)",
                "numba(all) / fill(all)",
            ],
            [
                [
                    r.case.label,
                    mb(r.memory_new),
                    mb(r.memory_out),
                    mb(r.memory_again),
                    us(r.tiny_new),
                    us(r.tiny_out),
                    num(r.ratio("rg1", "fill1")),
                    num(r.ratio("fresh1", "fill1")),
                    num(r.ratio("rg2", "fill2")),
                    num(r.ratio("numpy", "fill1")),
                    num(r.ratio("numexprN", "fillN")),
                    num(r.ratio("numbaN", "fillN")),
                ]
                for r in rows
            ],
            md,
        )
    )
    out()
    out(
        "The last three columns are the ratios NumPy / rg(1), numexpr(all) / rg(all) and numba(all) / rg(all) "
        "that an evaluation writing the array exactly as fast as the fill would reach; rg(1) / fill(1) below 1 "
        "means rg writes faster than ndarray.fill does."
    )
    out()
    head("Summary")
    for line in summary(rows):
        out(f"- {line}")
    notes = [f"{r.case.label}: {n}" for r in rows for n in r.notes]
    for name, why in peers.missing.items():
        notes.append(f"{name}: {why}; " + MISSING_EFFECT.get(name, "its columns read n/a"))
    if notes:
        out()
        head("Notes")
        for n in notes:
            out(f"- {n}")


def numexpr_form_text(case: Case, code: Callable[[str], str]) -> str:
    """The Cases table's cell of what numexpr computes."""
    if not case.numexpr_lacks:
        return "the formula"
    if case.numexpr_text:
        return code(case.numexpr_text) + " " + OTHER_FORM
    return "none " + NO_FORM


def form_notes(cases: list[Case]) -> list[str]:
    """The footnotes of the marks on numexpr's figures, and where NumPy's come from SciPy, for the
    cases shown."""

    def names(chosen):
        found = list(dict.fromkeys(c.numexpr_lacks for c in chosen))
        return ", ".join(found[:-1]) + " or " + found[-1] if len(found) > 1 else found[0]

    other = [c for c in cases if c.numexpr_lacks and c.numexpr_text]
    none = [c for c in cases if c.numexpr_lacks and not c.numexpr_text]
    notes = []
    if other:
        notes.append(f"{OTHER_FORM} numexpr has no {names(other)}: it computes the form the Cases table gives.")
    if none:
        notes.append(f"{NO_FORM} numexpr has no {names(none)} and nothing that computes it: n/a.")
    scipy_cases = [c.label for c in cases if c.numpy_scipy]
    if scipy_cases:
        notes.append(f"NumPy's figures for {', '.join(scipy_cases)} call scipy.special (NumPy has no erf).")
    return notes


def summary(rows: list[Row]) -> list[str]:
    labels = {
        "rg/fill": "rg(all) / fill(all) ≤ 1.5",
        "numexpr/rg": "numexpr(all) / rg(all) ≥ 4 or 1",
        "numba/rg": "numba(all) / rg(all) ≥ 4 or 1",
        "numexpr1/rg": "numexpr(1) / rg(1) ≥ 1 (function cases)",
        "numba1/rg": "numba(1) / rg(1) ≥ 1 (function cases)",
        "numpy/rg": "NumPy / rg(1) ≥ 20, 5 or 1",
        "err/bound": "rg error ≤ max(3 × NumPy's, 1 ulp of max|f|)",
        "memory_mb": "memory beyond the output < 64 MB",
        "tiny_us": "10-point call < 20 µs",
    }
    lines = []
    for key, label in labels.items():
        measured = [
            (r, v) for r in rows if (v := r.figures()[key]) is not None and target_value(key, r.case) is not None
        ]
        if not measured:
            lines.append(f"{label}: not measured")
            continue
        misses = [(r, v) for r, v in measured if missed(key, r.case, v)]
        if misses:
            listed = ", ".join(f"{r.case.label} {num(v)}" for r, v in misses)
            lines.append(f"{label}: missed on {len(misses)} of {len(measured)} ({listed})")
        else:
            lines.append(f"{label}: met on all {len(measured)}")
    return lines


# ---- main -----------------------------------------------------------------------------------------------


def parse_cases(text: str | None) -> list[Case]:
    if not text:
        return list(CASES)
    chosen = []
    for key in (k.strip() for k in text.split(",")):
        if key not in CASE_BY_KEY:
            raise ValueError(f"unknown case {key!r}; the cases are {', '.join(CASE_BY_KEY)}")
        chosen.append(CASE_BY_KEY[key])
    return chosen


def parse_cpus(text: str | None) -> list[int] | None:
    """The two CPUs of the two-thread runs: those given, else the first two of this process's affinity;
    None where it has fewer than two."""
    usable = sorted(os.sched_getaffinity(0))
    if text is None:
        return usable[:2] if len(usable) >= 2 else None
    try:
        cpus = [int(c) for c in text.split(",")]
    except ValueError:
        raise ValueError(f"--two-cores takes two CPU numbers such as 0,1, not {text!r}") from None
    if len(set(cpus)) != 2 or not set(cpus) <= set(usable):
        raise ValueError(f"--two-cores takes two different CPUs of those this process may use ({usable}), not {text!r}")
    return cpus


def main(argv=None, out=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small grids, for a smoke run")
    parser.add_argument("--repeat", type=int, default=3, help="timed rounds per measurement (default 3)")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    parser.add_argument("--cases", help="comma-separated case keys: " + ", ".join(CASE_BY_KEY))
    parser.add_argument(
        "--threads",
        type=int,
        default=usable_cores(),
        help="threads of the all-core runs (default: the cores this process may use)",
    )
    parser.add_argument(
        "--tiny-calls", type=int, default=TINY_CALLS, help=f"calls timed for the 10-point cost (default {TINY_CALLS})"
    )
    parser.add_argument("--no-memory", action="store_true", help="skip the memory subprocesses")
    parser.add_argument(
        "--two-cores",
        help="the two CPUs of the two-thread runs, e.g. 0,1 (default: the first two this process may use)",
    )
    parser.add_argument("--no-two-cores", action="store_true", help="skip the two-thread runs")
    parser.add_argument("--two-core-child", help=argparse.SUPPRESS)
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    parser.add_argument("--child-shape", help=argparse.SUPPRESS)
    parser.add_argument("--memory-variant", choices=MEMORY_VARIANTS, default="new", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    if args.threads < 1:
        parser.error("--threads must be at least 1")
    try:
        cases = parse_cases(args.cases)
    except ValueError as exc:
        parser.error(str(exc))

    two_cores = None
    if not args.no_two_cores:
        try:
            two_cores = parse_cpus(args.two_cores)
        except ValueError as exc:
            parser.error(str(exc))

    if args.two_core_child:
        shape = tuple(int(n) for n in json.loads(args.child_shape))
        print(json.dumps(two_core_child(CASE_BY_KEY[args.two_core_child], shape, args.repeat)))
        return 0
    if args.memory_child:
        shape = tuple(int(n) for n in json.loads(args.child_shape))
        print(json.dumps(memory_child(CASE_BY_KEY[args.memory_child], shape, args.threads, args.memory_variant)))
        return 0

    faulthandler.enable()  # a crash in a native part shows where it happened
    if out is None:

        def out(text=""):
            print(text, flush=True)

    def log(text):
        print(text, file=sys.stderr, flush=True)

    peers = load_peers()
    rows = []
    for case in cases:
        if case.numpy_scipy and peers.scipy is None:
            log(f"skipping {case.label}: scipy is not importable")
            continue
        log(f"measuring {case.label}")
        shape = case.shape(args.quick)
        row = measure(case, shape, args.repeat, args.threads, peers, log, two_cores)
        if peers.rg is not None and "rgN" in row.seconds:
            if not args.no_memory:
                for variant in MEMORY_VARIANTS:
                    mem, note = measure_memory(case, shape, args.threads, variant)
                    if mem is None:
                        row.notes.append(note)
                        continue
                    if variant == "new":
                        row.memory_new, row.memory_again = mem["first"], mem["again"]
                    else:
                        row.memory_out = mem["first"]
                    if not mem["peak_reset"]:
                        row.notes.append("peak memory could not be reset: the memory figure is a lower bound")
            try:
                row.tiny_new, row.tiny_out = tiny_call_seconds(peers.rg, case, args.tiny_calls)
            except Exception as exc:  # noqa: BLE001 - reported, the other figures stand
                row.notes.append(f"10-point call failed: {type(exc).__name__}: {exc}")
        rows.append(row)
        gc.collect()
    report(rows, peers, args, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
