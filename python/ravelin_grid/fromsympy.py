"""SymPy expressions as expression objects.

SymPy is imported only when a SymPy object is converted. The tree is walked with an explicit stack, so
SymPy trees of any depth convert; a subexpression SymPy shares between several places is converted once.
"""

from __future__ import annotations

import functools
import math
import sys
from collections.abc import Callable, Iterable
from typing import Any

from . import expr as _expr
from ._optional import install_hint
from .errors import ExpressionError, UnknownName, parameter_hint
from .expr import Axis, Binary, ComplexConst, Const, Expr, Param, Unary, Where, sqrt, where
from .grid import Grid

_INSTALL_HINT = f"converting SymPy expressions needs SymPy: {install_hint(['sympy'])}"

# SymPy's function classes and the functions of the same meaning, by name (those of sympy.codegen.cfunctions
# marked so).
_UNARY = {
    "sin": "sin",
    "cos": "cos",
    "tan": "tan",
    "exp": "exp",
    "log": "log",
    "sinh": "sinh",
    "cosh": "cosh",
    "tanh": "tanh",
    "Abs": "abs",
    "sign": "sign",
    "floor": "floor",
    "ceiling": "ceil",
    "asin": "arcsin",
    "acos": "arccos",
    "atan": "arctan",
    "asinh": "arcsinh",
    "acosh": "arccosh",
    "atanh": "arctanh",
    "erf": "erf",
    "erfc": "erfc",
    "re": "real",
    "im": "imag",
    "conjugate": "conj",
    "arg": "angle",
    "cfunctions.log2": "log2",
    "cfunctions.log10": "log10",
    "cfunctions.Sqrt": "sqrt",
    "cfunctions.expm1": "expm1",
    "cfunctions.log1p": "log1p",
    "cfunctions.Cbrt": "cbrt",
}
_BINARY = {
    "Mod": "%",
    "atan2": "arctan2",
    "cfunctions.hypot": "hypot",
    "StrictLessThan": "<",
    "LessThan": "<=",
    "StrictGreaterThan": ">",
    "GreaterThan": ">=",
    "Equality": "==",
    "Unequality": "!=",
}
# Folded from the left over any number of arguments.
_FOLDED = {"Min": "minimum", "Max": "maximum", "And": "&", "Or": "|"}

_SUPPORTED = (
    "Add, Mul, Pow (sqrt included), Integer, Rational, Float, pi, E and other named constants, oo, nan, I, "
    "symbols named like the axes, the functions "
    + ", ".join(name.removeprefix("cfunctions.") for name in _UNARY if name != "cfunctions.Sqrt")
    + ", Min, Max, Mod, atan2, hypot, Heaviside, Piecewise, the relations (<, <=, >, >=, Eq, Ne), And, Or and Not"
)


def from_sympy(expr: Any, grid: Grid | None = None, params: Iterable[str] | None = None) -> Expr:
    """The expression object of the SymPy expression ``expr``.

    Symbols named like ``params`` are parameters (rg.Param); the others must be named like the axes of
    ``grid``, and without a grid every other symbol is an axis. Raises
    ExpressionError for a SymPy construct without a counterpart (naming its class), TypeError for an object
    that is not a SymPy expression, and ImportError when SymPy is not installed.
    """
    try:
        import sympy  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise ImportError(_INSTALL_HINT) from None
    if not isinstance(expr, sympy.Basic):
        raise TypeError(f"from_sympy needs a SymPy expression, not {type(expr).__name__}")
    if grid is not None and not isinstance(grid, Grid):
        raise TypeError(f"from_sympy needs a Grid or None for grid, not {type(grid).__name__}")
    if isinstance(params, str):
        raise TypeError("params must be an iterable of parameter names, not a single str")
    names = () if params is None else tuple(params)
    return _Converter(sympy, None if grid is None else grid.names, names).convert(expr)


def is_sympy_object(obj: object) -> bool:
    """Whether ``obj`` is a SymPy expression; never imports SymPy (an object of it means it is imported)."""
    sympy = sys.modules.get("sympy")
    return sympy is not None and isinstance(obj, sympy.Basic)


def _binary(op: str) -> Callable[[Expr, Expr], Expr]:
    return lambda a, b: Binary(op, a, b)


def _folded(combine: Callable[[Expr, Expr], Expr]) -> Callable[..., Expr]:
    def fold(*parts: Expr) -> Expr:
        result = parts[0]
        for part in parts[1:]:
            result = combine(result, part)
        return result

    return fold


def _heaviside(x: Expr, at_zero: Expr) -> Expr:
    """numpy.heaviside(x, at_zero): 0 below zero, at_zero at either zero, 1 above, NaN for NaN."""
    return where(x > 0.0, 1.0, where(x < 0.0, 0.0, where(_expr.equal(x, 0.0), at_zero, x)))


@functools.cache
def _functions() -> dict[type, tuple[Callable[..., Expr], int | None]]:
    """The SymPy function classes with a counterpart: their counterparts and numbers of arguments (None:
    any number from one)."""
    import sympy  # type: ignore[import-untyped, unused-ignore]
    from sympy.codegen import cfunctions  # type: ignore[import-untyped, unused-ignore]

    def sympy_class(name: str) -> type:
        owner, _, attribute = name.rpartition(".")
        found: type = getattr(cfunctions if owner == "cfunctions" else sympy, attribute)
        return found

    functions: dict[type, tuple[Callable[..., Expr], int | None]] = {}
    for name, function in _UNARY.items():
        functions[sympy_class(name)] = (getattr(_expr, function), 1)
    for name, op in _BINARY.items():
        functions[sympy_class(name)] = (getattr(_expr, op) if op.isidentifier() else _binary(op), 2)
    for name, op in _FOLDED.items():
        functions[sympy_class(name)] = (_folded(getattr(_expr, op) if op.isidentifier() else _binary(op)), None)
    functions[sympy.Not] = (lambda a: Unary("~", a), 1)
    functions[sympy.Heaviside] = (_heaviside, 2)
    return functions


class _Converter:
    def __init__(self, sympy: Any, axes: Iterable[str] | None, params: tuple[str, ...] = ()) -> None:
        self.sympy = sympy
        self.axes = None if axes is None else tuple(axes)
        self.params = params
        self.functions = _functions()
        # Conversions by id of the SymPy node; the node is kept beside its conversion so that its id
        # cannot be reused by a new object while the conversion runs.
        self.done: dict[int, tuple[Any, Expr]] = {}

    def convert(self, root: Any) -> Expr:
        stack: list[tuple[Any, list[Any] | None]] = [(root, None)]
        while stack:
            node, parts = stack.pop()
            if id(node) in self.done:
                continue
            if parts is None:
                leaf = self.leaf(node)
                if leaf is not None:
                    self.done[id(node)] = (node, leaf)
                    continue
                parts = self.parts(node)
                stack.append((node, parts))
                stack.extend((part, None) for part in reversed(parts) if id(part) not in self.done)
            else:
                self.done[id(node)] = (node, self.combine(node, [self.converted(part) for part in parts]))
        return self.converted(root)

    def leaf(self, node: Any) -> Expr | None:
        """The conversion of an atom (number, constant, symbol), None for a compound node."""
        sp = self.sympy
        if isinstance(node, sp.Symbol):
            if node.name in self.params:
                return Param(node.name)
            if self.axes is not None and node.name not in self.axes:
                axes = ", ".join(self.axes)
                have = f"the axes are {axes}" if axes else "the grid has no axes"
                raise UnknownName(
                    node.name,
                    f"SymPy symbol {node.name!r} is not an axis of the grid",
                    hint=f"{have}; {parameter_hint(node.name)}",
                )
            try:
                return Axis(node.name)
            except (TypeError, ValueError) as error:
                raise ExpressionError(f"SymPy symbol {node.name!r} cannot name an axis", hint=str(error)) from None
        if isinstance(node, sp.Rational):
            return Const(_ratio(int(node.p), int(node.q)))
        if isinstance(node, sp.Float):
            return Const(float(node))
        if isinstance(node, sp.NumberSymbol):
            # pi, E and the other named constants (GoldenRatio, EulerGamma, ...).
            return Const(float(node))
        if node is sp.oo:
            return Const(math.inf)
        if node is sp.S.NegativeInfinity:
            return Const(-math.inf)
        if node is sp.nan:
            return Const(math.nan)
        if node is sp.I:
            return ComplexConst(1j)
        if isinstance(node, (sp.Add, sp.Mul, sp.Pow, sp.Piecewise)) or type(node) in self.functions:
            return None
        raise ExpressionError(
            f"SymPy class {type(node).__name__} has no counterpart in expressions", hint=f"supported: {_SUPPORTED}"
        )

    def parts(self, node: Any) -> list[Any]:
        """The SymPy nodes whose conversions ``combine`` builds ``node`` from.

        Only existing nodes are returned: building new SymPy expressions from deep subtrees would make
        SymPy itself recurse through them.
        """
        sp = self.sympy
        if isinstance(node, sp.Mul):
            # A factor with a negative rational exponent goes below the fraction bar, with its base and
            # exponent converted separately; the coefficient is read directly.
            parts: list[Any] = []
            for factor in _factors(sp, node):
                parts.extend((factor.base, factor.exp) if _in_denominator(sp, factor) else (factor,))
            return parts
        if isinstance(node, (sp.Add, sp.Pow)):
            return list(node.args)
        if isinstance(node, sp.Piecewise):
            # Each piece's value and condition; a condition SymPy decided (True, False) is read directly.
            parts = []
            for piece in node.args:
                parts.append(piece.expr)
                if not _decided(sp, piece.cond):
                    parts.append(piece.cond)
            return parts
        arity = self.functions[type(node)][1]
        if arity is not None and len(node.args) != arity:
            name = type(node).__name__
            words = "one argument" if arity == 1 else f"{arity} arguments"
            raise ExpressionError(
                f"SymPy {name} with {len(node.args)} arguments", hint=f"{name}() takes exactly {words} here"
            )
        return list(node.args)

    def converted(self, node: Any) -> Expr:
        return self.done[id(node)][1]

    def combine(self, node: Any, parts: list[Expr]) -> Expr:
        sp = self.sympy
        if isinstance(node, sp.Add):
            # A term with a minus sign (x - 2*y is x + (-2)*y in SymPy) is subtracted; the sum starts
            # with the first term without one, so -x + y is y - x.
            terms = list(zip(node.args, parts))
            first = next((index for index, (term, _) in enumerate(terms) if not _has_minus(sp, term)), 0)
            total = terms[first][1]
            for term, part in terms[:first] + terms[first + 1 :]:
                if isinstance(term, sp.Number) and _has_minus(sp, term):
                    total = total - (-part)
                elif _has_minus(sp, term):
                    total = total - self.product(term, [self.converted(p) for p in self.parts(term)], flip=True)
                else:
                    total = total + part
            return total
        if isinstance(node, sp.Mul):
            return self.product(node, parts)
        if isinstance(node, sp.Pow):
            if _in_denominator(sp, node):
                return Const(1.0) / _power(parts[0], -parts[1])
            return _power(parts[0], parts[1])
        if isinstance(node, sp.Piecewise):
            return self.piecewise(node, parts)
        try:
            return self.functions[type(node)][0](*parts)
        except TypeError as error:
            # &, | and ~ of something that is not a condition (a symbol, a number).
            raise ExpressionError(f"SymPy {type(node).__name__} of a number", hint=str(error)) from None

    def piecewise(self, node: Any, parts: list[Expr]) -> Expr:
        """where(c1, e1, where(c2, e2, ...)); NaN where no condition holds, as SymPy's lambdify gives it."""
        sp = self.sympy
        converted = iter(parts)
        pieces: list[tuple[Expr | None, Expr]] = []
        for piece in node.args:
            value = next(converted)
            if piece.cond == sp.true:
                pieces.append((None, value))
                break
            if piece.cond != sp.false:
                pieces.append((next(converted), value))
        result: Expr = Const(math.nan)
        for condition, value in reversed(pieces):
            result = value if condition is None else Where(condition, value, result)
        return result

    def product(self, node: Any, parts: list[Expr], flip: bool = False) -> Expr:
        """The product ``node`` from the conversions of its parts; negated when ``flip`` is set."""
        sp = self.sympy
        above: list[Expr] = []
        below: list[Expr] = []
        negate = False
        coefficient = node.args[0]
        if isinstance(coefficient, sp.Rational):
            p = -int(coefficient.p) if flip else int(coefficient.p)
            q = int(coefficient.q)
            # -x is -(x), but -2*x is the constant -2 times x.
            if p == -1:
                negate = True
            elif p != 1:
                above.append(Const(_ratio(p, 1)))
            if q != 1:
                below.append(Const(_ratio(q, 1)))
        elif isinstance(coefficient, sp.Number):
            value = float(coefficient)
            above.append(Const(-value if flip else value))
        else:
            negate = flip
        converted = iter(parts)
        for factor in _factors(sp, node):
            if _in_denominator(sp, factor):
                base = next(converted)
                below.append(_power(base, -next(converted)))
            else:
                above.append(next(converted))
        result = _chain(above) if above else Const(1.0)
        if below:
            result = result / _chain(below)
        return -result if negate else result


def _decided(sp: Any, condition: Any) -> bool:
    return condition is sp.true or condition is sp.false


def _has_minus(sp: Any, term: Any) -> bool:
    """Whether a term of a sum is a negative number or a product with a negative leading number."""
    if isinstance(term, sp.Mul):
        term = term.args[0]
    return isinstance(term, sp.Number) and bool(term.is_extended_negative)


def _factors(sp: Any, node: Any) -> tuple[Any, ...]:
    """The factors of a product after its leading number, which SymPy puts first."""
    factors: tuple[Any, ...] = node.args
    return factors[1:] if isinstance(factors[0], sp.Number) else factors


def _in_denominator(sp: Any, node: Any) -> bool:
    return isinstance(node, sp.Pow) and isinstance(node.exp, sp.Rational) and bool(node.exp.is_negative)


def _power(base: Expr, exponent: Expr) -> Expr:
    if exponent == Const(1.0):
        return base
    if exponent == Const(0.5):
        return sqrt(base)
    return base**exponent


def _chain(factors: list[Expr]) -> Expr:
    product = factors[0]
    for factor in factors[1:]:
        product = product * factor
    return product


def _ratio(p: int, q: int) -> float:
    """p / q as the nearest float, however large p and q; a ratio beyond the float range is an infinity."""
    try:
        return p / q
    except OverflowError:
        return math.inf if (p < 0) == (q < 0) else -math.inf
