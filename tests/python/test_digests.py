"""The same bits on every machine, as a recorded fact: the SHA-256 digests of a table of results (every
function on short and long grids, float32, reductions) are kept in digests.json, by the version of the
math library they were computed with, and every run computes them again. A processor, an instruction set
(RAVELIN_KERNELS), a thread count or a NumPy build that changed one bit of one result fails here.

After a change that is meant to change results, write the digests again:

    python tests/python/test_digests.py --write
"""

from __future__ import annotations

import hashlib
import json
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import _native

DIGESTS = Path(__file__).with_name("digests.json")

# Each function over a range that crosses its interesting places (zeros, poles, overflow, subnormals).
FUNCTIONS = {
    "exp": (-746.0, 710.0),
    "sin": (-40.0, 40.0),
    "cos": (-1e6, 1e6),
    "tan": (-10.0, 10.0),
    "log": (-1.0, 1e300),
    "log2": (0.0, 5.0),
    "log10": (-1e-300, 1e300),
    "sqrt": (-1.0, 1e10),
    "sinh": (-711.0, 711.0),
    "cosh": (-711.0, 711.0),
    "tanh": (-20.0, 20.0),
    "expm1": (-40.0, 710.0),
    "log1p": (-2.0, 1.7e308),
    "cbrt": (-1e-300, 1e300),
    "erf": (-6.0, 6.0),
    "erfc": (-6.0, 28.0),
    "arcsin": (-1.1, 1.1),
    "arccos": (-1.1, 1.1),
    "arctan": (-1e10, 1e10),
    "arcsinh": (-1.7e308, 1.7e308),
    "arccosh": (0.5, 1e200),
    "arctanh": (-1.1, 1.1),
    "abs": (-3.0, 3.0),
    "floor": (-3.0, 3.0),
}
BINARY = ["arctan2(y, x)", "hypot(x, y)", "x ** y", "fmod(x, y)", "x % y", "minimum(x, y) + maximum(x, y)"]
COMPOSED = [
    "sin(x) * exp(-y ** 2) + 0.5 * x ** 3 - 1 / (1 + y ** 2)",
    "exp(-(x ** 2 + y ** 2)) * cos(5 * x) * sin(3 * y)",
    "where(x ** 2 + y ** 2 < 1, sqrt(abs(1 - x ** 2 - y ** 2)), 0)",
    "cosh(sin(cos(x))) ** (1 / x) + log(y) * tanh(x * y)",
    "(((x / 2 + 1) * x - 2) * x + 3) * x - 4 + y ** 4",
]
# NaNs of both signs meeting in products and sums (sqrt's of negatives, their negatives, nan itself).
NANS = ["where(y > -2, sqrt(y), 1.0) * nan", "sqrt(x) * -sqrt(y) + sqrt(y)"]
REDUCTIONS = ["sum", "mean", "min", "max", "argmin", "argmax", "integrate"]


def _digest(array: Any) -> str:
    values = np.ascontiguousarray(np.asarray(array))
    return hashlib.sha256(values.dtype.str.encode() + values.tobytes()).hexdigest()[:24]


def results() -> dict[str, str]:
    """The table: each entry's digest, by a name that says what it is."""
    table: dict[str, str] = {}
    short = 1001
    for name, (lo, hi) in FUNCTIONS.items():
        # On the fastest axis (the block kernels) and on a slower one (the value once per row).
        table[f"{name} fast"] = _digest(rg.evaluate(f"{name}(x)", x=(lo, hi, short)))
        table[f"{name} rows"] = _digest(rg.evaluate(f"{name}(y) + 0 * x", y=(lo, hi, 257), x=(0.0, 1.0, 3)))
        table[f"{name} float32"] = _digest(rg.evaluate(f"{name}(x)", x=(lo, hi, short), dtype=np.float32))
    plane = rg.Grid(x=(-3.0, 3.0, 301), y=(-2.5, 4.0, 2111))
    for text in BINARY + COMPOSED + NANS:
        table[text] = _digest(rg.evaluate(text, plane))
    long = rg.Grid(x=(0.0, 40.0, 200_003))
    table["sin long"] = _digest(rg.evaluate("sin(x)", long))
    table["exp long"] = _digest(rg.evaluate("exp(0.1 * x) * sin(x)", long))
    for method in REDUCTIONS:
        value = getattr(rg, method)(COMPOSED[0], plane)
        table[f"{method} whole"] = _digest(value)
        table[f"{method} along y"] = _digest(getattr(rg, method)(COMPOSED[1], plane, axis="y"))
    return table


def recorded() -> dict[str, dict[str, str]]:
    return json.loads(DIGESTS.read_text()) if DIGESTS.exists() else {}


@pytest.mark.parametrize("threads", [None, 1, 3])
def test_results_have_the_recorded_bits(threads: int | None) -> None:
    library = _native.math_library()
    digests = recorded().get(library)
    if digests is None:
        pytest.skip(f"digests.json has no digests for {library}; write them with {Path(__file__).name} --write")
    rg.set_num_threads(threads)
    try:
        now = results()
    finally:
        rg.set_num_threads(None)
    assert set(now) == set(digests), "the table and digests.json list different results: write them again"
    changed = sorted(name for name in digests if now[name] != digests[name])
    assert not changed, (
        f"{len(changed)} results differ from those recorded for {library} (kernels {_native.kernels()}, "
        f"threads {threads}): " + ", ".join(changed)
    )


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit(f"usage: python {sys.argv[0]} --write")
    table = recorded()
    table[_native.math_library()] = results()
    DIGESTS.write_text(json.dumps(table, indent=1, sort_keys=True) + "\n")
    print(f"wrote {len(table[_native.math_library()])} digests for {_native.math_library()} to {DIGESTS}")
