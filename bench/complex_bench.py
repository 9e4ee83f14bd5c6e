#!/usr/bin/env python3
"""ravelin_grid's complex fills against what a user would pick instead, on an n x n grid (n = 10**4 by
default) into one preallocated complex128 array that all methods share:

- fill(1), fill(all): the memory limit, the array filled with a non-zero complex constant by
  `ndarray.fill` on one core and by a numba `prange` loop on all cores;
- NumPy: one thread, ufuncs with `out=` on the axes' points broadcast against each other, with a
  preallocated float64 temporary;
- numexpr(1), numexpr(all): `numexpr.evaluate(..., out=)` on the same broadcast points;
- numba(1), numba(all): an `@njit(parallel=True)` loop that computes each point's coordinates and the
  complex formula with cmath-style `np.exp` of a complex number (compiled before timing);
- rg(1), rg(all): `ravelin_grid.evaluate(expr, grid, out=a, threads=...)`.

Each time is the median of --repeat rounds after one warm-up round; a round runs every method once. The
values of every method are checked against rg's at a sample of points (relative to max |f|), so that a
fast wrong method shows. Targets: rg(all) within 1.3x fill(all); rg(1) at least 10x faster than NumPy and
ahead of numexpr(1) and numba(1).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

KX, KY, K = 3.0, -2.0, 25.0


@dataclass(frozen=True)
class Case:
    key: str
    text: str  # as rg parses it
    numexpr: str
    numpy: Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray], None]
    kernel: str  # the numba loop's formula at (xi, yj)


def _np_plane(x: np.ndarray, y: np.ndarray, out: np.ndarray, tmp: np.ndarray) -> None:
    np.multiply(KX, x, out=tmp)
    np.add(tmp, KY * y, out=tmp)
    np.multiply(tmp, 1j, out=out)
    np.exp(out, out=out)


def _np_packet(x: np.ndarray, y: np.ndarray, out: np.ndarray, tmp: np.ndarray) -> None:
    del y
    np.multiply(x, x, out=tmp)
    np.multiply(tmp, -0.5, out=tmp)
    np.multiply(x, 1j * K, out=out)
    np.add(out, tmp, out=out)
    np.exp(out, out=out)


CASES = [
    Case(
        "plane",
        f"exp(1j*({KX}*x + {KY}*y))",
        f"exp(1j*({KX}*x + {KY}*y))",
        _np_plane,
        f"np.exp(1j * ({KX} * xi + {KY} * yj))",
    ),
    Case(
        "packet",
        f"exp(-x**2/2 + 1j*{K}*x)",
        f"exp(-x**2/2 + 1j*{K}*x)",
        _np_packet,
        f"np.exp(-xi * xi / 2 + 1j * {K} * xi)",
    ),
]


def _median_time(run: Callable[[], None], repeat: int) -> float:
    run()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def _numba_kernels(cases: list[Case]) -> dict[str, Callable[..., None]]:
    import numba

    kernels = {}
    for case in cases:
        source = (
            "def kernel(x, y, out):\n"
            "    for i in numba.prange(x.shape[0]):\n"
            "        xi = x[i]\n"
            "        for j in range(y.shape[0]):\n"
            "            yj = y[j]\n"
            f"            out[i, j] = {case.kernel}\n"
        )
        scope = {"numba": numba, "np": np}
        exec(source, scope)
        kernels[case.key] = numba.njit(parallel=True, fastmath=False)(scope["kernel"])
    return kernels


def _numba_fill():
    import numba

    @numba.njit(parallel=True)
    def fill(out, value):
        flat = out.reshape(-1)
        for i in numba.prange(flat.shape[0]):
            flat[i] = value

    return fill


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=10_000, help="points per axis (default 10**4)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1, help="threads of the (all) columns")
    args = parser.parse_args()

    import numba

    import ravelin_grid as rg

    n, threads = args.n, args.threads
    grid = rg.Grid(x=(-5.0, 5.0, n), y=(-4.0, 4.0, n))
    x = grid.coords("x")[:, None]
    y = grid.coords("y")[None, :]
    out = np.empty((n, n), dtype=np.complex128)
    tmp = np.empty((n, n), dtype=np.float64)
    kernels = _numba_kernels(CASES)
    numba_fill = _numba_fill()

    def set_numba(count: int) -> None:
        numba.set_num_threads(min(count, numba.config.NUMBA_NUM_THREADS))

    print(f"{n} x {n} complex128, {threads} threads for (all); median of {args.repeat} (seconds)")
    set_numba(threads)
    fills = {
        "fill(1)": _median_time(lambda: out.fill(1 + 2j), args.repeat),
        "fill(all)": _median_time(lambda: numba_fill(out, 1 + 2j), args.repeat),
    }
    for case in CASES:
        run_case(case, dict(fills), grid, x, y, out, tmp, kernels[case.key], threads, args.repeat, set_numba)


def run_case(case, times, grid, x, y, out, tmp, kernel, threads, repeat, set_numba) -> None:
    """Times every method on one case and prints its table and the ratios of the targets."""
    import numexpr

    import ravelin_grid as rg

    n = out.shape[0]
    rng = np.random.default_rng(0)
    sample = (rng.integers(0, n, 2000), rng.integers(0, n, 2000))
    errors: dict[str, float] = {}
    rg.evaluate(case.text, grid, out=out, threads=threads)
    reference = out[sample].copy()
    scale = float(np.max(np.abs(out)))
    inputs = {"x": x, "y": y}
    methods: list[tuple[str, Callable[[], None], Callable[[], None]]] = [
        ("NumPy", lambda: case.numpy(x, y, out, tmp), lambda: None),
        ("numexpr(1)", lambda: numexpr.evaluate(case.numexpr, inputs, out=out), lambda: numexpr.set_num_threads(1)),
        (
            "numexpr(all)",
            lambda: numexpr.evaluate(case.numexpr, inputs, out=out),
            lambda: numexpr.set_num_threads(threads),
        ),
        ("numba(1)", lambda: kernel(x[:, 0], y[0], out), lambda: set_numba(1)),
        ("numba(all)", lambda: kernel(x[:, 0], y[0], out), lambda: set_numba(threads)),
        ("rg(1)", lambda: rg.evaluate(case.text, grid, out=out, threads=1), lambda: None),
        ("rg(all)", lambda: rg.evaluate(case.text, grid, out=out, threads=threads), lambda: None),
    ]
    for name, run, prepare in methods:
        prepare()
        times[name] = _median_time(run, repeat)
        errors[name] = float(np.max(np.abs(out[sample] - reference))) / scale
    print(f"\n{case.key}: {case.text}")
    for name, seconds in times.items():
        error = f"   differs from rg by {errors[name]:.1e} of max|f|" if name in errors else ""
        print(f"  {name:13s} {seconds:8.4f}{error}")
    print(
        f"  rg(all) / fill(all) = {times['rg(all)'] / times['fill(all)']:.2f} (target <= 1.3); "
        f"NumPy / rg(1) = {times['NumPy'] / times['rg(1)']:.1f} (target >= 10); "
        f"numexpr(1) / rg(1) = {times['numexpr(1)'] / times['rg(1)']:.2f}, "
        f"numba(1) / rg(1) = {times['numba(1)'] / times['rg(1)']:.2f} (targets > 1)"
    )


if __name__ == "__main__":
    main()
