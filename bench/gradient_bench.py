#!/usr/bin/env python3
"""A field with its gradient on a 2-D grid: ravelin_grid's one pass against three calls and the peers.

For each case f(x, y), the three arrays f, df/dx and df/dy on a grid of --num x --num points (10^4 x 10^4
by default: 2.4 GB of results), into preallocated float64 arrays:

- fill(all): the memory limit, the three arrays filled with a constant by a numba `prange` loop on all
  cores;
- rg(all) one pass: `rg.evaluate([f, fx, fy], grid, out=[...], threads=all)`, the derivatives from
  `rg.grad`, their common parts computed once per point;
- rg(all) 3 calls: the three expressions evaluated one after the other, each on all cores;

and on one thread, on a strip of --strip rows of the same grid:

- rg(1) one pass and rg(1) 3 calls, as above on one thread;
- SymPy: `sympy.lambdify((x, y), [f, fx, fy], "numpy", cse=True)` on broadcast coordinates, the
  derivatives SymPy's own (it allocates its results);
- numba(1): an `@njit` loop over the points computing the three values from SymPy's common
  subexpressions of them (compiled before timing).

Each time is the median of --repeat rounds after one warm-up round, in milliseconds. The targets: rg(all)
one pass within 1.3 x fill(all) and at least 2 x faster than rg(all) 3 calls; rg(1) faster than SymPy
and numba(1). On many cores the three results are written at the memory's pace, which three calls reach
too: one pass gains most where the values cost more than their stores.
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import sys
import time
from collections.abc import Callable

import numpy as np

# The cases: a Gaussian times a cosine, a rational function, a polynomial.
CASES = {
    "gauss*cos": "exp(-(x**2 + y**2)) * cos(5*x)",
    "rational": "(1 + x*y - x**2) / (1 + x**2 + 2*y**2)",
    "polynomial": "x**3 - 3*x*y**2 + 0.5*x**2*y - 2*y + 1",
}
DOMAIN = (-2.0, 2.0)


def timed(run: Callable[[], object], repeat: int) -> float:
    """The median time of `run` in milliseconds over `repeat` rounds, after one warm-up round."""
    run()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def numba_loop(numba, sympy, exprs, symbols):
    """The one-thread loop computing the three values at every point from their common subexpressions."""
    from sympy.printing.pycode import PythonCodePrinter

    replacements, reduced = sympy.cse(exprs)
    printer = PythonCodePrinter({"fully_qualified_modules": True})
    lines = [f"            {printer.doprint(name)} = {printer.doprint(value)}" for name, value in replacements]
    lines += [f"            out{k}[i, j] = {printer.doprint(value)}" for k, value in enumerate(reduced)]
    x, y = (str(symbol) for symbol in symbols)
    source = "\n".join(
        [
            "def loop(xs, ys, out0, out1, out2):",
            "    for i in range(xs.shape[0]):",
            f"        {x} = xs[i]",
            "        for j in range(ys.shape[0]):",
            f"            {y} = ys[j]",
            *lines,
        ]
    )
    namespace: dict = {"math": math}
    exec(source, namespace)  # noqa: S102 - the benchmark's own generated source
    return numba.njit(namespace["loop"])


def numba_fill(numba):
    """The all-core fill of a flat array with one value."""

    @numba.njit(parallel=True)
    def fill(flat, value):
        for i in numba.prange(flat.shape[0]):
            flat[i] = value

    return fill


def measure(rg, numba, sympy, text: str, grids, outs, cores: int, repeat: int) -> list[float]:
    """The figures of one case: the all-core times and ratios, then the one-thread ones."""
    (grid, strip_grid), (whole, strip) = grids, outs
    f = rg.parse(text)
    gradient = rg.grad(f, ["x", "y"])
    exprs = [f, gradient["x"], gradient["y"]]
    xs, ys = sympy.symbols("x y")
    symbolic = sympy.sympify(text, locals={"x": xs, "y": ys})
    sympy_exprs = [symbolic, sympy.diff(symbolic, xs), sympy.diff(symbolic, ys)]
    lambdified = sympy.lambdify((xs, ys), sympy_exprs, "numpy", cse=True)
    loop = numba_loop(numba, sympy, sympy_exprs, (xs, ys))
    fill = numba_fill(numba)
    coords = strip_grid.coords("x"), strip_grid.coords("y")

    def fill_all() -> None:
        for out in whole:
            fill(out.reshape(-1), 1.5)

    def calls(on, into, threads: int) -> None:
        for expr, out in zip(exprs, into):
            rg.evaluate(expr, on, out=out, threads=threads)

    figures = [
        timed(fill_all, repeat),
        timed(lambda: rg.evaluate(exprs, grid, out=whole, threads=cores), repeat),
        timed(lambda: calls(grid, whole, cores), repeat),
    ]
    figures += [figures[1] / figures[0], figures[2] / figures[1]]
    one = [
        timed(lambda: rg.evaluate(exprs, strip_grid, out=strip, threads=1), repeat),
        timed(lambda: calls(strip_grid, strip, 1), repeat),
        timed(lambda: lambdified(coords[0][:, None], coords[1][None, :]), repeat),
        timed(lambda: loop(*coords, *strip), repeat),
    ]
    return figures + one + [one[1] / one[0], one[2] / one[0], one[3] / one[0]]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--num", type=int, default=10**4, help="points per axis (default 10^4)")
    parser.add_argument("--strip", type=int, default=2000, help="rows of the one-thread runs (default 2000)")
    parser.add_argument("--repeat", type=int, default=3, help="timed rounds per figure (default 3)")
    parser.add_argument("--threads", type=int, default=None, help="threads of the all-core runs (default all)")
    arguments = parser.parse_args()

    import numba
    import sympy

    import ravelin_grid as rg

    cores = arguments.threads or len(os.sched_getaffinity(0))
    numba.set_num_threads(cores)
    num, strip = arguments.num, min(arguments.strip, arguments.num)
    grid = rg.Grid(x=(*DOMAIN, num), y=(*DOMAIN, num))
    # The strip: the first rows of the grid, the same points.
    strip_grid = rg.Grid(x=grid.coords("x")[:strip].copy(), y=grid.coords("y"))
    outs = [np.empty(grid.shape) for _ in range(3)]
    strip_outs = [np.empty(strip_grid.shape) for _ in range(3)]

    print(f"{num} x {num} grid, {cores} cores; one thread on {strip} x {num}; median of {arguments.repeat}, in ms")
    header = ("case", "fill(all)", "rg(all) 1 pass", "rg(all) 3 calls", "pass/fill", "calls/pass")
    header += ("rg(1) 1 pass", "rg(1) 3 calls", "SymPy(1)", "numba(1)", "calls/pass", "SymPy/rg", "numba/rg")
    print(" | ".join(header))
    for name, text in CASES.items():
        figures = measure(rg, numba, sympy, text, (grid, strip_grid), (outs, strip_outs), cores, arguments.repeat)
        print(" | ".join([name] + [f"{value:.1f}" if value >= 10 else f"{value:.2f}" for value in figures]))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
