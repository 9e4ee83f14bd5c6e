"""ravelin_grid: expressions evaluated on whole regular grids into NumPy arrays, by chains of recurrences."""

import importlib.metadata as _metadata

try:
    __version__ = _metadata.version("ravelin-grid")
except _metadata.PackageNotFoundError:
    # Imported from a source tree that was never installed: no metadata to read.
    __version__ = "0+unknown"

from .errors import ExpressionError
from .evaluate import evaluate, evaluate_box
from .expr import (
    FUNCTIONS,
    Axis,
    Binary,
    Const,
    Expr,
    Unary,
    cos,
    cosh,
    exp,
    log,
    log2,
    log10,
    sin,
    sinh,
    sqrt,
    tan,
    tanh,
)
from .fromsympy import from_sympy
from .grid import Grid
from .labelled import to_xarray
from .lazy import to_dask, to_zarr
from .lower import to_ravelin
from .parse import parse
from .plot import plot
from .threads import get_num_threads, set_num_threads

__all__ = [
    "FUNCTIONS",
    "Axis",
    "Binary",
    "Const",
    "Expr",
    "ExpressionError",
    "Grid",
    "Unary",
    "cos",
    "cosh",
    "evaluate",
    "evaluate_box",
    "exp",
    "from_sympy",
    "get_num_threads",
    "log",
    "log10",
    "log2",
    "parse",
    "plot",
    "set_num_threads",
    "sin",
    "sinh",
    "sqrt",
    "tan",
    "tanh",
    "to_dask",
    "to_ravelin",
    "to_xarray",
    "to_zarr",
]
