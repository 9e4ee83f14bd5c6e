"""What evaluate and to_ravelin accept as an expression, turned into an expression object."""

from __future__ import annotations

from .expr import Const, Expr, is_real_number, to_float
from .fromsympy import from_sympy, is_sympy_object
from .grid import Grid
from .parse import parse


def expression_of(obj: object, grid: Grid) -> Expr:
    """obj as an expression on grid: an Expr as it is, a real number as a constant.

    Each further kind of input is one more case here, tried in turn before the error below.
    """
    if isinstance(obj, Expr):
        return obj
    if is_real_number(obj):
        return Const(to_float(obj))
    if isinstance(obj, str):
        return parse(obj, grid.names)
    if is_sympy_object(obj):
        return from_sympy(obj, grid)
    raise TypeError(
        f"cannot evaluate an object of type {type(obj).__name__}: expected an expression, a real number, "
        "a text or a SymPy expression"
    )
