"""ravelin_grid: expressions evaluated on whole regular grids into NumPy arrays, by chains of recurrences."""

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
from .grid import Grid
from .lower import lower, to_ravelin

__all__ = [
    "FUNCTIONS",
    "Axis",
    "Binary",
    "Const",
    "Expr",
    "Grid",
    "Unary",
    "cos",
    "cosh",
    "evaluate",
    "evaluate_box",
    "exp",
    "log",
    "log10",
    "log2",
    "lower",
    "sin",
    "sinh",
    "sqrt",
    "tan",
    "tanh",
    "to_ravelin",
]
