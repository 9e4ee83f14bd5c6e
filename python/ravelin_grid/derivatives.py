"""Exact derivatives of expressions, built on the expression tree: rg.diff, rg.grad and rg.hessian.

A derivative is an ordinary expression, built node by node in post-order (no recursion, so trees of any
depth work) from the derivatives of the operands. It refers to the nodes of the expression itself where
the rule allows (d exp(u) = exp(u) * du reuses the node exp(u), d (a / b) = (da - (a / b) * db) / b the
quotient): equal subtrees share one record of the native plan, so each is computed once per point.

What the rules decide:
- The derivative of a part that does not use the variable is zero and drops out of sums and products
  without a trace: d/dx (log(y) + x) is 1.0, even where log(y) is NaN. Outside the domain of a function
  the derivative's formula is evaluated as it stands (d log(x) = 1 / x is finite for x < 0, where log is
  NaN): its value there means nothing.
- Every other simplification is exact in IEEE arithmetic, for every operand value: constants are folded
  where their operation is one IEEE operation (+ - * /), x * 1, x / 1 and x ** 1 are x, -(-x) is x,
  x - (-y) is x + y, -x + y is y - x, x + -0.0 and x - 0.0 are x, where(c, a, a) is a and, for a
  condition c, where(c, 1.0, 0.0) is c. x * 0.0 is not 0.0 (it is NaN for infinite x), nor is x + 0.0
  x (it is +0.0 for x = -0.0): neither is dropped.
- Functions of pieces differentiate by pieces: d where(c, a, b) is where(c, da, db), minimum(a, b) is
  where(a < b, a, b) as NumPy picks it (b where they are equal), maximum likewise with >. The functions
  constant on pieces (sign, floor, ceil, trunc, the comparisons and conditions) have derivative 0, at
  their jumps too, as where's derivative cannot mark the jumps of its condition; a % b and fmod(a, b)
  are a - k * b with k = floor(a / b) or trunc(a / b) constant on each piece (within an ulp of a jump,
  a / b may round to the next piece's k). d abs(u) is sign(u) * du:
  0.0 at u = 0, the mean of the two one-sided slopes, and NaN for NaN u.
- Where a derivative is infinite or does not exist its formula gives inf or NaN by itself:
  d sqrt(x) = 0.5 / sqrt(x) is inf at 0, d hypot(x, y) = x / hypot(x, y) is NaN at the origin.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable

from .expr import (
    COMPARISONS,
    LOGICAL_OPS,
    Array,
    Axis,
    Binary,
    Const,
    Expr,
    Param,
    Unary,
    Where,
    check_axis_name,
    cos,
    cosh,
    exp,
    floor,
    hypot,
    is_condition,
    log,
    postorder,
    sign,
    sin,
    sinh,
    sqrt,
    trunc,
)
from .inputs import expression_of

_ONE = Const(1.0)
_ZERO = Const(0.0)
_LN2 = math.log(2.0)
_LN10 = math.log(10.0)
_TWO_OVER_SQRT_PI = 2.0 / math.sqrt(math.pi)  # 1.1283791670955126, the double nearest 2 / sqrt(pi)
# Operations whose value is constant on pieces: derivative 0.
_STEPS = frozenset(("sign", "floor", "ceil", "trunc", "~") + COMPARISONS + LOGICAL_OPS)


# ---- building with the exact simplifications ------------------------------------------------------------


def _is_const(node: Expr, value: float) -> bool:
    """Whether node is the constant value, the sign of a zero included."""
    return isinstance(node, Const) and node == Const(value)


def _neg(a: Expr) -> Expr:
    if isinstance(a, Const):
        return Const(-a.value)
    if isinstance(a, Unary) and a.op == "neg":
        return a.arg
    return Unary("neg", a)


def _add(a: Expr, b: Expr) -> Expr:
    if isinstance(a, Const) and isinstance(b, Const):
        return Const(a.value + b.value)
    if _is_const(b, -0.0):
        return a
    if _is_const(a, -0.0):
        return b
    if isinstance(b, Unary) and b.op == "neg":
        return _sub(a, b.arg)
    if isinstance(a, Unary) and a.op == "neg":
        return _sub(b, a.arg)  # IEEE addition commutes
    return Binary("+", a, b)


def _sub(a: Expr, b: Expr) -> Expr:
    if isinstance(a, Const) and isinstance(b, Const):
        return Const(a.value - b.value)
    if _is_const(b, 0.0):
        return a
    if isinstance(b, Unary) and b.op == "neg":
        return _add(a, b.arg)
    return Binary("-", a, b)


def _mul(a: Expr, b: Expr) -> Expr:
    if isinstance(a, Const) and isinstance(b, Const):
        return Const(a.value * b.value)
    for factor, other in ((a, b), (b, a)):
        if _is_const(factor, 1.0):
            return other
        if _is_const(factor, -1.0):
            return _neg(other)
    # (-a) * b is -(a * b) exactly: rounding is symmetric. Negations gathered outside cancel in sums.
    if isinstance(a, Unary) and a.op == "neg":
        return _neg(_mul(a.arg, b))
    if isinstance(b, Unary) and b.op == "neg":
        return _neg(_mul(a, b.arg))
    return Binary("*", a, b)


def _div(a: Expr, b: Expr) -> Expr:
    if isinstance(a, Const) and isinstance(b, Const) and b.value != 0.0:
        return Const(a.value / b.value)
    if _is_const(b, 1.0):
        return a
    if _is_const(b, -1.0):
        return _neg(a)
    if isinstance(a, Unary) and a.op == "neg":
        return _neg(_div(a.arg, b))
    if isinstance(b, Unary) and b.op == "neg":
        return _neg(_div(a, b.arg))
    return Binary("/", a, b)


def _pow(a: Expr, b: float) -> Expr:
    if b == 0.0:
        return _ONE  # a ** 0 is 1 for every a, NaN included
    return a if b == 1.0 else Binary("**", a, Const(b))


def _where(condition: Expr, if_true: Expr, if_false: Expr) -> Expr:
    if if_true == if_false:
        return if_true
    if is_condition(condition) and _is_const(if_true, 1.0) and _is_const(if_false, 0.0):
        return condition
    return Where(condition, if_true, if_false)


def _sum(*terms: Expr | None) -> Expr | None:
    """The sum of the terms that are not zero (None), or None when all are."""
    present = [term for term in terms if term is not None]
    if not present:
        return None
    total = present[0]
    for term in present[1:]:
        total = _add(total, term)
    return total


def _or_zero(derivative: Expr | None) -> Expr:
    return _ZERO if derivative is None else derivative


# ---- the rules: each gives the derivative of a node from its operands' derivatives -------------------

# d f(u) from the node f(u), its operand u and du.
_UNARY: dict[str, Callable[[Expr, Expr, Expr], Expr]] = {
    "neg": lambda f, u, du: _neg(du),
    "sin": lambda f, u, du: _mul(cos(u), du),
    "cos": lambda f, u, du: _neg(_mul(sin(u), du)),
    "tan": lambda f, u, du: _mul(_add(_ONE, _pow(f, 2.0)), du),
    "exp": lambda f, u, du: _mul(f, du),
    "log": lambda f, u, du: _div(du, u),
    "log2": lambda f, u, du: _div(du, _mul(Const(_LN2), u)),
    "log10": lambda f, u, du: _div(du, _mul(Const(_LN10), u)),
    "sqrt": lambda f, u, du: _div(_mul(Const(0.5), du), f),
    "sinh": lambda f, u, du: _mul(cosh(u), du),
    "cosh": lambda f, u, du: _mul(sinh(u), du),
    # 1 / cosh(u)**2 rather than 1 - tanh(u)**2, which loses all its digits where tanh(u) rounds to +-1.
    "tanh": lambda f, u, du: _div(du, _pow(cosh(u), 2.0)),
    "abs": lambda f, u, du: _mul(sign(u), du),
    "expm1": lambda f, u, du: _mul(exp(u), du),
    "log1p": lambda f, u, du: _div(du, _add(_ONE, u)),
    "cbrt": lambda f, u, du: _div(du, _mul(Const(3.0), _pow(f, 2.0))),
    "erf": lambda f, u, du: _mul(_mul(Const(_TWO_OVER_SQRT_PI), exp(_neg(_pow(u, 2.0)))), du),
    "erfc": lambda f, u, du: _neg(_mul(_mul(Const(_TWO_OVER_SQRT_PI), exp(_neg(_pow(u, 2.0)))), du)),
    # (1 - u) * (1 + u) rather than 1 - u**2: exact cancellation near +-1, where the derivative is largest.
    "arcsin": lambda f, u, du: _div(du, sqrt(_mul(_sub(_ONE, u), _add(_ONE, u)))),
    "arccos": lambda f, u, du: _neg(_div(du, sqrt(_mul(_sub(_ONE, u), _add(_ONE, u))))),
    "arctan": lambda f, u, du: _div(du, _add(_ONE, _pow(u, 2.0))),
    # hypot(u, 1) and sqrt(u - 1) * sqrt(u + 1) do not overflow where u**2 would.
    "arcsinh": lambda f, u, du: _div(du, hypot(u, _ONE)),
    "arccosh": lambda f, u, du: _div(du, _mul(sqrt(_sub(u, _ONE)), sqrt(_add(u, _ONE)))),
    "arctanh": lambda f, u, du: _div(du, _mul(_sub(_ONE, u), _add(_ONE, u))),
    # The parts and the conjugate are linear; the phase is the imaginary part of log(u).
    "real": lambda f, u, du: Unary("real", du),
    "imag": lambda f, u, du: Unary("imag", du),
    "conj": lambda f, u, du: Unary("conj", du),
    "angle": lambda f, u, du: Unary("imag", _div(du, u)),
}


def _product(f: Binary, da: Expr | None, db: Expr | None) -> Expr | None:
    return _sum(None if da is None else _mul(da, f.right), None if db is None else _mul(f.left, db))


def _quotient(f: Binary, da: Expr | None, db: Expr | None) -> Expr | None:
    # (da - (a / b) * db) / b: the quotient itself, already computed, in place of a * db / b**2.
    b = f.right
    if db is None:
        return None if da is None else _div(da, b)
    change = _mul(f, db)
    return _div(_neg(change) if da is None else _sub(da, change), b)


def _power(f: Binary, da: Expr | None, db: Expr | None) -> Expr | None:
    a, b = f.left, f.right
    if db is None:
        if da is None:
            return None
        if isinstance(b, Const):
            if b.value == 0.0:
                return None  # a ** 0 is 1 for every a
            if b.value == 0.5:
                return _div(_mul(Const(0.5), da), f)  # the square root, as for sqrt
            # n * a ** (n - 1), its exponent folded as the evaluator would compute it.
            return _mul(_mul(b, _pow(a, b.value - 1.0)), da)
        return _mul(_mul(b, Binary("**", a, _sub(b, _ONE))), da)
    if da is None:
        return _mul(_mul(f, log(a)), db)
    # a ** b * (db * log(a) + b * da / a), the power itself reused.
    return _mul(f, _add(_mul(db, log(a)), _div(_mul(b, da), a)))


def _remainder(whole: Callable[[Expr], Expr]) -> Callable[[Binary, Expr | None, Expr | None], Expr | None]:
    """a % b and fmod(a, b) are a - k * b, k = whole(a / b) constant on each piece."""

    def rule(f: Binary, da: Expr | None, db: Expr | None) -> Expr | None:
        if db is None:
            return da
        change = _mul(whole(_div(f.left, f.right)), db)
        return _neg(change) if da is None else _sub(da, change)

    return rule


def _extremum(op: str) -> Callable[[Binary, Expr | None, Expr | None], Expr | None]:
    def rule(f: Binary, da: Expr | None, db: Expr | None) -> Expr | None:
        return _where(Binary(op, f.left, f.right), _or_zero(da), _or_zero(db))

    return rule


def _hypot(f: Binary, da: Expr | None, db: Expr | None) -> Expr | None:
    # a / h <= 1: no product of a large operand and a large derivative overflows on the way.
    return _sum(
        None if da is None else _mul(_div(f.left, f), da),
        None if db is None else _mul(_div(f.right, f), db),
    )


def _arctan2(f: Binary, da: Expr | None, db: Expr | None) -> Expr | None:
    # The angle of the point (b, a): (b * da - a * db) / (a**2 + b**2).
    a, b = f.left, f.right
    change = _sum(None if da is None else _mul(b, da), None if db is None else _neg(_mul(a, db)))
    return None if change is None else _div(change, _add(_pow(a, 2.0), _pow(b, 2.0)))


_BINARY: dict[str, Callable[[Binary, Expr | None, Expr | None], Expr | None]] = {
    "+": lambda f, da, db: _sum(da, db),
    "-": lambda f, da, db: _sum(da, None if db is None else _neg(db)),
    "*": _product,
    "/": _quotient,
    "**": _power,
    "%": _remainder(floor),
    "fmod": _remainder(trunc),
    "minimum": _extremum("<"),
    "maximum": _extremum(">"),
    "hypot": _hypot,
    "arctan2": _arctan2,
}


def _derivative(root: Expr, variable: Axis | Param) -> Expr:
    """The derivative of root along variable, one pass over its distinct nodes."""
    done: dict[int, Expr | None] = {}  # None: zero, the node does not depend on the variable
    for node in postorder(root):
        result: Expr | None = None
        if isinstance(node, (Axis, Param)):
            if type(node) is type(variable) and node.name == variable.name:
                result = _ONE
        elif isinstance(node, Array) and isinstance(variable, Axis):
            raise ValueError(
                f"the derivative of the array {node.name!r} along the axis {variable.name!r} is not known to the "
                "expression: differentiate its values (numpy.gradient) and give them as another array"
            )
        elif isinstance(node, Unary):
            du = done[id(node.arg)]
            if du is not None and node.op not in _STEPS:
                result = _UNARY[node.op](node, node.arg, du)
        elif isinstance(node, Binary):
            da, db = done[id(node.left)], done[id(node.right)]
            if (da is not None or db is not None) and node.op not in _STEPS:
                result = _BINARY[node.op](node, da, db)
        elif isinstance(node, Where):
            dt, df = done[id(node.if_true)], done[id(node.if_false)]
            if dt is not None or df is not None:
                result = _where(node.condition, _or_zero(dt), _or_zero(df))
        done[id(node)] = result
    return _or_zero(done[id(root)])


# ---- the functions of the package -----------------------------------------------------------------------


def _expression(f: object, params: Iterable[str] | None) -> Expr:
    if isinstance(params, str):
        raise TypeError("params must be an iterable of parameter names, not a single str")
    return expression_of(f, None, None if params is None else tuple(params))


def _variable(expression: Expr, axis: object, required: bool) -> Axis | Param | None:
    """The variable axis names (or is: an rg.Axis or rg.Param); None for one the expression does not use,
    which is refused when required."""
    kinds: tuple[type[Axis] | type[Param], ...]
    if isinstance(axis, (Axis, Param)):
        name, kinds = axis.name, (type(axis),)
    elif isinstance(axis, str):
        name, kinds = check_axis_name(axis), (Axis, Param)
    else:
        raise TypeError(
            "differentiate along an axis or parameter given by its name (a str) or as rg.Axis or rg.Param, "
            f"not {type(axis).__name__}"
        )
    params = expression.params
    found = [kind for kind, names in ((Axis, expression.axes), (Param, params)) if kind in kinds and name in names]
    if len(found) == 2:
        raise ValueError(
            f"{name!r} is both an axis and a parameter of the expression: give rg.Axis({name!r}) or "
            f"rg.Param({name!r}) to say which"
        )
    if found:
        return found[0](name)
    if not required:
        return None
    what = "axis or parameter" if len(kinds) == 2 else "axis" if kinds == (Axis,) else "parameter"
    axes = ", ".join(sorted(expression.axes)) or "none"
    parameters = ", ".join(sorted(params)) or "none"
    raise ValueError(
        f"the expression uses no {what} named {name!r} (its axes: {axes}; its parameters: {parameters}); "
        "differentiate along one of those (a text's parameters are those named by params=), or use "
        "rg.grad(f, axes=[...]), which gives 0.0 along a name the expression does not use"
    )


def _order(n: object) -> int:
    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"n, the order of the derivative, must be an int, not {type(n).__name__}: write n=2, say")
    if n < 0:
        raise ValueError(f"n, the order of the derivative, must be 0 or more, not {n}")
    return n


def diff(f: object, axis: str | Axis | Param, n: int = 1, *, params: Iterable[str] | None = None) -> Expr:
    """The n-th derivative of f along the axis or parameter named axis (or given as rg.Axis or rg.Param).

    f is an expression, a real number, a text (read as rg.parse reads it, the names in params being
    parameters) or a SymPy expression (converted as rg.from_sympy converts it). The result is an
    expression like any other: printed, read back, evaluated. n = 0 gives f itself. Raises ValueError for
    a name f does not use, TypeError for an n that is not an int and ValueError for a negative one.
    """
    order = _order(n)
    expression = _expression(f, params)
    variable = _variable(expression, axis, required=True)
    assert variable is not None
    for _ in range(order):
        expression = _derivative(expression, variable)
    return expression


def _axes(expression: Expr, axes: Iterable[str | Axis | Param] | None) -> list[tuple[str, Axis | Param | None]]:
    """(name, variable) of each axis asked for: those of the expression, sorted, by default."""
    if axes is None:
        return [(name, Axis(name)) for name in sorted(expression.axes)]
    if isinstance(axes, str):
        raise TypeError("axes must be an iterable of axis names, not a single str")
    chosen: list[tuple[str, Axis | Param | None]] = []
    for axis in axes:
        variable = _variable(expression, axis, required=False)
        name = axis.name if isinstance(axis, (Axis, Param)) else str(axis)
        if any(name == seen for seen, _ in chosen):
            raise ValueError(f"axes names {name!r} twice")
        chosen.append((name, variable))
    return chosen


def grad(
    f: object, axes: Iterable[str | Axis | Param] | None = None, *, params: Iterable[str] | None = None
) -> dict[str, Expr]:
    """The first derivatives of f by axis name: along the axes f uses, in sorted order, or along those
    of axes in its order (names, or rg.Axis and rg.Param objects; a parameter's name differentiates along
    it). Along a name f does not use the derivative is 0.0, so that axes may be all the axes of a grid
    (grad(f, g.names)). f and params are as for diff."""
    expression = _expression(f, params)
    return {
        name: _ZERO if variable is None else _derivative(expression, variable)
        for name, variable in _axes(expression, axes)
    }


def hessian(
    f: object, axes: Iterable[str | Axis | Param] | None = None, *, params: Iterable[str] | None = None
) -> dict[tuple[str, str], Expr]:
    """The second derivatives of f by pairs of axis names, every ordered pair of the axes of grad (f and
    axes as there): H[a, b] is d/db of d/da f for a before b in the order, and H[b, a] is the same object."""
    expression = _expression(f, params)
    chosen = _axes(expression, axes)
    result: dict[tuple[str, str], Expr] = {}
    for i, (first, along_first) in enumerate(chosen):
        once = _ZERO if along_first is None else _derivative(expression, along_first)
        for second, along_second in chosen[i:]:
            twice = _ZERO if along_second is None else _derivative(once, along_second)
            result[first, second] = result[second, first] = twice
    return result
