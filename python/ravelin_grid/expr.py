"""Expression objects: constants, axes, unary and binary operations, built with Python operators, the
functions of this module or NumPy ufuncs.

Expressions are immutable and compare and hash by structure. Every node computes its hash, its set of axes
and its expanded size once at construction, so hashing is O(1) whatever the depth; printing, comparison,
pickling and the traversal below walk the tree with explicit stacks, never by recursion, so trees of any
depth work.
"""

from __future__ import annotations

import keyword
import math
import numbers
import struct
from collections.abc import Callable, Iterable
from typing import Any, NoReturn, TypeAlias

import numpy as np

FUNCTIONS = (
    "sin",
    "cos",
    "tan",
    "exp",
    "log",
    "sqrt",
    "sinh",
    "cosh",
    "tanh",
    "log2",
    "log10",
    "abs",
    "sign",
    "floor",
    "ceil",
    "trunc",
    "expm1",
    "log1p",
    "cbrt",
    "erf",
    "erfc",
    "arcsin",
    "arccos",
    "arctan",
    "arcsinh",
    "arccosh",
    "arctanh",
)
"""The functions of one argument, by the names they print with."""
COMPLEX_FUNCTIONS = ("real", "imag", "conj", "angle")
"""The functions of one argument that take complex values apart: real and imaginary part, complex
conjugate and phase angle (on a real operand: the operand, 0.0, the operand and arctan2(0.0, x))."""
BINARY_FUNCTIONS = ("minimum", "maximum", "fmod", "hypot", "arctan2")
"""The functions of two arguments: Binary nodes printed as calls."""
# Functions of three arguments: where is a node of its own, clip is minimum(maximum(a, lo), hi).
TERNARY_FUNCTIONS = ("where", "clip")
ALIASES = {
    "asin": "arcsin",
    "acos": "arccos",
    "atan": "arctan",
    "atan2": "arctan2",
    "asinh": "arcsinh",
    "acosh": "arccosh",
    "atanh": "arctanh",
}
"""Other names the text grammar reads for functions, and the function each names."""
COMPARISONS = ("<", "<=", ">", ">=", "==", "!=")
LOGICAL_OPS = ("&", "|")
UNARY_OPS = ("neg", "~") + FUNCTIONS + COMPLEX_FUNCTIONS
BINARY_OPS = ("+", "-", "*", "/", "**", "%") + COMPARISONS + LOGICAL_OPS + BINARY_FUNCTIONS
CONSTANT_NAMES = ("pi", "e", "inf", "nan")
RESERVED_NAMES = frozenset(
    CONSTANT_NAMES + FUNCTIONS + COMPLEX_FUNCTIONS + BINARY_FUNCTIONS + TERNARY_FUNCTIONS + tuple(ALIASES)
)

# An expression with more nodes than this, counting a shared subexpression once per use, is not printed:
# its text would take minutes to build (and a tree that shares subtrees can expand exponentially).
MAX_PRINTED_NODES = 1_000_000

Number: TypeAlias = "int | float | np.integer[Any] | np.floating[Any]"
Operand: TypeAlias = "Expr | int | float | complex | np.integer[Any] | np.floating[Any] | np.complexfloating[Any, Any]"


def is_real_number(value: object) -> bool:
    """True for the numbers an expression accepts as constants: Python and NumPy ints and floats, other
    real numbers (fractions) and 0-d NumPy arrays of a real dtype; never bool or complex."""
    if isinstance(value, (bool, np.bool_)):
        return False
    if isinstance(value, (int, float, np.integer, np.floating, numbers.Real)):
        return True
    return isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "iuf"


def named_dtype(dtype: object) -> np.dtype[Any] | None:
    """The NumPy dtype that `dtype` names (a str, a type or a dtype) for an expression's values, or None
    when it names none."""
    if isinstance(dtype, (str, type, np.dtype)):
        try:
            return np.dtype(dtype)
        except TypeError:
            pass
    return None


def is_complex_number(value: object) -> bool:
    """True for Python and NumPy complex numbers and 0-d NumPy arrays of a complex dtype."""
    if isinstance(value, (complex, np.complexfloating)):
        return True
    return isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind == "c"


def to_float(value: object) -> float:
    """The float of a real number (see is_real_number); TypeError for anything else, OverflowError for an
    integer too large for a float."""
    if not is_real_number(value):
        raise TypeError(f"expected a real number, got {type(value).__name__}")
    try:
        return float(value)  # type: ignore[arg-type]
    except OverflowError:
        bits = int(value).bit_length()  # type: ignore[call-overload]
        raise OverflowError(f"an integer of {bits} bits is too large to be a float constant") from None


# Names found valid, so that a call on a small grid does not check its axes' names again (a plain str's
# validity cannot change); at most this many are kept.
_AXIS_NAMES_KEPT = 1024
_AXIS_NAMES_SEEN: set[str] = set()


def check_axis_name(name: object) -> str:
    """The name itself when it can name an axis: an ASCII Python identifier (as the text grammar reads
    names) that is not a keyword and not one of the constants or functions of the text grammar."""
    if type(name) is str and name in _AXIS_NAMES_SEEN:
        return name
    if not isinstance(name, str):
        raise TypeError(f"an axis name must be a str, got {type(name).__name__}")
    if not name.isascii() or not name.isidentifier() or keyword.iskeyword(name):
        raise ValueError(f"axis name {name!r} is not an ASCII Python identifier (or is a keyword)")
    if name in RESERVED_NAMES:
        raise ValueError(f"axis name {name!r} is reserved: it names a constant or a function")
    if type(name) is str and len(_AXIS_NAMES_SEEN) < _AXIS_NAMES_KEPT:
        _AXIS_NAMES_SEEN.add(name)
    return name


def check_axis_names(names: Iterable[object]) -> tuple[str, ...]:
    """The names as a tuple, each one check_axis_name accepts."""
    given = tuple(names)
    if all(type(name) is str for name in given) and _AXIS_NAMES_SEEN.issuperset(given):
        return given  # type: ignore[return-value]
    return tuple(check_axis_name(name) for name in given)


def check_param_name(name: object, what: str = "parameter") -> str:
    """The name itself when it can name a parameter (or an array, `what`): the same names as axes."""
    if not isinstance(name, str):
        raise TypeError(f"{'an' if what[0] in 'aeiou' else 'a'} {what} name must be a str, got {type(name).__name__}")
    if not name.isascii() or not name.isidentifier() or keyword.iskeyword(name):
        raise ValueError(f"{what} name {name!r} is not an ASCII Python identifier (or is a keyword)")
    if name in RESERVED_NAMES:
        raise ValueError(f"{what} name {name!r} is reserved: it names a constant or a function")
    return name


def _float_bits(value: float) -> int:
    return int.from_bytes(struct.pack("<d", value), "little")


def _refuse(operation: str, instead: str | None = None) -> NoReturn:
    hint = f"; write {instead}" if instead else ""
    raise TypeError(f"{operation} is not supported on expressions: the grid evaluator cannot express it{hint}")


def is_condition(expr: Expr) -> bool:
    """Whether expr is a condition: a comparison, or conditions combined with &, | and ~. Its values are
    1.0 where it holds and 0.0 elsewhere."""
    if isinstance(expr, Binary):
        return expr.op in COMPARISONS or expr.op in LOGICAL_OPS
    return isinstance(expr, Unary) and expr.op == "~"


def _check_condition(operand: Expr, op: str) -> None:
    if not is_condition(operand):
        raise TypeError(
            f"{op} combines conditions (comparisons, &, |, ~), not numbers; compare first, as in (x > 0) {op} (y > 0)"
            if op != "~"
            else "~ negates a condition (a comparison, &, |, ~), not a number; compare first, as in ~(x > 0)"
        )


class Expr:
    """Base of all expression nodes. Not instantiated directly."""

    __slots__ = ("_hash", "_axes", "_size", "_complex")
    _hash: int
    _axes: frozenset[str]
    _size: int
    # Whether the tree holds a complex constant or a complex function (real, imag, conj, angle).
    _complex: bool

    def __init__(self) -> None:
        raise TypeError("Expr is abstract: build expressions from Const, Axis, operators and functions")

    def _init(self, key: object, axes: frozenset[str], size: int, has_complex: bool = False) -> None:
        object.__setattr__(self, "_hash", hash(key))
        object.__setattr__(self, "_axes", axes)
        object.__setattr__(self, "_size", size)
        object.__setattr__(self, "_complex", has_complex)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    @property
    def axes(self) -> frozenset[str]:
        """The names of the axes the expression uses."""
        return self._axes

    @property
    def params(self) -> frozenset[str]:
        """The names of the parameters the expression uses (found by a walk of the whole tree)."""
        return frozenset(node.name for node in postorder(self) if isinstance(node, Param))

    def children(self) -> tuple[Expr, ...]:
        """The operands, left to right (none for a constant or an axis)."""
        return ()

    # ---- structure -------------------------------------------------------------------------------------

    def __hash__(self) -> int:
        return self._hash

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Expr):
            return False
        return _structurally_equal(self, other)

    def __ne__(self, other: object) -> bool:
        return not self.__eq__(other)

    def __copy__(self) -> Expr:
        return self

    def __deepcopy__(self, memo: dict[int, object]) -> Expr:
        return self

    def __reduce__(self) -> tuple[Callable[[tuple[tuple[Any, ...], ...]], Expr], tuple[Any, ...]]:
        return (_from_records, (_to_records(self),))

    def __str__(self) -> str:
        return _format(self)

    def __repr__(self) -> str:
        if self._size > MAX_PRINTED_NODES:
            return f"<{type(self).__name__} expression of {self._size} nodes, too large to print>"
        return _format(self)

    def _repr_latex_(self) -> str | None:
        """The expression typeset, as a notebook shows it; None for one too large to read typeset, which
        then shows as its text."""
        from .display import latex

        return latex(self)

    # ---- arithmetic ------------------------------------------------------------------------------------

    def __add__(self, other: Operand) -> Expr:
        right = _operand(other)
        return NotImplemented if right is None else Binary("+", self, right)

    def __radd__(self, other: Operand) -> Expr:
        left = _operand(other)
        return NotImplemented if left is None else Binary("+", left, self)

    def __sub__(self, other: Operand) -> Expr:
        right = _operand(other)
        return NotImplemented if right is None else Binary("-", self, right)

    def __rsub__(self, other: Operand) -> Expr:
        left = _operand(other)
        return NotImplemented if left is None else Binary("-", left, self)

    def __mul__(self, other: Operand) -> Expr:
        right = _operand(other)
        return NotImplemented if right is None else Binary("*", self, right)

    def __rmul__(self, other: Operand) -> Expr:
        left = _operand(other)
        return NotImplemented if left is None else Binary("*", left, self)

    def __truediv__(self, other: Operand) -> Expr:
        right = _operand(other)
        return NotImplemented if right is None else Binary("/", self, right)

    def __rtruediv__(self, other: Operand) -> Expr:
        left = _operand(other)
        return NotImplemented if left is None else Binary("/", left, self)

    def __pow__(self, other: Operand, modulo: None = None) -> Expr:
        if modulo is not None:
            _refuse("pow() with a modulus")
        right = _operand(other)
        return NotImplemented if right is None else Binary("**", self, right)

    def __rpow__(self, other: Operand, modulo: None = None) -> Expr:
        if modulo is not None:
            _refuse("pow() with a modulus")
        left = _operand(other)
        return NotImplemented if left is None else Binary("**", left, self)

    def __mod__(self, other: Operand) -> Expr:
        right = _operand(other)
        return NotImplemented if right is None else Binary("%", self, right)

    def __rmod__(self, other: Operand) -> Expr:
        left = _operand(other)
        return NotImplemented if left is None else Binary("%", left, self)

    def __neg__(self) -> Expr:
        return Unary("neg", self)

    def __pos__(self) -> Expr:
        return self

    def __abs__(self) -> Expr:
        return Unary("abs", self)

    # ---- conditions: < <= > >= build them (== and != compare structure; see equal), & | ~ combine them --

    def __lt__(self, other: Operand) -> Expr:
        right = _operand(other)
        return NotImplemented if right is None else Binary("<", self, right)

    def __le__(self, other: Operand) -> Expr:
        right = _operand(other)
        return NotImplemented if right is None else Binary("<=", self, right)

    def __gt__(self, other: Operand) -> Expr:
        right = _operand(other)
        return NotImplemented if right is None else Binary(">", self, right)

    def __ge__(self, other: Operand) -> Expr:
        right = _operand(other)
        return NotImplemented if right is None else Binary(">=", self, right)

    def __and__(self, other: Operand) -> Expr:
        right = _operand(other)
        return NotImplemented if right is None else Binary("&", self, right)

    def __rand__(self, other: Operand) -> Expr:
        left = _operand(other)
        return NotImplemented if left is None else Binary("&", left, self)

    def __or__(self, other: Operand) -> Expr:
        right = _operand(other)
        return NotImplemented if right is None else Binary("|", self, right)

    def __ror__(self, other: Operand) -> Expr:
        left = _operand(other)
        return NotImplemented if left is None else Binary("|", left, self)

    def __invert__(self) -> Expr:
        return Unary("~", self)

    # ---- what the evaluator cannot express -------------------------------------------------------------

    def __round__(self, ndigits: int | None = None) -> NoReturn:
        _refuse("round()")

    def __floor__(self) -> NoReturn:
        _refuse("math.floor()", "ravelin_grid.floor(x)")

    def __ceil__(self) -> NoReturn:
        _refuse("math.ceil()", "ravelin_grid.ceil(x)")

    def __trunc__(self) -> NoReturn:
        _refuse("math.trunc()", "ravelin_grid.trunc(x)")

    def __floordiv__(self, other: object) -> NoReturn:
        _refuse("floor division (//)", "ravelin_grid.floor(a / b)")

    def __rfloordiv__(self, other: object) -> NoReturn:
        _refuse("floor division (//)", "ravelin_grid.floor(a / b)")

    def __divmod__(self, other: object) -> NoReturn:
        _refuse("divmod()")

    def __rdivmod__(self, other: object) -> NoReturn:
        _refuse("divmod()")

    def __xor__(self, other: object) -> NoReturn:
        raise TypeError("^ is exclusive or in Python and not supported on expressions; write ** for a power")

    def __rxor__(self, other: object) -> NoReturn:
        raise TypeError("^ is exclusive or in Python and not supported on expressions; write ** for a power")

    def __bool__(self) -> NoReturn:
        raise TypeError(
            "the truth value of an expression is undefined (it has a value at every grid point); "
            "== and != compare expressions by structure, and conditions are combined with & | ~ "
            "(not and, or, not, nor chained comparisons such as a < x < b)"
        )

    def __float__(self) -> NoReturn:
        raise TypeError("an expression has no single value: evaluate it on a grid (ravelin_grid.evaluate)")

    def __int__(self) -> NoReturn:
        raise TypeError("an expression has no single value: evaluate it on a grid (ravelin_grid.evaluate)")

    def __complex__(self) -> NoReturn:
        raise TypeError("an expression has no single value: evaluate it on a grid (ravelin_grid.evaluate)")

    # ---- NumPy -----------------------------------------------------------------------------------------

    def __array_function__(self, func: Any, types: Any, args: Any, kwargs: Any) -> Any:
        build = _ARRAY_FUNCTIONS.get(func)
        if build is None:
            _refuse(f"numpy.{func.__name__}")
        return build(*args, **kwargs)

    def __array_ufunc__(self, ufunc: np.ufunc, method: str, *inputs: Any, **kwargs: Any) -> Any:
        name = f"numpy.{ufunc.__name__}"
        if method != "__call__":
            raise TypeError(f"{name}.{method} is not supported on expressions")
        if kwargs:
            raise TypeError(f"{name} on expressions takes no keyword arguments (got {', '.join(kwargs)})")
        for value in inputs:
            if isinstance(value, np.ndarray) and value.ndim > 0:
                raise TypeError(
                    f"{name} mixes an expression with a NumPy array of shape {value.shape}: evaluate the "
                    "expression on a grid first (ravelin_grid.evaluate), then combine the arrays"
                )
        if ufunc in (np.equal, np.not_equal):
            left, right = inputs
            same = isinstance(left, Expr) and isinstance(right, Expr) and left == right
            return same if ufunc is np.equal else not same
        build = _UFUNCS.get(ufunc)
        if build is None:
            raise TypeError(f"{name} is not supported on expressions: the grid evaluator cannot express it")
        operands = []
        for value in inputs:
            operand = _operand(value)
            if operand is None:
                raise TypeError(f"{name}: unsupported operand of type {type(value).__name__}")
            operands.append(operand)
        return build(*operands)


def _operand(value: object) -> Expr | None:
    """An operand of an operator as an expression, or None when the operator should not handle it."""
    if isinstance(value, Expr):
        return value
    if is_real_number(value):
        return Const(to_float(value))
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("a bool is not a number in an expression; write 0.0 or 1.0")
    if is_complex_number(value):
        return ComplexConst(complex(value))  # type: ignore[call-overload]
    if isinstance(value, np.ndarray):
        raise TypeError(
            f"an expression cannot be combined with a NumPy array of shape {value.shape}: evaluate the "
            "expression on a grid first (ravelin_grid.evaluate), then combine the arrays"
        )
    return None


class Const(Expr):
    """A real constant. NaN is kept as the one canonical NaN, so that all NaN constants compare equal."""

    __slots__ = ("value",)
    value: float

    def __init__(self, value: Number) -> None:
        number = to_float(value)
        if math.isnan(number):
            number = math.nan
        object.__setattr__(self, "value", number)
        self._init(("Const", _float_bits(number)), frozenset(), 1)

    def __neg__(self) -> Expr:
        return Const(-self.value)


class ComplexConst(Expr):
    """A complex constant, built from Python's and NumPy's complex numbers (x + 2j), 1j in a text and
    complex parameters' values. A NaN part is the canonical NaN, as a real constant's."""

    __slots__ = ("value",)
    value: complex

    def __init__(self, value: complex) -> None:
        if not is_complex_number(value) and not is_real_number(value):
            raise TypeError(f"expected a complex number, got {type(value).__name__}")
        number = complex(value)
        real, imag = (math.nan if math.isnan(part) else part for part in (number.real, number.imag))
        object.__setattr__(self, "value", complex(real, imag))
        self._init(("ComplexConst", _float_bits(real), _float_bits(imag)), frozenset(), 1, True)

    def __neg__(self) -> Expr:
        return ComplexConst(-self.value)


class Axis(Expr):
    """A grid axis by name; its values come from the grid an expression is evaluated on."""

    __slots__ = ("name",)
    name: str

    def __init__(self, name: str) -> None:
        object.__setattr__(self, "name", check_axis_name(name))
        self._init(("Axis", name), frozenset((name,)), 1)


class Param(Expr):
    """A named scalar parameter: a constant whose value is given when the expression is evaluated
    (params={"a": 2.0}), so that one expression serves many values."""

    __slots__ = ("name",)
    name: str

    def __init__(self, name: str) -> None:
        object.__setattr__(self, "name", check_param_name(name))
        self._init(("Param", name), frozenset(), 1)


class Array(Expr):
    """A named array operand: its values come from the array given when the expression is evaluated
    (arrays={"a": A}), whose shape broadcasts against the grid's as NumPy broadcasts it."""

    __slots__ = ("name",)
    name: str

    def __init__(self, name: str) -> None:
        object.__setattr__(self, "name", check_param_name(name, "array"))
        self._init(("Array", name), frozenset(), 1)


class Unary(Expr):
    """`op` applied to `arg`: "neg" (negation), "~" (the negation of a condition) or one of FUNCTIONS.
    Negating a constant is the constant of opposite sign (write -Const(v) or Const(-v)), so
    Unary("neg", Const(...)) is refused."""

    __slots__ = ("op", "arg")
    op: str
    arg: Expr

    def __init__(self, op: str, arg: Expr) -> None:
        if op not in UNARY_OPS:
            raise ValueError(f"unknown unary operation {op!r}; expected one of {', '.join(UNARY_OPS)}")
        if not isinstance(arg, Expr):
            raise TypeError(f"the operand of {op} must be an Expr, got {type(arg).__name__}")
        if op == "neg" and isinstance(arg, Const):
            raise ValueError("negate a constant by its value: Const(-v), or -Const(v)")
        if op == "~":
            _check_condition(arg, op)
        object.__setattr__(self, "op", op)
        object.__setattr__(self, "arg", arg)
        self._init(("Unary", op, arg._hash), arg._axes, 1 + arg._size, arg._complex or op in COMPLEX_FUNCTIONS)

    def children(self) -> tuple[Expr, ...]:
        return (self.arg,)


class Binary(Expr):
    """`left op right` with op one of "+", "-", "*", "/", "**", "%" (NumPy's remainder), a comparison
    (< <= > >= == !=, 1.0 where it holds, else 0.0), "&" or "|" (of conditions), or `op(left, right)`
    with op one of BINARY_FUNCTIONS."""

    __slots__ = ("op", "left", "right")
    op: str
    left: Expr
    right: Expr

    def __init__(self, op: str, left: Expr, right: Expr) -> None:
        if op not in BINARY_OPS:
            raise ValueError(f"unknown binary operation {op!r}; expected one of {', '.join(BINARY_OPS)}")
        if not isinstance(left, Expr) or not isinstance(right, Expr):
            bad = right if isinstance(left, Expr) else left
            raise TypeError(f"the operands of {op} must be Expr objects, got {type(bad).__name__}")
        if op in LOGICAL_OPS:
            _check_condition(left, op)
            _check_condition(right, op)
        object.__setattr__(self, "op", op)
        object.__setattr__(self, "left", left)
        object.__setattr__(self, "right", right)
        if right._axes <= left._axes:
            axes = left._axes
        elif left._axes <= right._axes:
            axes = right._axes
        else:
            axes = left._axes | right._axes
        key = ("Binary", op, left._hash, right._hash)
        self._init(key, axes, 1 + left._size + right._size, left._complex or right._complex)

    def children(self) -> tuple[Expr, ...]:
        return (self.left, self.right)


class Where(Expr):
    """`where(condition, if_true, if_false)`: if_true where condition is true (any value but 0.0, NaN
    included, as NumPy casts numbers to bool), else if_false, as numpy.where gives it."""

    __slots__ = ("condition", "if_true", "if_false")
    condition: Expr
    if_true: Expr
    if_false: Expr

    def __init__(self, condition: Expr, if_true: Expr, if_false: Expr) -> None:
        parts = (condition, if_true, if_false)
        for part in parts:
            if not isinstance(part, Expr):
                raise TypeError(f"the operands of where must be Expr objects, got {type(part).__name__}")
        object.__setattr__(self, "condition", condition)
        object.__setattr__(self, "if_true", if_true)
        object.__setattr__(self, "if_false", if_false)
        axes = condition._axes | if_true._axes | if_false._axes
        key = ("Where", condition._hash, if_true._hash, if_false._hash)
        has_complex = condition._complex or if_true._complex or if_false._complex
        self._init(key, axes, 1 + condition._size + if_true._size + if_false._size, has_complex)

    def children(self) -> tuple[Expr, ...]:
        return (self.condition, self.if_true, self.if_false)


# ---- functions -------------------------------------------------------------------------------------------


def _argument(value: Operand, function: str) -> Expr:
    operand = _operand(value)
    if operand is None:
        raise TypeError(f"{function}() takes an expression or a number, got {type(value).__name__}")
    return operand


def sin(x: Operand) -> Expr:
    """The sine of x (radians)."""
    return Unary("sin", _argument(x, "sin"))


def cos(x: Operand) -> Expr:
    """The cosine of x (radians)."""
    return Unary("cos", _argument(x, "cos"))


def tan(x: Operand) -> Expr:
    """The tangent of x (radians)."""
    return Unary("tan", _argument(x, "tan"))


def exp(x: Operand) -> Expr:
    """e raised to x."""
    return Unary("exp", _argument(x, "exp"))


def log(x: Operand) -> Expr:
    """The natural logarithm of x."""
    return Unary("log", _argument(x, "log"))


def sqrt(x: Operand) -> Expr:
    """The square root of x."""
    return Unary("sqrt", _argument(x, "sqrt"))


def sinh(x: Operand) -> Expr:
    """The hyperbolic sine of x."""
    return Unary("sinh", _argument(x, "sinh"))


def cosh(x: Operand) -> Expr:
    """The hyperbolic cosine of x."""
    return Unary("cosh", _argument(x, "cosh"))


def tanh(x: Operand) -> Expr:
    """The hyperbolic tangent of x."""
    return Unary("tanh", _argument(x, "tanh"))


def log2(x: Operand) -> Expr:
    """The base-2 logarithm of x."""
    return Unary("log2", _argument(x, "log2"))


def log10(x: Operand) -> Expr:
    """The base-10 logarithm of x."""
    return Unary("log10", _argument(x, "log10"))


def absolute(x: Operand) -> Expr:
    """The absolute value of x (also abs(x) and rg.abs)."""
    return Unary("abs", _argument(x, "abs"))


abs = absolute  # the name the text grammar prints, as NumPy's np.abs


def real(x: Operand) -> Expr:
    """The real part of x (x itself for a real x; numpy.real)."""
    return Unary("real", _argument(x, "real"))


def imag(x: Operand) -> Expr:
    """The imaginary part of x (0.0 for a real x; numpy.imag)."""
    return Unary("imag", _argument(x, "imag"))


def conj(x: Operand) -> Expr:
    """The complex conjugate of x (x itself for a real x; numpy.conj)."""
    return Unary("conj", _argument(x, "conj"))


def angle(x: Operand) -> Expr:
    """The phase angle of x in radians, arctan2(imag(x), real(x)), in [-pi, pi] (numpy.angle)."""
    return Unary("angle", _argument(x, "angle"))


def sign(x: Operand) -> Expr:
    """-1.0, 0.0 or 1.0 as x is negative, zero or positive; NaN for NaN (numpy.sign)."""
    return Unary("sign", _argument(x, "sign"))


def floor(x: Operand) -> Expr:
    """The largest whole number not above x."""
    return Unary("floor", _argument(x, "floor"))


def ceil(x: Operand) -> Expr:
    """The smallest whole number not below x."""
    return Unary("ceil", _argument(x, "ceil"))


def trunc(x: Operand) -> Expr:
    """x rounded toward zero to a whole number."""
    return Unary("trunc", _argument(x, "trunc"))


def expm1(x: Operand) -> Expr:
    """exp(x) - 1, accurate for small x."""
    return Unary("expm1", _argument(x, "expm1"))


def log1p(x: Operand) -> Expr:
    """log(1 + x), accurate for small x."""
    return Unary("log1p", _argument(x, "log1p"))


def cbrt(x: Operand) -> Expr:
    """The real cube root of x."""
    return Unary("cbrt", _argument(x, "cbrt"))


def erf(x: Operand) -> Expr:
    """The error function of x (math.erf)."""
    return Unary("erf", _argument(x, "erf"))


def erfc(x: Operand) -> Expr:
    """The complementary error function of x, 1 - erf(x) (math.erfc)."""
    return Unary("erfc", _argument(x, "erfc"))


def arcsin(x: Operand) -> Expr:
    """The inverse sine of x, in [-pi/2, pi/2]; NaN outside [-1, 1]."""
    return Unary("arcsin", _argument(x, "arcsin"))


def arccos(x: Operand) -> Expr:
    """The inverse cosine of x, in [0, pi]; NaN outside [-1, 1]."""
    return Unary("arccos", _argument(x, "arccos"))


def arctan(x: Operand) -> Expr:
    """The inverse tangent of x, in [-pi/2, pi/2]."""
    return Unary("arctan", _argument(x, "arctan"))


def arcsinh(x: Operand) -> Expr:
    """The inverse hyperbolic sine of x."""
    return Unary("arcsinh", _argument(x, "arcsinh"))


def arccosh(x: Operand) -> Expr:
    """The inverse hyperbolic cosine of x; NaN below 1."""
    return Unary("arccosh", _argument(x, "arccosh"))


def arctanh(x: Operand) -> Expr:
    """The inverse hyperbolic tangent of x; +-inf at +-1, NaN beyond."""
    return Unary("arctanh", _argument(x, "arctanh"))


asin, acos, atan, asinh, acosh, atanh = arcsin, arccos, arctan, arcsinh, arccosh, arctanh


def _binary(op: str, a: Operand, b: Operand) -> Expr:
    return Binary(op, _argument(a, op), _argument(b, op))


def minimum(a: Operand, b: Operand) -> Expr:
    """The smaller of a and b; NaN where either is NaN (numpy.minimum)."""
    return _binary("minimum", a, b)


def maximum(a: Operand, b: Operand) -> Expr:
    """The larger of a and b; NaN where either is NaN (numpy.maximum)."""
    return _binary("maximum", a, b)


def fmod(a: Operand, b: Operand) -> Expr:
    """The remainder of a / b with the sign of a (numpy.fmod, C's fmod); a % b has the sign of b."""
    return _binary("fmod", a, b)


def hypot(a: Operand, b: Operand) -> Expr:
    """sqrt(a**2 + b**2) without overflow or underflow on the way."""
    return _binary("hypot", a, b)


def arctan2(a: Operand, b: Operand) -> Expr:
    """The angle of the point (b, a) from the positive horizontal axis, in [-pi, pi]."""
    return _binary("arctan2", a, b)


atan2 = arctan2


def equal(a: Operand, b: Operand) -> Expr:
    """The condition a == b (on expressions, == itself compares structure)."""
    return _binary("==", a, b)


def not_equal(a: Operand, b: Operand) -> Expr:
    """The condition a != b (on expressions, != itself compares structure)."""
    return _binary("!=", a, b)


def where(condition: Operand, if_true: Operand, if_false: Operand) -> Expr:
    """if_true where condition holds (is not 0.0), else if_false (numpy.where)."""
    return Where(_argument(condition, "where"), _argument(if_true, "where"), _argument(if_false, "where"))


def clip(a: Operand, lo: Operand, hi: Operand) -> Expr:
    """a limited to [lo, hi]: minimum(maximum(a, lo), hi), as numpy.clip computes it."""
    return minimum(maximum(_argument(a, "clip"), _argument(lo, "clip")), _argument(hi, "clip"))


def _numpy_where(condition: Operand, *branches: Operand) -> Expr:
    if len(branches) != 2:
        _refuse("numpy.where of a condition alone (the indices where it holds)", "numpy.where(c, a, b)")
    return where(condition, *branches)


_UNSET = object()


def _numpy_clip(a: Operand, a_min: Any = _UNSET, a_max: Any = _UNSET, out: None = None, **kwargs: Any) -> Expr:
    """numpy.clip's call: both bounds by position, or min= and max= (either alone), None for no bound."""
    lo, hi = kwargs.pop("min", _UNSET), kwargs.pop("max", _UNSET)
    if out is not None or kwargs:
        raise TypeError("numpy.clip on expressions takes no out= or keyword arguments other than min= and max=")
    if a_min is _UNSET and a_max is _UNSET:
        a_min, a_max = (None if bound is _UNSET else bound for bound in (lo, hi))
    elif a_min is _UNSET or a_max is _UNSET or lo is not _UNSET or hi is not _UNSET:
        raise TypeError("numpy.clip takes both bounds as a_min and a_max, or as min= and max=, not a mix")
    result = _argument(a, "clip")
    if a_min is not None:
        result = maximum(result, _argument(a_min, "clip"))
    if a_max is not None:
        result = minimum(result, _argument(a_max, "clip"))
    return result


# The NumPy functions other than ufuncs that build expressions; every other one is refused by name.
def _numpy_angle(z: Operand, deg: bool = False) -> Expr:
    if deg:
        _refuse("numpy.angle in degrees", "numpy.angle(z) * (180 / numpy.pi)")
    return angle(z)


_ARRAY_FUNCTIONS: dict[Callable[..., Any], Callable[..., Expr]] = {
    np.where: _numpy_where,
    np.clip: _numpy_clip,
    np.real: real,
    np.imag: imag,
    np.angle: _numpy_angle,
}

_UFUNCS: dict[np.ufunc, Callable[..., Expr]] = {
    np.sin: sin,
    np.cos: cos,
    np.tan: tan,
    np.exp: exp,
    np.log: log,
    np.sqrt: sqrt,
    np.sinh: sinh,
    np.cosh: cosh,
    np.tanh: tanh,
    np.log2: log2,
    np.log10: log10,
    np.add: lambda a, b: Binary("+", a, b),
    np.subtract: lambda a, b: Binary("-", a, b),
    np.multiply: lambda a, b: Binary("*", a, b),
    np.true_divide: lambda a, b: Binary("/", a, b),
    np.power: lambda a, b: Binary("**", a, b),
    np.float_power: lambda a, b: Binary("**", a, b),
    np.negative: lambda a: -a,
    np.positive: lambda a: a,
    np.square: lambda a: Binary("**", a, Const(2.0)),
    np.reciprocal: lambda a: Binary("/", Const(1.0), a),
    np.absolute: absolute,
    np.conjugate: conj,
    np.fabs: absolute,
    np.sign: sign,
    np.floor: floor,
    np.ceil: ceil,
    np.trunc: trunc,
    np.expm1: expm1,
    np.log1p: log1p,
    np.cbrt: cbrt,
    np.arcsin: arcsin,
    np.arccos: arccos,
    np.arctan: arctan,
    np.arcsinh: arcsinh,
    np.arccosh: arccosh,
    np.arctanh: arctanh,
    np.minimum: minimum,
    np.maximum: maximum,
    np.fmod: fmod,
    np.remainder: lambda a, b: Binary("%", a, b),
    np.hypot: hypot,
    np.arctan2: arctan2,
    np.less: lambda a, b: Binary("<", a, b),
    np.less_equal: lambda a, b: Binary("<=", a, b),
    np.greater: lambda a, b: Binary(">", a, b),
    np.greater_equal: lambda a, b: Binary(">=", a, b),
    np.logical_and: lambda a, b: Binary("&", a, b),
    np.logical_or: lambda a, b: Binary("|", a, b),
    np.logical_not: lambda a: Unary("~", a),
    np.bitwise_and: lambda a, b: Binary("&", a, b),
    np.bitwise_or: lambda a, b: Binary("|", a, b),
    np.invert: lambda a: Unary("~", a),
}


# ---- traversal, comparison, pickling ---------------------------------------------------------------------


def postorder(root: Expr) -> list[Expr]:
    """Every distinct node object of the tree once, operands before the nodes that use them."""
    order: list[Expr] = []
    seen: set[int] = set()
    stack: list[tuple[Expr, bool]] = [(root, False)]
    while stack:
        node, expanded = stack.pop()
        if expanded:
            order.append(node)
            continue
        if id(node) in seen:
            continue
        seen.add(id(node))
        stack.append((node, True))
        for child in reversed(node.children()):
            if id(child) not in seen:
                stack.append((child, False))
    return order


def _same_node(a: Expr, b: Expr) -> bool:
    """Equal class, operation and leaf data; the operands are compared separately."""
    if a._hash != b._hash or a._size != b._size or type(a) is not type(b):
        return False
    if isinstance(a, Const) and isinstance(b, Const):
        return _float_bits(a.value) == _float_bits(b.value)
    if isinstance(a, ComplexConst) and isinstance(b, ComplexConst):
        return a._hash == b._hash and all(
            _float_bits(getattr(a.value, part)) == _float_bits(getattr(b.value, part)) for part in ("real", "imag")
        )
    if isinstance(a, (Axis, Param, Array)) and isinstance(b, (Axis, Param, Array)):
        return a.name == b.name
    if isinstance(a, (Unary, Binary)) and isinstance(b, (Unary, Binary)):
        return a.op == b.op
    return isinstance(a, Where)


def _structurally_equal(a: Expr, b: Expr) -> bool:
    checked: set[tuple[int, int]] = set()
    stack = [(a, b)]
    while stack:
        x, y = stack.pop()
        if x is y or (id(x), id(y)) in checked:
            continue
        if not _same_node(x, y):
            return False
        checked.add((id(x), id(y)))
        stack.extend(zip(x.children(), y.children()))
    return True


def _to_records(root: Expr) -> tuple[tuple[Any, ...], ...]:
    """The tree as flat records in post-order; operands are referred to by their record's index, so the
    pickled form holds no nested objects and shared subtrees stay shared."""
    index: dict[int, int] = {}
    records: list[tuple[Any, ...]] = []
    for node in postorder(root):
        index[id(node)] = len(records)
        if isinstance(node, Const):
            records.append(("c", node.value))
        elif isinstance(node, ComplexConst):
            records.append(("z", node.value))
        elif isinstance(node, Axis):
            records.append(("a", node.name))
        elif isinstance(node, Param):
            records.append(("p", node.name))
        elif isinstance(node, Array):
            records.append(("r", node.name))
        elif isinstance(node, Unary):
            records.append(("u", node.op, index[id(node.arg)]))
        elif isinstance(node, Binary):
            records.append(("b", node.op, index[id(node.left)], index[id(node.right)]))
        elif isinstance(node, Where):
            records.append(("w", *(index[id(part)] for part in node.children())))
    return tuple(records)


def _from_records(records: tuple[tuple[Any, ...], ...]) -> Expr:
    built: list[Expr] = []
    for record in records:
        kind = record[0]
        if kind == "c":
            built.append(Const(record[1]))
        elif kind == "z":
            built.append(ComplexConst(record[1]))
        elif kind == "a":
            built.append(Axis(record[1]))
        elif kind == "p":
            built.append(Param(record[1]))
        elif kind == "r":
            built.append(Array(record[1]))
        elif kind == "u":
            built.append(Unary(record[1], built[record[2]]))
        elif kind == "w":
            built.append(Where(built[record[1]], built[record[2]], built[record[3]]))
        else:
            built.append(Binary(record[1], built[record[2]], built[record[3]]))
    return built[-1]


# ---- printing ----------------------------------------------------------------------------------------------

# Binding strength, as Python parses the text: comparisons < | < & < + - < * / % < unary - and ~ < ** <
# atoms (numbers, names, calls).
_COMPARISON, _OR, _AND, _SUM, _PRODUCT, _NEGATION, _POWER, _ATOM = range(1, 9)
_LEVEL = {"+": _SUM, "-": _SUM, "*": _PRODUCT, "/": _PRODUCT, "%": _PRODUCT, "**": _POWER, "&": _AND, "|": _OR}
_LEVEL.update((op, _COMPARISON) for op in COMPARISONS)


def _level(node: Expr) -> int:
    if isinstance(node, Binary):
        return _LEVEL.get(node.op, _ATOM)
    if isinstance(node, Unary):
        return _NEGATION if node.op in ("neg", "~") else _ATOM
    if isinstance(node, Const):
        return _NEGATION if math.copysign(1.0, node.value) < 0 else _ATOM
    if isinstance(node, ComplexConst):
        return _NEGATION if _complex_text(node.value).startswith("-") else _ATOM
    return _ATOM


def _operand_needs_parentheses(op: str, operand: Expr, is_right: bool) -> bool:
    level = _level(operand)
    if op == "**":
        # The base binds tighter than anything but an atom (-x ** 2 is -(x ** 2), and ** groups to the right);
        # the exponent may be a negation or a power (x ** -y, x ** y ** z).
        return level < _NEGATION if is_right else level <= _POWER
    if op in COMPARISONS:
        # Comparisons do not chain here: a comparison operand of a comparison is parenthesised.
        return level <= _COMPARISON
    # The others group to the left: an operand of the same level needs parentheses only on the right.
    return level <= _LEVEL[op] if is_right else level < _LEVEL[op]


def _format(root: Expr) -> str:
    if root._size > MAX_PRINTED_NODES:
        raise ValueError(
            f"the expression has {root._size} nodes (counting shared parts once per use), "
            f"more than the {MAX_PRINTED_NODES} that are printed"
        )
    pieces: list[str] = []
    # The stack holds text to write and expressions still to print, in reverse order of writing.
    stack: list[str | Expr] = [root]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            pieces.append(item)
        elif isinstance(item, Const):
            pieces.append(repr(item.value))
        elif isinstance(item, ComplexConst):
            pieces.append(_complex_text(item.value))
        elif isinstance(item, (Axis, Param, Array)):
            pieces.append(item.name)
        elif isinstance(item, Unary):
            if item.op in ("neg", "~"):
                pieces.append("-" if item.op == "neg" else "~")
                stack.extend(_wrapped(item.arg, _level(item.arg) < _NEGATION))
            else:
                pieces.append(item.op + "(")
                stack.append(")")
                stack.append(item.arg)
        elif isinstance(item, Binary) and item.op in BINARY_FUNCTIONS:
            pieces.append(item.op + "(")
            stack.extend([")", item.right, ", ", item.left])
        elif isinstance(item, Binary):
            stack.extend(_wrapped(item.right, _operand_needs_parentheses(item.op, item.right, True)))
            stack.append(f" {item.op} ")
            stack.extend(_wrapped(item.left, _operand_needs_parentheses(item.op, item.left, False)))
        elif isinstance(item, Where):
            pieces.append("where(")
            stack.extend([")", item.if_false, ", ", item.if_true, ", ", item.condition])
    return "".join(pieces)


def _complex_text(value: complex) -> str:
    """A complex constant as the text grammar reads it back to the same value: 2.0j, or (1.0 + 2.0j) with
    both parts, or complex(inf, nan) when a part is infinite or NaN."""
    if not (math.isfinite(value.real) and math.isfinite(value.imag)):
        return f"complex({value.real!r}, {value.imag!r})"
    if _float_bits(value.real) == 0:
        return f"{value.imag!r}j"
    return f"({value.real!r} + {value.imag!r}j)"


def _wrapped(node: Expr, parenthesised: bool) -> list[str | Expr]:
    """Stack entries that print node, in reverse order of writing."""
    return [")", node, "("] if parenthesised else [node]
