"""Conversion of expressions to the ravelin node tree (to_ravelin), the one module of this package that
loads the extension module ravelin.

The node tree has recurrence rules for + - * / **, exp, ln, sin and cos; everything else it can express is
written in those terms here (negation is a product with -1, tan is sin/cos, sqrt a power of 1/2, the
hyperbolic functions and the other logarithms go through exp and ln). The other functions, the remainder,
comparisons and where have no such form, and node_tree refuses them.
"""

from __future__ import annotations

import math
from collections.abc import Mapping

from ravelin import ASTbin, ASTnode, ASTnum, ASTun, ASTvar, bt, ut

from .expr import BINARY_FUNCTIONS, Array, Axis, Binary, ComplexConst, Const, Expr, Param, Unary, Where, postorder
from .grid import Grid
from .inputs import expression_and_params
from .lower import check_axes, parameter_value

_BINARY = {"+": bt.ADD, "-": bt.SUB, "*": bt.MUL, "/": bt.DIV, "**": bt.POW}
# The functions node_tree writes in the node tree's terms.
LOWERED_FUNCTIONS = ("sin", "cos", "tan", "exp", "log", "sqrt", "sinh", "cosh", "tanh", "log2", "log10")


class _Builder:
    """Builds core nodes, handing out one node for every structurally equal subtree.

    A node is looked up by its operation and the identities of its operand nodes, which are themselves
    unique, so finding a subtree costs O(1) however deep it is."""

    def __init__(self) -> None:
        self._nodes: dict[tuple[object, ...], ASTnode] = {}

    def _unique(self, key: tuple[object, ...], make: type[ASTnode], *args: object) -> ASTnode:
        node = self._nodes.get(key)
        if node is None:
            node = make(*args)
            self._nodes[key] = node
        return node

    def num(self, value: float) -> ASTnode:
        return self._unique(("num", value.hex()), ASTnum, value)

    def var(self, index: int, start: float, step: float) -> ASTnode:
        return self._unique(("var", index), ASTvar, index, start, step)

    def bin(self, op: bt, left: ASTnode, right: ASTnode) -> ASTnode:
        return self._unique(("bin", int(op), id(left), id(right)), ASTbin, op, left, right)

    def un(self, op: ut, child: ASTnode) -> ASTnode:
        return self._unique(("un", int(op), id(child)), ASTun, op, child)

    def neg(self, a: ASTnode) -> ASTnode:
        return self.bin(bt.MUL, self.num(-1.0), a)

    def function(self, name: str, a: ASTnode) -> ASTnode:
        if name == "exp":
            return self.un(ut.EXP, a)
        if name == "log":
            return self.un(ut.LN, a)
        if name == "sin":
            return self.un(ut.SIN, a)
        if name == "cos":
            return self.un(ut.COS, a)
        if name == "tan":
            return self.bin(bt.DIV, self.un(ut.SIN, a), self.un(ut.COS, a))
        if name == "sqrt":
            return self.bin(bt.POW, a, self.num(0.5))
        if name in ("sinh", "cosh"):
            both = self.un(ut.EXP, a), self.un(ut.EXP, self.neg(a))
            return self.bin(bt.MUL, self.bin(bt.SUB if name == "sinh" else bt.ADD, *both), self.num(0.5))
        if name == "tanh":
            # 1 - 2 / (exp(2a) + 1): tends to +-1 without forming inf / inf for large |a|.
            exp2a = self.un(ut.EXP, self.bin(bt.MUL, self.num(2.0), a))
            denominator = self.bin(bt.ADD, exp2a, self.num(1.0))
            return self.bin(bt.SUB, self.num(1.0), self.bin(bt.DIV, self.num(2.0), denominator))
        if name == "log2":
            return self.bin(bt.DIV, self.un(ut.LN, a), self.num(math.log(2.0)))
        if name == "log10":
            return self.bin(bt.DIV, self.un(ut.LN, a), self.num(math.log(10.0)))
        raise AssertionError(f"no lowering for the function {name!r}")


def _unlowered(node: Expr) -> str | None:
    """How the text writes the operation of node when the core has no form of it, else None."""
    if isinstance(node, Where):
        return "where"
    if isinstance(node, ComplexConst):
        return "a complex constant"
    if isinstance(node, Unary) and node.op != "neg" and node.op not in LOWERED_FUNCTIONS:
        return node.op
    if isinstance(node, Binary) and node.op not in _BINARY:
        return node.op if node.op in BINARY_FUNCTIONS else f"the operator {node.op}"
    return None


def _refuse_unlowered(name: str) -> None:
    raise ValueError(
        f"to_ravelin: the expression uses {name}, which the ravelin node tree has no operation for (it has "
        "+ - * / **, exp, log, sin, cos and the functions written with them: tan, sqrt, sinh, cosh, tanh, log2, "
        "log10); evaluate it with ravelin_grid.evaluate instead"
    )


def _step(grid: Grid, name: str) -> float:
    try:
        return grid.step(name)
    except ValueError as error:
        raise ValueError(
            f"to_ravelin: the node tree walks evenly spaced axes, start + i * step; {error}. Evaluate it with "
            "ravelin_grid.evaluate instead, which takes axes of any spacing"
        ) from None


def node_tree(expr: Expr, grid: Grid, params: Mapping[str, float] | None = None) -> ASTnode:
    """The core's node tree of expr on grid: each axis becomes the variable of its dimension, starting at
    the axis's first point with the axis's step, and each parameter the number params gives it."""
    check_axes(expr, grid)
    order = postorder(expr)
    for node in order:
        name = _unlowered(node)
        if name is not None:
            _refuse_unlowered(name)
    build = _Builder()
    lowered: dict[int, ASTnode] = {}
    for node in order:
        if isinstance(node, Const):
            result = build.num(node.value)
        elif isinstance(node, Axis):
            result = build.var(grid.index(node.name), grid.first(node.name), _step(grid, node.name))
        elif isinstance(node, Param):
            result = build.num(parameter_value(node.name, params))
        elif isinstance(node, Array):
            raise ValueError(
                f"to_ravelin: the expression reads the array {node.name!r}, which the ravelin node tree cannot hold "
                "(its variables are evenly spaced axes); evaluate it with ravelin_grid.evaluate(..., arrays=...)"
            )
        elif isinstance(node, Unary):
            arg = lowered[id(node.arg)]
            result = build.neg(arg) if node.op == "neg" else build.function(node.op, arg)
        elif isinstance(node, Binary):
            result = build.bin(_BINARY[node.op], lowered[id(node.left)], lowered[id(node.right)])
        else:
            raise TypeError(f"not an expression node: {type(node).__name__}")
        lowered[id(node)] = result
    return lowered[id(expr)]


def to_ravelin(expr: object, grid: Grid, *, params: Mapping[str, object] | None = None) -> ASTnode:
    """The core's node tree of expr, already crinit-ed on grid's shape, so that view(), crgen() and creval()
    work on it. expr is anything evaluate accepts; each parameter becomes the number params gives it."""
    if not isinstance(grid, Grid):
        raise TypeError(f"grid must be a Grid, got {type(grid).__name__}")
    expression, values = expression_and_params(expr, grid, params)
    root = node_tree(expression, grid, values)
    root.crinit(list(grid.shape))
    return root
