"""Sum a formula over 10^12 grid points on a local Dask cluster, without any array of values, and print the
time.

    python examples/cluster_sum.py                    # 10^6 x 10^6 points
    python examples/cluster_sum.py --points 1e9       # a quick run

Each task of the graph sums one box of the grid to an exact state on one thread; the states are merged in a
fixed order, so the result has the bits of rg.sum on this machine, whatever the cluster. The eager sum of a
small part of the grid is checked against the cluster's sum of the same part first.
"""

from __future__ import annotations

import argparse
import math
import os
import time

from distributed import Client, LocalCluster

import ravelin_grid as rg

EXPRESSION = "sin(x)*cos(y) + 0.5*exp(-y*y)"
# Points of one task's box.
TASK_POINTS = 10**8


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=float, default=1e12, help="points of the square grid (default 1e12)")
    parser.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)), help="worker processes")
    parser.add_argument("--expression", default=EXPRESSION)
    return parser.parse_args()


def main() -> None:
    options = arguments()
    side = max(1, math.isqrt(int(options.points)))
    grid = rg.Grid(x=(0.0, 3.0, side), y=(-1.0, 2.0, side))
    rows = max(1, min(side, TASK_POINTS // side))
    chunks = (rows, -1)
    print(f"{options.expression}\non {side} x {side} = {grid.size:.3g} points, {math.ceil(side / rows)} tasks")
    cluster = LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=options.workers, threads_per_worker=1, processes=True, dashboard_address=":0"
    )
    with cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        part = rg.Grid(x=(0.0, 3.0, min(side, 2000)), y=(-1.0, 2.0, min(side, 3000)))
        checked = client.compute(rg.sum(options.expression, part, chunks=(500, 700)), sync=True)
        assert checked == rg.sum(options.expression, part), "the cluster's sum differs from the eager one"
        started = time.perf_counter()
        total = client.compute(rg.sum(options.expression, grid, chunks=chunks), sync=True)
        elapsed = time.perf_counter() - started
    print(f"sum        {total!r}")
    print(f"time       {elapsed:.4g} s on {options.workers} workers")
    print(f"per point  {elapsed / grid.size * 1e9:.3g} ns ({grid.size / elapsed / 1e9:.3g} x 10^9 points per second)")


if __name__ == "__main__":
    main()
