#!/usr/bin/env python3
"""ravelin_grid with NumPy arrays as operands of a formula, and on logarithmic axes against even ones.

Arrays: `a*exp(-b*x*x)` on a grid of 10^4 x 10^4 (x along the first axis), `a` and `b` full-grid float64
arrays, into one preallocated float64 array that every method shares:

- copy(all): the memory limit, the same bytes read and written: NumPy's add(a, b, out=) on every core,
  each thread on its own slab of rows;
- numexpr(1), numexpr(all): `numexpr.evaluate("a*exp(-b*x*x)", out=)` with x a column of the grid's
  shape (n, 1), with one thread and with all cores;
- rg(1), rg(all): `ravelin_grid.evaluate("a*exp(-b*x*x)", grid, arrays={"a": a, "b": b}, out=)`.

Targets: rg(all) within 1.3 x copy(all), and ahead of numexpr with the same threads.

Logarithmic axes: the sin and exp cases of grid_bench.py (sin, expsin, gauss, sincos), each on its grid
with every axis from 0.01 to the case's upper bound, evenly spaced ((start, stop, num)) and logarithmic
(rg.geomspace(start, stop, num)), rg(1) and rg(all). Target: log / even at most 1.2.

Points read against points computed, on one thread: the one-axis cases (sin, expsin) on an even axis, on
an axis given by the even axis's own points as an array (the same values, the same segments and tiers,
but read from memory as a logarithmic axis's are) and on the logarithmic axis; in the caches (pieces of
the whole grid's axis spread along it, each a grid of its own small enough for the caches, with the
whole grid's steps, blocks, segments and tiers, evaluated many times into one small array) and on the
case's whole grid. Where the three cost alike in the caches, what the whole grid adds for given points
is the reading of them.

Each time is the median of --repeat rounds after one warm-up round; a round runs every method once, so
that a burst of load on a shared machine falls on all of them alike. --quick: grids of about a
thousandth of the points.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import grid_bench  # noqa: E402 - beside this file

FORMULA = "a*exp(-b*x*x)"
ARRAY_SHAPE = {False: (10**4, 10**4), True: (316, 316)}
LOG_CASES = ("sin", "expsin", "gauss", "sincos")
# The first point of every axis of the logarithmic comparison.
LOG_START = 0.01
POINT_CASES = ("sin", "expsin")
# The comparison in the caches: this many pieces spread along the axis, each of this many points (its
# points and values 256 KiB; a whole number of blocks, from the start of one), every piece evaluated this
# many times in a round.
CACHED_BOXES = 16
CACHED_POINTS = {False: 16384, True: 1024}
CACHED_CALLS = 10
BLOCK_POINTS = 1024


def cores() -> int:
    return len(os.sched_getaffinity(0))


def median_time(rounds: list[dict[str, float]], key: str) -> float:
    return statistics.median(r[key] for r in rounds)


def timed_rounds(methods: dict[str, Callable[[], None]], repeat: int) -> dict[str, float]:
    """The median seconds of each method over `repeat` rounds after a warm-up round."""
    rounds: list[dict[str, float]] = []
    for r in range(repeat + 1):
        times = {}
        for key, method in methods.items():
            start = time.perf_counter()
            method()
            times[key] = time.perf_counter() - start
        if r > 0:
            rounds.append(times)
    return {key: median_time(rounds, key) for key in methods}


def operands(shape: tuple[int, int]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """a, b and x's column: a in [0.5, 1.5), b in [0, 2), x from 0 to 2."""
    rng = np.random.default_rng(7)
    a = rng.random(shape) + 0.5
    b = 2.0 * rng.random(shape)
    x = np.linspace(0.0, 2.0, shape[0])[:, None]
    return a, b, x


def threaded_copy(a: np.ndarray, b: np.ndarray, out: np.ndarray, pool: ThreadPoolExecutor, threads: int) -> None:
    """a + b into out on `threads` threads, a slab of rows each: NumPy releases the GIL in its loops."""
    edges = np.linspace(0, a.shape[0], threads + 1).astype(int)

    def slab(k: int) -> None:
        rows = slice(edges[k], edges[k + 1])
        np.add(a[rows], b[rows], out=out[rows])

    list(pool.map(slab, range(threads)))


def array_methods(rg, shape: tuple[int, int]) -> tuple[dict[str, Callable[[], None]], Callable[[], float]]:
    """The methods of the array comparison, and the largest relative difference between rg's values and
    numexpr's (or NumPy's, without numexpr)."""
    a, b, x = operands(shape)
    out = np.empty(shape)
    grid = rg.Grid(x=(0.0, 2.0, shape[0]), y=(0.0, 1.0, shape[1]))
    every = cores()
    pool = ThreadPoolExecutor(every)
    methods: dict[str, Callable[[], None]] = {"copy(all)": lambda: threaded_copy(a, b, out, pool, every)}
    try:
        import numexpr
    except ImportError:
        numexpr = None
    if numexpr is not None:

        def with_numexpr(threads: int) -> Callable[[], None]:
            def run() -> None:
                numexpr.set_num_threads(threads)
                numexpr.evaluate(FORMULA, local_dict={"a": a, "b": b, "x": x}, out=out)

            return run

        methods["numexpr(1)"] = with_numexpr(1)
        methods["numexpr(all)"] = with_numexpr(every)
    for label, threads in (("rg(1)", 1), ("rg(all)", every)):
        methods[label] = lambda threads=threads: rg.evaluate(
            FORMULA, grid, arrays={"a": a, "b": b}, out=out, threads=threads
        )

    def difference() -> float:
        got = rg.evaluate(FORMULA, grid, arrays={"a": a, "b": b})
        want = a * np.exp(-b * x * x)
        return float(np.max(np.abs(got - want) / np.abs(want)))

    return methods, difference


def points_per_axis(case: grid_bench.Case, quick: bool) -> int:
    full, small = case.num or (grid_bench.FULL_NUM[case.ndim], grid_bench.QUICK_NUM[case.ndim])
    return small if quick else full


def log_methods(rg, case: grid_bench.Case, quick: bool) -> dict[str, Callable[[], None]]:
    """rg on the case's grid with even and with logarithmic axes, one thread and all."""
    n = points_per_axis(case, quick)
    stop = case.bounds()[1]
    names = grid_bench.AXIS_NAMES[: case.ndim]
    even = rg.Grid(**{name: (LOG_START, stop, n) for name in names})
    log = rg.Grid(**{name: rg.geomspace(LOG_START, stop, n) for name in names})
    out = np.empty(even.shape)
    methods: dict[str, Callable[[], None]] = {}
    for label, threads in (("1", 1), ("all", cores())):
        methods[f"even({label})"] = lambda t=threads: rg.evaluate(case.text, even, out=out, threads=t)
        methods[f"log({label})"] = lambda t=threads: rg.evaluate(case.text, log, out=out, threads=t)
    return methods


def points_methods(rg, case: grid_bench.Case, quick: bool) -> dict[str, Callable[[], None]]:
    """rg on one thread on an even axis, on the same points given as an array and on a logarithmic axis:
    the whole grid into one array ("even", "given", "log") and pieces of it in the caches ("even box",
    "given box", "log box"; see CACHED_BOXES)."""
    n = points_per_axis(case, quick)
    stop = case.bounds()[1]
    whole = {
        "even": rg.Grid(x=(LOG_START, stop, n)),
        "given": rg.Grid(x=np.linspace(LOG_START, stop, n)),
        "log": rg.Grid(x=rg.geomspace(LOG_START, stop, n)),
    }
    out = np.empty(n)
    box = CACHED_POINTS[quick]
    starts = (np.linspace(0, n - box, CACHED_BOXES) // BLOCK_POINTS * BLOCK_POINTS).astype(int).tolist()
    # Pieces as grids of their own, whose plans the cache keeps (a box of the whole grid would build the
    # plan of an 800 MB axis at every call). An even piece is (start, stop, num) of the piece's points.
    pieces: dict[str, list[object]] = {key: [] for key in whole}
    for start in starts:
        for key, grid in whole.items():
            points = grid.coords("x")[start : start + box]
            spec = (float(points[0]), float(points[-1]), box) if key == "even" else np.array(points)
            pieces[key].append(rg.Grid(x=spec))
    small = np.empty(box)

    def whole_grid(grid) -> Callable[[], None]:
        return lambda: rg.evaluate(case.text, grid, out=out, threads=1)

    def piecewise(grids: list[object]) -> Callable[[], None]:
        def run() -> None:
            for grid in grids:
                for _ in range(CACHED_CALLS):
                    rg.evaluate(case.text, grid, out=small, threads=1)

        return run

    methods = {key: whole_grid(grid) for key, grid in whole.items()}
    methods.update({f"{key} box": piecewise(grids) for key, grids in pieces.items()})
    return methods


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="grids of about a thousandth of the points")
    parser.add_argument("--repeat", type=int, default=5, help="timed rounds per measurement (default 5)")
    args = parser.parse_args(argv)
    import ravelin_grid as rg

    shape = ARRAY_SHAPE[args.quick]
    methods, difference = array_methods(rg, shape)
    times = timed_rounds(methods, args.repeat)
    points = shape[0] * shape[1]
    print(f"{FORMULA} on {shape[0]} x {shape[1]}, a and b full-grid float64 ({cores()} cores), ns per point:")
    for key, seconds in times.items():
        print(f"  {key:<13} {seconds / points * 1e9:8.3f}")
    print(f"  rg(all) / copy(all): {times['rg(all)'] / times['copy(all)']:.2f} (target at most 1.3)")
    for threads in ("1", "all"):
        peer = times.get(f"numexpr({threads})")
        if peer is not None:
            print(f"  numexpr({threads}) / rg({threads}): {peer / times[f'rg({threads})']:.2f} (target above 1)")
    print(f"  largest relative difference from numexpr's values: {difference():.2e}")

    print("\nlogarithmic against even axes, from 0.01 (ns per point; log / even, target at most 1.2):")
    for case in grid_bench.CASES:
        if case.key not in LOG_CASES:
            continue
        times = timed_rounds(log_methods(rg, case, args.quick), args.repeat)
        points = points_per_axis(case, args.quick) ** case.ndim
        row = [f"{case.label:<18}"]
        for threads in ("1", "all"):
            even, logarithmic = times[f"even({threads})"], times[f"log({threads})"]
            row.append(
                f"{threads}: even {even / points * 1e9:6.3f} log {logarithmic / points * 1e9:6.3f} "
                f"ratio {logarithmic / even:.2f}"
            )
        print("  " + "   ".join(row))

    print("\npoints read against points computed, one thread (ns per point; given / even, log / even):")
    for case in grid_bench.CASES:
        if case.key not in POINT_CASES:
            continue
        times = timed_rounds(points_methods(rg, case, args.quick), args.repeat)
        row = [f"{case.label:<18}"]
        whole = points_per_axis(case, args.quick)
        cached = CACHED_BOXES * CACHED_POINTS[args.quick] * CACHED_CALLS
        for label, suffix, points in (("caches", " box", cached), ("whole", "", whole)):
            even, given, logarithmic = (times[key + suffix] / points * 1e9 for key in ("even", "given", "log"))
            row.append(
                f"{label}: even {even:6.3f} given {given:6.3f} log {logarithmic:6.3f} "
                f"ratios {given / even:.2f} {logarithmic / even:.2f}"
            )
        print("  " + "   ".join(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
