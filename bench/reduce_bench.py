#!/usr/bin/env python3
"""ravelin_grid's reductions without arrays against what a user would write instead: the sum of a formula
over a whole grid.

- rg(1), rg(all): `ravelin_grid.sum(expr, grid, threads=...)`, which never holds the values;
- numba(1), numba(all): an `@njit(parallel=True)` loop with a `prange` reduction over the grid, each
  point's coordinates computed from its index (compiled before timing);
- numexpr: `numexpr.evaluate("sum(...)")` on broadcast coordinate arrays (its reductions run on one
  thread, whatever its thread count);
- NumPy: the array evaluated with broadcasting, then `.sum()`.

The cases are `sin(x)*cos(y) + 0.5*exp(-y*y)` and the one- and two-dimensional cases of grid_bench.py
without functions beyond sin, cos and exp. Each time is the median of --repeat rounds after a warm-up, a
round running every method once; the ratios are of times from the same run. Targets: numba(all) /
rg(all) at least 10 where the formula has sin, cos or exp, and above 1 elsewhere. --big also times a sum
of 10^10 points of the first case on every core, with the growth of the process's peak memory.
"""

from __future__ import annotations

import argparse
import math
import os
import resource
import statistics
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import grid_bench  # noqa: E402 - beside this file

MIXED = "sin(x)*cos(y) + 0.5*exp(-y*y)"
BIG_SHAPE = (10**5, 10**5)
# Peers that agree to this relative difference of sum|f| compute the same sum.
AGREEMENT = 1e-9


@dataclass(frozen=True)
class Case:
    key: str
    label: str
    text: str
    ndim: int
    transcendental: bool
    axes: Callable[[bool], list[tuple[str, float, float, int]]]


def _cases() -> list[Case]:
    def mixed_axes(quick: bool) -> list[tuple[str, float, float, int]]:
        n = 316 if quick else 10**4
        return [("x", 0.0, 3.0, n), ("y", -1.0, 2.0, n)]

    cases = [Case("mixed", "sin(x)cos(y)+exp(-y^2)/2", MIXED, 2, True, mixed_axes)]
    for c in grid_bench.CASES:
        if c.ndim > 2 or c.functions:
            continue
        cases.append(Case(c.key, c.label, c.text, c.ndim, c.transcendental, lambda quick, c=c: c.axes(c.shape(quick))))
    return cases


CASES = _cases()
CASE_BY_KEY = {c.key: c for c in CASES}


def parse_cases(text: str | None) -> list[Case]:
    if not text:
        return list(CASES)
    keys = [k.strip() for k in text.split(",") if k.strip()]
    unknown = [k for k in keys if k not in CASE_BY_KEY]
    if unknown:
        raise ValueError(f"unknown case {unknown[0]!r}; the cases are {', '.join(CASE_BY_KEY)}")
    return [CASE_BY_KEY[k] for k in keys]


# ---- the methods -------------------------------------------------------------------------------------------


def numba_source(case: Case) -> str:
    """A loop nest whose outer loop is a prange reduction; the last point of an axis is its stop."""
    names = grid_bench.AXIS_NAMES[: case.ndim]
    lines = ["def kernel(starts, steps, lasts, counts):", "    total = 0.0"]
    indent = "    "
    for d, name in enumerate(names):
        loop = "prange" if d == 0 else "range"
        lines.append(f"{indent}for i{d} in {loop}(counts[{d}]):")
        lines.append(f"{indent}    {name} = starts[{d}] + i{d} * steps[{d}] if i{d} < counts[{d}] - 1 else lasts[{d}]")
        indent += "    "
    lines.append(f"{indent}total += {case.text}")
    lines.append("    return total")
    return "\n".join(lines) + "\n"


def numba_kernel(numba, case: Case):
    namespace = {"prange": numba.prange} | grid_bench._math_functions(math)
    exec(compile(numba_source(case), f"<numba reduction {case.key}>", "exec"), namespace)
    return numba.njit(parallel=True, fastmath=False)(namespace["kernel"])


def numba_arguments(axes) -> tuple[np.ndarray, ...]:
    starts = np.array([a[1] for a in axes], dtype=np.float64)
    steps = np.array([grid_bench.axis_step(a[1], a[2], a[3]) for a in axes], dtype=np.float64)
    lasts = np.array([a[2] if a[3] > 1 else a[1] for a in axes], dtype=np.float64)
    counts = np.array([a[3] for a in axes], dtype=np.int64)
    return starts, steps, lasts, counts


def broadcast_points(axes) -> dict[str, np.ndarray]:
    """Each axis's points shaped to broadcast against the others."""
    ndim = len(axes)
    points = {}
    for d, (name, start, stop, num) in enumerate(axes):
        shape = [1] * ndim
        shape[d] = num
        points[name] = np.linspace(start, stop, num).reshape(shape)
    return points


def numpy_sum(case: Case, points: dict[str, np.ndarray]) -> float:
    namespace = {name: getattr(np, name) for name in ("sin", "cos", "exp", "sqrt", "log1p")}
    with np.errstate(all="ignore"):
        values = eval(case.text, namespace, dict(points))
        return float(np.broadcast_to(values, np.broadcast_shapes(*(p.shape for p in points.values()))).sum())


def numexpr_sum(numexpr, case: Case, points: dict[str, np.ndarray]) -> float:
    return float(numexpr.evaluate(f"sum({case.text})", local_dict=points))


def rg_sum(rg, case: Case, axes, threads: int) -> float:
    grid = rg.Grid(**{name: (start, stop, num) for name, start, stop, num in axes})
    return float(rg.sum(case.text, grid, threads=threads))


def median_times(
    methods: list[tuple[str, Callable[[], float]]], repeat: int
) -> tuple[dict[str, float], dict[str, float]]:
    """Each method's median time and its value: a warm-up round, then `repeat` rounds that run every method
    once, so that a burst of load on a shared machine falls on all of them alike."""
    values = {name: function() for name, function in methods}
    times: dict[str, list[float]] = {name: [] for name, _ in methods}
    for _ in range(repeat):
        for name, function in methods:
            started = time.perf_counter()
            values[name] = function()
            times[name].append(time.perf_counter() - started)
    return {name: statistics.median(t) for name, t in times.items()}, values


def optional(name: str):
    try:
        return __import__(name)
    except ImportError:
        return None


# ---- the run -------------------------------------------------------------------------------------------


def run_case(case: Case, quick: bool, repeat: int, threads: int, out: Callable[..., None]) -> dict[str, float]:
    import ravelin_grid as rg

    axes = case.axes(quick)
    points = broadcast_points(axes)
    numba = optional("numba")
    numexpr = optional("numexpr")
    methods: list[tuple[str, Callable[[], float]]] = [
        ("rg(1)", lambda: rg_sum(rg, case, axes, 1)),
        ("rg(all)", lambda: rg_sum(rg, case, axes, threads)),
    ]
    if numba is not None:
        kernel = numba_kernel(numba, case)
        arguments = numba_arguments(axes)

        def numba_with(count: int) -> Callable[[], float]:
            def call() -> float:
                numba.set_num_threads(count)
                return float(kernel(*arguments))

            return call

        methods += [("numba(1)", numba_with(1)), ("numba(all)", numba_with(threads))]
    if numexpr is not None:
        methods.append(("numexpr", lambda: numexpr_sum(numexpr, case, points)))
    methods.append(("NumPy", lambda: numpy_sum(case, points)))
    times, values = median_times(methods, repeat)
    scale = abs(rg.sum(f"abs({case.text})", rg.Grid(**{a[0]: a[1:] for a in axes})))
    for name, value in values.items():
        if not abs(value - values["rg(1)"]) <= AGREEMENT * scale:
            out(f"note: {name} gives {value!r} for {case.label}, rg {values['rg(1)']!r}: it differs")
    return times


def ratio(times: dict[str, float], peer: str, ours: str) -> float | None:
    if peer not in times or ours not in times:
        return None
    return times[peer] / times[ours]


def target(case: Case) -> float:
    return 10.0 if case.transcendental else 1.0


def big_run(threads: int, out: Callable[..., None]) -> None:
    import ravelin_grid as rg

    grid = rg.Grid(x=(0.0, 3.0, BIG_SHAPE[0]), y=(-1.0, 2.0, BIG_SHAPE[1]))
    rg.sum(MIXED, rg.Grid(x=(0.0, 3.0, 100), y=(-1.0, 2.0, 100)))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.perf_counter()
    total = rg.sum(MIXED, grid, threads=threads)
    elapsed = time.perf_counter() - started
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    out(
        f"10^10 points of {MIXED} on {threads} threads: {elapsed:.3g} s ({elapsed / grid.size * 1e9:.3g} ns "
        f"per point), sum {total!r}, peak memory grew {grown:.3g} MB (targets: 60 s, 64 MB)"
    )


def main(argv: list[str] | None = None, out: Callable[..., None] | None = None) -> int:
    show = out if out is not None else print
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small grids, for a smoke run")
    parser.add_argument("--repeat", type=int, default=3, help="timed rounds per method (default 3)")
    parser.add_argument("--cases", help="comma-separated case keys: " + ", ".join(CASE_BY_KEY))
    parser.add_argument("--threads", type=int, help="threads of the all-core runs (default: every core)")
    parser.add_argument("--big", action="store_true", help="also time a sum of 10^10 points")
    options = parser.parse_args(argv)
    cases = parse_cases(options.cases)
    threads = options.threads or len(os.sched_getaffinity(0))
    columns = ["rg(1)", "rg(all)", "numba(1)", "numba(all)", "numexpr", "NumPy"]
    show(f"## Seconds (median of {options.repeat}), all = {threads} threads\n")
    show("| case | points | " + " | ".join(columns) + " |")
    show("|---" * (len(columns) + 2) + "|")
    rows = []
    for case in cases:
        times = run_case(case, options.quick, options.repeat, threads, show)
        points = math.prod(a[3] for a in case.axes(options.quick))
        cells = [f"{times[c]:.4g}" if c in times else "n/a" for c in columns]
        show(f"| {case.label} | {points:.3g} | " + " | ".join(cells) + " |")
        rows.append((case, times))
    show("\n## Ratios (peer time / rg time; ✗ marks a missed target)\n")
    ratios = [
        ("numba(all) / rg(all)", "numba(all)", "rg(all)"),
        ("numba(1) / rg(1)", "numba(1)", "rg(1)"),
        ("numexpr / rg(1)", "numexpr", "rg(1)"),
        ("NumPy / rg(1)", "NumPy", "rg(1)"),
    ]
    show("| case | " + " | ".join(label for label, *_ in ratios) + " |")
    show("|---" * (len(ratios) + 1) + "|")
    for case, times in rows:
        cells = []
        for k, (_, peer, ours) in enumerate(ratios):
            value = ratio(times, peer, ours)
            if value is None:
                cells.append("n/a")
                continue
            mark = " ✗" if k == 0 and value < target(case) else ""
            cells.append(f"{value:.3g}{mark}")
        show(f"| {case.label} | " + " | ".join(cells) + " |")
    if options.big:
        show("")
        big_run(threads, show)
    return 0


if __name__ == "__main__":
    sys.exit(main())
