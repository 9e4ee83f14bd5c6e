"""The largest error of each function of ravelin_grid, in units in the last place, against 50-digit
references at the float64 points of the grids evaluated, beside NumPy's error at the same points.

    python bench/accuracy.py [--points N] [--grids K] [--seed S] [--markdown]

Each function is evaluated on sweeps (grids spanning its domain's characteristic ranges: around zero,
near its singular points and overflow thresholds, over many binades) and on K grids of N points between
random ends, and its value at every point compared with mpmath's value at the point's exact coordinate,
rounded to float64. An error is |value - reference| / ulp(reference), the ulp of a subnormal reference
being the smallest subnormal; a value that overflows where the reference does counts as exact, and a
point where either is NaN, or the reference is infinite, is left out (special values are tested apart).
References below 2^-1000 in magnitude, near the subnormal range, are reported in a column of their own.
"""

from __future__ import annotations

import argparse
import math
import platform
import random
import sys

import mpmath
import numpy as np

import ravelin_grid as rg

mpmath.mp.dps = 50

_MAX = mpmath.mpf(np.finfo(np.float64).max)


def ulp_error(value: float, exact: mpmath.mpf) -> float | None:
    """value's distance to exact in ulps of exact, or None where the point is left out."""
    if math.isnan(value):
        return None
    if abs(exact) > _MAX * (1 + mpmath.mpf(2) ** -53):
        return 0.0 if math.isinf(value) and (value > 0) == (exact > 0) else math.inf
    if math.isinf(value):
        return math.inf
    if exact == 0:
        return 0.0 if value == 0 else math.inf
    exponent = max(int(mpmath.floor(mpmath.log(abs(exact), 2))), -1022)
    return float(abs(mpmath.mpf(value) - exact) / mpmath.mpf(2) ** (exponent - 52))


def _real(f):
    def value(*args):
        try:
            v = f(*args)
        except (ValueError, ZeroDivisionError):
            return None
        if isinstance(v, mpmath.mpc):
            return None if v.imag != 0 else v.real
        return v

    return value


# name: (the expression on axis x (and y), the reference, NumPy's function, sweeps as (start, stop))
UNARY = {
    "exp": (mpmath.exp, np.exp, [(-745.2, 709.78), (-1, 1), (-1e-8, 1e-8), (700, 709.78), (-745.13, -700)]),
    "sin": (mpmath.sin, np.sin, [(-10, 10), (-1e-6, 1e-6), (1e5, 1e5 + 10), (1e15, 1e15 + 1e3), (3.1, 3.2)]),
    "cos": (mpmath.cos, np.cos, [(-10, 10), (-1e-6, 1e-6), (1e5, 1e5 + 10), (1e15, 1e15 + 1e3), (1.5, 1.6)]),
    "tan": (mpmath.tan, np.tan, [(-10, 10), (1.5, 1.6), (-1e-6, 1e-6), (1e10, 1e10 + 10)]),
    "log": (mpmath.log, np.log, [(1e-300, 1e300), (0.5, 2), (1 - 1e-6, 1 + 1e-6), (5e-324, 1e-307)]),
    "log2": (lambda x: mpmath.log(x, 2), np.log2, [(1e-300, 1e300), (0.5, 2), (1 - 1e-6, 1 + 1e-6)]),
    "log10": (mpmath.log10, np.log10, [(1e-300, 1e300), (0.5, 2), (1 - 1e-6, 1 + 1e-6), (5e-324, 1e-307)]),
    "sinh": (mpmath.sinh, np.sinh, [(-20, 20), (-1e-6, 1e-6), (700, 710.48), (-710.48, -709)]),
    "cosh": (mpmath.cosh, np.cosh, [(-20, 20), (-1e-6, 1e-6), (700, 710.48), (-710.48, -709)]),
    "tanh": (mpmath.tanh, np.tanh, [(-20, 20), (-1e-6, 1e-6), (0.5, 1.5)]),
    "expm1": (mpmath.expm1, np.expm1, [(-40, 709.78), (-1e-6, 1e-6), (-1, 1)]),
    "log1p": (mpmath.log1p, np.log1p, [(-0.999999, 1e6), (-1e-6, 1e-6), (1e300, 1.7e308)]),
    "cbrt": (mpmath.cbrt, np.cbrt, [(-1e300, 1e300), (-1, 1), (1e-320, 1e-300), (-1e-300, -1e-310)]),
    "erf": (
        mpmath.erf,
        None,
        [(-6, 6), (-1e-6, 1e-6), (0.5, 1), (0.74, 0.76), (4.6, 4.65), (5.9, 5.95), (5e-324, 1e-307)],
    ),
    "erfc": (mpmath.erfc, None, [(-6, 27), (-1e-6, 1e-6), (20, 27.2)]),
    "arcsin": (mpmath.asin, np.arcsin, [(-1, 1), (-1e-6, 1e-6), (0.999, 1)]),
    "arccos": (mpmath.acos, np.arccos, [(-1, 1), (-1e-6, 1e-6), (0.999, 1)]),
    "arctan": (mpmath.atan, np.arctan, [(-100, 100), (-1e-6, 1e-6), (1e10, 1e300)]),
    "arcsinh": (mpmath.asinh, np.arcsinh, [(-100, 100), (-1e-6, 1e-6), (1e100, 1.7e308), (-1.7e308, -1e140)]),
    "arccosh": (mpmath.acosh, np.arccosh, [(1, 100), (1, 1 + 1e-6), (1e100, 1.7e308)]),
    "arctanh": (mpmath.atanh, np.arctanh, [(-1, 1), (-1e-6, 1e-6), (0.999, 1)]),
    "sqrt": (mpmath.sqrt, np.sqrt, [(0, 1e300), (0, 1)]),
}
# name: (the reference, NumPy's function, sweeps of x, the values of y)
BINARY = {
    "arctan2": (mpmath.atan2, np.arctan2, [(-10, 10), (-1e-6, 1e-6)], [(-10, 10), (-1e300, 1e300)]),
    "hypot": (mpmath.hypot, np.hypot, [(-10, 10), (-1e300, 1e300)], [(-10, 10), (1e-300, 1e300)]),
    "power": (mpmath.power, np.power, [(0.001, 10), (0.5, 2)], [(-30, 30), (-300, 300)]),
}
# NumPy has no erf or erfc: SciPy's, where it is installed.
try:
    import scipy.special

    UNARY["erf"] = (UNARY["erf"][0], scipy.special.erf, UNARY["erf"][2])
    UNARY["erfc"] = (UNARY["erfc"][0], scipy.special.erfc, UNARY["erfc"][2])
except ImportError:
    pass


# References below this are near the subnormal range, where the functions lose their relative accuracy
# (their results are reported apart).
_TINY = mpmath.mpf(2) ** -1000


def worst(values: np.ndarray, exact: list, tiny: bool = False) -> tuple[float, int]:
    """The largest error over the points whose reference is normal and not tiny (or, with `tiny`, over
    those whose reference is tiny), and its index."""
    largest, at = 0.0, -1
    for k, (v, e) in enumerate(zip(values.tolist(), exact)):
        if e is None or (e != 0 and abs(e) < _TINY) != tiny:
            continue
        err = ulp_error(v, e)
        if err is not None and err > largest:
            largest, at = err, k
    return largest, at


def grids_of(sweeps: list[tuple[float, float]], points: int, count: int, rng: random.Random) -> list:
    grids = [(float(a), float(b)) for a, b in sweeps]
    for _ in range(count):
        a, b = rng.choice(sweeps)
        u, v = sorted(rng.uniform(a, b) for _ in range(2))
        grids.append((u, v))
    return grids


def measure(points: int, count: int, seed: int) -> list[tuple[str, float, float | None, float, int, float]]:
    rng = random.Random(seed)
    rows = []
    for name, (ref, npf, sweeps) in UNARY.items():
        reference = _real(ref)
        ours = theirs = tiny = 0.0
        at = (0.0, 0)
        total = 0
        for a, b in grids_of(sweeps, points, count, rng):
            g = rg.Grid(x=(a, b, points))
            xs = g.coords("x")
            exact = [reference(mpmath.mpf(float(x))) for x in xs]
            got = rg.evaluate(f"{name}(x)", g)
            e, k = worst(got, exact)
            if e > ours:
                ours, at = e, (float(xs[k]), k)
            tiny = max(tiny, worst(got, exact, tiny=True)[0])
            if npf is not None:
                with np.errstate(all="ignore"):
                    theirs = max(theirs, worst(np.asarray(npf(xs), dtype=np.float64), exact)[0])
            total += points
        rows.append((name, ours, theirs if npf is not None else None, at[0], total, tiny))
    for name, (ref, npf, xsweeps, ysweeps) in BINARY.items():
        reference = _real(ref)
        ours = theirs = tiny = 0.0
        at = (0.0, 0)
        total = 0
        side = max(2, int(math.sqrt(points)))
        for (a, b), (c, d) in zip(grids_of(xsweeps, side, count, rng), grids_of(ysweeps, side, count, rng)):
            g = rg.Grid(x=(a, b, side), y=(c, d, side))
            xs, ys = np.meshgrid(g.coords("x"), g.coords("y"), indexing="ij")
            exact = [reference(mpmath.mpf(float(x)), mpmath.mpf(float(y))) for x, y in zip(xs.ravel(), ys.ravel())]
            got = rg.evaluate("x ** y" if name == "power" else f"{name}(x, y)", g).ravel()
            e, k = worst(got, exact)
            if e > ours:
                ours, at = e, (float(xs.ravel()[k]), k)
            tiny = max(tiny, worst(got, exact, tiny=True)[0])
            with np.errstate(all="ignore"):
                theirs = max(theirs, worst(np.asarray(npf(xs, ys), dtype=np.float64).ravel(), exact)[0])
            total += side * side
        rows.append((name, ours, theirs, at[0], total, tiny))
    return rows


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=2000, help="points of each grid (default 2000)")
    parser.add_argument("--grids", type=int, default=20, help="random grids per function (default 20)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--markdown", action="store_true", help="print a Markdown table")
    args = parser.parse_args(argv)
    rows = measure(args.points, args.grids, args.seed)
    print(f"# numpy {np.__version__}, {platform.machine()}, python {platform.python_version()}", file=sys.stderr)
    if args.markdown:
        print("| function | points | ravelin_grid max ulp | NumPy max ulp | ravelin_grid below 2^-1000 |")
        print("|---|---:|---:|---:|---:|")
        for name, ours, theirs, _, total, tiny in rows:
            numpy_error = "-" if theirs is None else f"{theirs:.2f}"
            print(f"| {name} | {total} | {ours:.2f} | {numpy_error} | {tiny:.2f} |")
    else:
        for name, ours, theirs, at, total, tiny in rows:
            numpy_error = "-" if theirs is None else f"{theirs:.3f}"
            place = f"at {at!r}, {tiny:.3f} below 2^-1000"
            print(f"{name:8s} {total:8d} points  rg {ours:7.3f} ulp ({place})  numpy {numpy_error}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
