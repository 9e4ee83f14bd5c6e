"""ravelin_grid: closed-form expressions evaluated on whole regular grids into NumPy arrays.

Every value is the expression at the point's float64 coordinates, each operation computed as NumPy's
ufunc of the same name does (exp, sin and cos expanded around values computed at anchors along each
row, never carried from point to point), with the same bits for any threads, boxes, chunks and machine.
to_ravelin converts an expression to the node tree of the extension module ravelin, whose chains of
recurrences are a layer of their own.
"""

import importlib.metadata as _metadata
from typing import TYPE_CHECKING

try:
    __version__ = _metadata.version("ravelin-grid")
except _metadata.PackageNotFoundError:
    # Imported from a source tree that was never installed: no metadata to read.
    __version__ = "0+unknown"

from .derivatives import diff, grad, hessian
from .errors import ExpressionError
from .evaluate import evaluate, evaluate_box
from .expr import (
    FUNCTIONS,
    Array,
    Axis,
    Binary,
    ComplexConst,
    Const,
    Expr,
    Param,
    Unary,
    Where,
    abs,
    absolute,
    acos,
    acosh,
    angle,
    arccos,
    arccosh,
    arcsin,
    arcsinh,
    arctan,
    arctan2,
    arctanh,
    asin,
    asinh,
    atan,
    atan2,
    atanh,
    cbrt,
    ceil,
    clip,
    conj,
    cos,
    cosh,
    equal,
    erf,
    erfc,
    exp,
    expm1,
    floor,
    fmod,
    hypot,
    imag,
    log,
    log1p,
    log2,
    log10,
    maximum,
    minimum,
    not_equal,
    real,
    sign,
    sin,
    sinh,
    sqrt,
    tan,
    tanh,
    trunc,
    where,
)
from .fromsympy import from_sympy
from .grid import Geomspace, Grid, geomspace
from .labelled import to_xarray
from .lazy import to_dask, to_zarr
from .parse import parse
from .plot import plot
from .reduce import argmax, argmin, integrate, max, mean, min, reduce, sum
from .threads import get_num_threads, set_num_threads

if TYPE_CHECKING:
    from .nodetree import to_ravelin
else:

    def __getattr__(name: str) -> object:
        # The conversion to the node tree loads the extension module ravelin: only a caller of to_ravelin
        # pays for it, never an evaluation.
        if name == "to_ravelin":
            from .nodetree import to_ravelin

            return to_ravelin
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

    def __dir__() -> list[str]:
        return sorted({*globals(), *__all__})


__all__ = [
    "FUNCTIONS",
    "Array",
    "Axis",
    "Binary",
    "ComplexConst",
    "Const",
    "Expr",
    "ExpressionError",
    "Geomspace",
    "Grid",
    "Param",
    "Unary",
    "Where",
    "abs",
    "absolute",
    "acos",
    "acosh",
    "angle",
    "arccos",
    "arccosh",
    "arcsin",
    "arcsinh",
    "arctan",
    "arctan2",
    "arctanh",
    "argmax",
    "argmin",
    "asin",
    "asinh",
    "atan",
    "atan2",
    "atanh",
    "cbrt",
    "ceil",
    "clip",
    "conj",
    "cos",
    "cosh",
    "diff",
    "equal",
    "erf",
    "erfc",
    "evaluate",
    "evaluate_box",
    "exp",
    "expm1",
    "floor",
    "fmod",
    "from_sympy",
    "geomspace",
    "get_num_threads",
    "grad",
    "hessian",
    "hypot",
    "imag",
    "integrate",
    "log",
    "log10",
    "log1p",
    "log2",
    "max",
    "maximum",
    "mean",
    "min",
    "minimum",
    "not_equal",
    "parse",
    "plot",
    "real",
    "reduce",
    "set_num_threads",
    "sign",
    "sin",
    "sinh",
    "sqrt",
    "sum",
    "tan",
    "tanh",
    "to_dask",
    "to_ravelin",
    "to_xarray",
    "to_zarr",
    "trunc",
    "where",
]
