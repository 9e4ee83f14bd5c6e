"""Write a grid larger than memory to a Zarr store through a local Dask cluster, and compare its time per
point with evaluate on a grid that fits in memory.

    python examples/cluster_zarr.py                          # 2 x 10^9 points: 16 GB written to disk
    python examples/cluster_zarr.py --rows 2000 --columns 3000 --small-rows 500   # a quick run

Each worker process evaluates one chunk at a time on one thread and writes it, so the store may be many
times larger than the workers' memory. The store goes to a temporary directory that is removed at the end,
unless --keep names a path for it.
"""

from __future__ import annotations

import argparse
import os
import shutil
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np
import zarr
from distributed import Client, LocalCluster

import ravelin_grid as rg

EXPRESSION = "sin(x) * exp(-y**2) + 0.5 * x**3 - 1 / (1 + y**2)"


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=40_000, help="points along x (default 40000)")
    parser.add_argument("--columns", type=int, default=50_000, help="points along y (default 50000)")
    parser.add_argument("--small-rows", type=int, default=2_000, help="rows of the in-memory grid (default 2000)")
    parser.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)), help="worker processes")
    parser.add_argument("--memory-limit", default="2GB", help="memory limit of each worker (default 2GB)")
    parser.add_argument("--chunks", default="auto", help="Dask chunks, 'auto' or ROWS,COLUMNS (default auto)")
    parser.add_argument("--expression", default=EXPRESSION)
    parser.add_argument("--keep", type=Path, help="write the store here and keep it")
    return parser.parse_args()


def main() -> None:
    options = arguments()
    grid = rg.Grid(x=(0.0, 10.0, options.rows), y=(-1.0, 1.0, options.columns))
    small = rg.Grid(x=(0.0, 10.0, options.small_rows), y=(-1.0, 1.0, options.columns))
    chunks: object = "auto" if options.chunks == "auto" else tuple(int(n) for n in options.chunks.split(","))
    expr = rg.parse(options.expression, grid.names)
    print(f"{expr}\non {grid.shape[0]} x {grid.shape[1]} = {grid.size:.3g} points ({grid.size * 8 / 1e9:.3g} GB)")

    # Worker processes import ravelin_grid from wherever this process does.
    package_parent = str(Path(rg.__file__).resolve().parents[1])
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (package_parent, os.environ.get("PYTHONPATH")) if p)

    scratch = None if options.keep else tempfile.mkdtemp(prefix="ravelin-cluster-")
    path = options.keep if options.keep else Path(scratch or ".") / "grid.zarr"
    try:
        # distributed's constructors carry no annotations.
        cluster = LocalCluster(  # type: ignore[no-untyped-call]
            n_workers=options.workers, threads_per_worker=1, memory_limit=options.memory_limit, dashboard_address=":0"
        )
        with cluster, Client(cluster):  # type: ignore[no-untyped-call]
            print(f"{options.workers} workers of {options.memory_limit} each, store {path}")
            started = time.perf_counter()
            rg.to_zarr(expr, grid, path, chunks, overwrite=options.keep is not None)
            cluster_seconds = time.perf_counter() - started

        rg.evaluate(expr, small)  # the first call translates the expression
        started = time.perf_counter()
        rg.evaluate(expr, small)
        memory_seconds = time.perf_counter() - started
        check_samples(expr, grid, zarr.open_array(path, path="f", mode="r"))
    finally:
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)

    cluster_ns = cluster_seconds / grid.size * 1e9
    memory_ns = memory_seconds / small.size * 1e9
    print(f"to_zarr on the cluster: {cluster_seconds:8.2f} s, {cluster_ns:6.3f} ns per point (evaluated and written)")
    print(f"evaluate in memory:     {memory_seconds:8.2f} s, {memory_ns:6.3f} ns per point ({small.size:.3g} points)")
    print(f"ratio: {cluster_ns / memory_ns:.1f}x the in-memory time per point")


def check_samples(expr: rg.Expr, grid: rg.Grid, stored: zarr.Array[Any]) -> None:
    """A few chunks of the store equal the same boxes evaluated on their own, bit for bit."""
    rows, columns = stored.chunks
    corners = [(0, 0), (grid.shape[0] - 1, grid.shape[1] - 1), (grid.shape[0] // 2, grid.shape[1] // 3)]
    for i, j in corners:
        lo = (i // rows * rows, j // columns * columns)
        hi = (min(lo[0] + rows, grid.shape[0]), min(lo[1] + columns, grid.shape[1]))
        expected = rg.evaluate_box(expr, grid, lo, hi)
        written = np.asarray(stored[lo[0] : hi[0], lo[1] : hi[1]], dtype=np.float64)
        if not np.array_equal(written.view(np.int64), expected.view(np.int64)):
            raise SystemExit(f"the chunk at {lo} differs from evaluate_box")
    print(f"{len(corners)} sampled chunks equal evaluate_box bit for bit")


if __name__ == "__main__":
    main()
