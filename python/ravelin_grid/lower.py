"""Lowering of expressions to the grid evaluator's records (records, for evaluate), and the checks of an
expression's axes and parameters that every way of computing it shares.

The grid evaluator computes each operation as NumPy's ufunc of the same name does, at the float64
coordinates of the grid's points; the conversion to the ravelin node tree is in nodetree.
"""

from __future__ import annotations

import functools
import importlib
import math
import struct
from collections.abc import Mapping, Sequence
from typing import Any

from .expr import (
    BINARY_OPS,
    COMPLEX_FUNCTIONS,
    UNARY_OPS,
    Array,
    Axis,
    Binary,
    Const,
    Expr,
    Param,
    Unary,
    Where,
    postorder,
)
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


# The grid evaluator's names of the operations an expression node writes otherwise; it names the others as
# the nodes do.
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

Record = tuple[int, int, int, int, float]
"""(operation, a, b, c, value), the operation by its code: its index in the native module's OPERATIONS."""


@functools.cache
def native() -> Any:
    """The native part of the package, ravelin_grid._native; ImportError saying how to build it."""
    try:
        return importlib.import_module("ravelin_grid._native")
    except ImportError as error:
        # An interrupt (Ctrl-C, a signal's exit) that lands while the module initialises comes wrapped in an
        # ImportError: it is the interrupt, not a missing build.
        if error.__cause__ is not None and not isinstance(error.__cause__, Exception):
            raise error.__cause__ from None
        raise ImportError(
            "the native part of ravelin_grid (ravelin_grid._native) is not built; install the package with "
            "'pip install .' from the source tree"
        ) from error


def operation_codes(table: Sequence[tuple[str, int, str]]) -> dict[str, int]:
    """The code of each operation of the expression nodes (by the name the nodes give it; "constant",
    "axis" and "array" for the leaves) in `table`, the native module's operations as (name, arity, form) by code.
    ImportError when the table lacks one of them or has it with another number of operands, or has an
    operation that no node is recorded as: the native module and the expressions are of different builds."""
    # The complex functions never reach the records: an expression is written in real parts first.
    unary = [op for op in UNARY_OPS if op not in COMPLEX_FUNCTIONS]
    arities = (
        {"constant": 0, "axis": 0, "array": 0, "where": 3} | dict.fromkeys(unary, 1) | dict.fromkeys(BINARY_OPS, 2)
    )
    table_codes = {name: code for code, (name, _, _) in enumerate(table)}
    codes: dict[str, int] = {}
    for op, arity in arities.items():
        name = _RECORD_OPS.get(op, op)
        code = table_codes.get(name)
        if code is None or table[code][1] != arity:
            found = f"lacks {name!r}" if code is None else f"has {name!r} with {table[code][1]} operands, not {arity}"
            raise ImportError(
                f"ravelin_grid._native is of another build: its table of operations {found}; reinstall the package"
            )
        codes[op] = code
    unrecorded = sorted(table_codes.keys() - {_RECORD_OPS.get(op, op) for op in arities})
    if unrecorded:
        raise ImportError(
            f"ravelin_grid._native is of another build: no expression records its operations {', '.join(unrecorded)}; "
            "reinstall the package"
        )
    return codes


@functools.cache
def _codes() -> dict[str, int]:
    return operation_codes(native().OPERATIONS)


def records(expr: Expr, grid: Grid, params: Mapping[str, float] | None = None) -> list[Record]:
    """The grid evaluator's records of expr: (operation, a, b, c, value) in post-order, the operands a, b
    and c indexing earlier records (-1 for none), the value a constant's or an axis's index. Equal
    subexpressions share one record. The evaluator computes every operation as NumPy's ufunc of the same
    name does (where: numpy.where of the condition a and the values b and c). A parameter is the constant
    params gives it."""
    out, slots = template(expr, grid)
    return substituted(out, slots, params)


def substituted(
    out: list[Record], slots: Slots, params: Mapping[str, float] | None, operands: Mapping[str, int] | None = None
) -> list[Record]:
    """The records `out` with, in each slot, the constant of the parameter's value, or for a name of
    `operands` the record of the native plan's array operand of that index."""
    if not slots:
        return out
    filled = list(out)
    constant, array = _codes()["constant"], _codes()["array"]
    for index, name in slots:
        if operands is not None and name in operands:
            filled[index] = (array, -1, -1, -1, float(operands[name]))
        else:
            filled[index] = (constant, -1, -1, -1, parameter_value(name, params))
    return filled


Slots = tuple[tuple[int, str], ...]


def template(expr: Expr, grid: Grid, order: list[Expr] | None = None) -> tuple[list[Record], Slots]:
    """The records of expr with each parameter (and array operand) a constant still to be given (NaN until
    then), and the (record index, name) of those records, the slots. `order` is postorder(expr), when the caller
    has it already."""
    check_axes(expr, grid)
    codes = _codes()
    constant, axis, where = codes["constant"], codes["axis"], codes["where"]
    slots: list[tuple[int, str]] = []
    out: list[Record] = []
    index: dict[Expr, int] = {}
    at: dict[int, int] = {}
    for node in postorder(expr) if order is None else order:
        if isinstance(node, Const):
            record: Record = (constant, -1, -1, -1, node.value)
        elif isinstance(node, Axis):
            record = (axis, -1, -1, -1, float(grid.index(node.name)))
        elif isinstance(node, (Param, Array)):
            record = (constant, -1, -1, -1, math.nan)
        elif isinstance(node, Unary):
            record = (codes[node.op], at[id(node.arg)], -1, -1, 0.0)
        elif isinstance(node, Binary):
            record = (codes[node.op], at[id(node.left)], at[id(node.right)], -1, 0.0)
        elif isinstance(node, Where):
            record = (where, at[id(node.condition)], at[id(node.if_true)], at[id(node.if_false)], 0.0)
        else:
            raise TypeError(f"not an expression node: {type(node).__name__}")
        known = index.get(node)
        if known is None:
            known = index[node] = len(out)
            if isinstance(node, (Param, Array)):
                slots.append((known, node.name))
            out.append(record)
        at[id(node)] = known
    return out, tuple(slots)


def merged(lists: Sequence[list[Record]]) -> tuple[list[Record], list[int]]:
    """The records of several expressions as one list, every distinct record once, and the index of each
    expression's result in it. A record is known by its operation, its operands' places in the list and its
    value's bits, so a subexpression common to several expressions (structurally equal, as the records of
    one expression share theirs) is one record, computed once. The last record is a result: every record
    is one, or the operand of a record added after it."""
    out: list[Record] = []
    index: dict[tuple[int, int, int, int, bytes], int] = {}
    results: list[int] = []
    for records in lists:
        at: list[int] = []
        for op, a, b, c, value in records:
            operands = (at[a] if a >= 0 else -1, at[b] if b >= 0 else -1, at[c] if c >= 0 else -1)
            key = (op, *operands, struct.pack("<d", value))
            known = index.get(key)
            if known is None:
                known = index[key] = len(out)
                out.append((op, *operands, value))
            at.append(known)
        results.append(at[-1])
    return out, results


def walked(out: list[Record], arrays: Sequence[Sequence[bool]] = ()) -> int:
    """The last axis the records use, plus one (the axis the grid evaluator walks them along); 0 when they
    use none. An array operand's record (value k) uses the axes arrays[k] flags, those it varies along."""
    axis, array = _codes()["axis"], _codes()["array"]
    last = 0
    for op, _, _, _, value in out:
        if op == axis:
            last = max(last, int(value) + 1)
        elif op == array:
            flags = arrays[int(value)]
            last = max(last, max(d for d, varies in enumerate(flags) if varies) + 1)
    return last
