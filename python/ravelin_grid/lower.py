"""Lowering of expressions to the grid evaluator's records (records, for evaluate), and the checks of an
expression's axes and parameters that every way of computing it shares.

The grid evaluator computes each operation as NumPy's ufunc of the same name does, at the float64
coordinates of the grid's points; the conversion to the ravelin node tree is in nodetree.
"""

from __future__ import annotations

import math
from collections.abc import Mapping

from .expr import Axis, Binary, Const, Expr, Param, Unary, Where, postorder
from .grid import Grid


def parameter_value(name: str, params: Mapping[str, float] | None) -> float:
    """The value params gives the parameter name; ValueError naming it when there is none."""
    if params is None or name not in params:
        given = ", ".join(sorted(params)) if params else "none"
        raise ValueError(
            f"the expression uses the parameter {name!r}, which params gives no value for (it gives {given})"
        )
    return params[name]


def check_axes(expr: Expr, grid: Grid) -> None:
    """ValueError naming the first axis (in sorted order) that the expression uses and the grid lacks."""
    if expr.axes.issubset(grid.names):
        return
    missing = sorted(expr.axes.difference(grid.names))
    if missing:
        have = ", ".join(grid.names) if grid.names else "none"
        name = missing[0]
        raise ValueError(
            f"the expression uses axis {name!r}, which the grid lacks; the grid's axes are {have}; if it is a "
            f"parameter, write it rg.Param({name!r}) (in a text, parse it with params=[{name!r}]) and give its "
            f"value in params={{{name!r}: ...}}"
        )


_RECORD_OPS = {
    "+": "add",
    "-": "subtract",
    "*": "multiply",
    "/": "divide",
    "**": "power",
    "%": "remainder",
    "neg": "negative",
    "abs": "absolute",
    "<": "less",
    "<=": "less_equal",
    ">": "greater",
    ">=": "greater_equal",
    "==": "equal",
    "!=": "not_equal",
    "&": "logical_and",
    "|": "logical_or",
    "~": "logical_not",
}

Record = tuple[str, int, int, int, float]


def records(expr: Expr, grid: Grid, params: Mapping[str, float] | None = None) -> list[Record]:
    """The grid evaluator's records of expr: (operation, a, b, c, value) in post-order, the operands a, b
    and c indexing earlier records (-1 for none), the value a constant's or an axis's index. Equal
    subexpressions share one record. The evaluator computes every operation as NumPy's ufunc of the same
    name does (where: numpy.where of the condition a and the values b and c). A parameter is the constant
    params gives it."""
    out, slots = template(expr, grid)
    return substituted(out, slots, params)


def substituted(out: list[Record], slots: Slots, params: Mapping[str, float] | None) -> list[Record]:
    """The records `out` with the constant of each parameter's value in its slot."""
    if not slots:
        return out
    filled = list(out)
    for index, name in slots:
        filled[index] = ("constant", -1, -1, -1, parameter_value(name, params))
    return filled


Slots = tuple[tuple[int, str], ...]


def template(expr: Expr, grid: Grid, order: list[Expr] | None = None) -> tuple[list[Record], Slots]:
    """The records of expr with each parameter a constant still to be given (NaN until then), and the
    (record index, parameter name) of those records, the slots. `order` is postorder(expr), when the caller
    has it already."""
    check_axes(expr, grid)
    slots: list[tuple[int, str]] = []
    out: list[Record] = []
    index: dict[Expr, int] = {}
    at: dict[int, int] = {}
    for node in postorder(expr) if order is None else order:
        if isinstance(node, Const):
            record: Record = ("constant", -1, -1, -1, node.value)
        elif isinstance(node, Axis):
            record = ("axis", -1, -1, -1, float(grid.index(node.name)))
        elif isinstance(node, Param):
            record = ("constant", -1, -1, -1, math.nan)
        elif isinstance(node, Unary):
            record = (_RECORD_OPS.get(node.op, node.op), at[id(node.arg)], -1, -1, 0.0)
        elif isinstance(node, Binary):
            record = (_RECORD_OPS.get(node.op, node.op), at[id(node.left)], at[id(node.right)], -1, 0.0)
        elif isinstance(node, Where):
            record = ("where", at[id(node.condition)], at[id(node.if_true)], at[id(node.if_false)], 0.0)
        else:
            raise TypeError(f"not an expression node: {type(node).__name__}")
        known = index.get(node)
        if known is None:
            known = index[node] = len(out)
            if isinstance(node, Param):
                slots.append((known, node.name))
            out.append(record)
        at[id(node)] = known
    return out, tuple(slots)
