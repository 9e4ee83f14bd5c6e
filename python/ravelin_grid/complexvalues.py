"""Complex values: an expression whose values can be complex is written as two real expressions, its real
and imaginary parts, which the grid evaluator computes as it computes any other.

A part may be absent (None below): exactly zero, with no operation behind it, as the real part of 1j * x.
Real operands stay real, as in mixed real and complex arithmetic: x * (a + ib) is x*a + i x*b, without the
terms 0*x that a promotion of x to complex would add, so that exp(1j * t) is cos(t) + i sin(t) and the
anchored expansions of sin and cos do the work. A constant's zero part (of either sign) multiplies to an
absent part for the same reason. Sums, products and quotients are NumPy's formulas (its scaled division
among them); the functions are written with the grid's real functions by the usual formulas (exp through
exp, cos and sin, log through hypot and arctan2, the inverse functions by the formulas made for signed
zeros on their branch cuts), with `where` guards for the special values of C99's Annex G (infinities and
NaN in either part, signed zeros) where the plain formula would give another value.

A real expression (no complex constant, no complex function, which each node records as it is built) is
left as it is: parts() gives None for it at once.
"""

from __future__ import annotations

import functools
import math
from collections.abc import Callable
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from . import expr as _e
from .expr import (
    COMPLEX_FUNCTIONS,
    Axis,
    Binary,
    ComplexConst,
    Const,
    Expr,
    Param,
    Unary,
    Where,
    named_dtype,
    postorder,
)

Part = Expr | None

_ZERO = Const(0.0)
_ONE = Const(1.0)
_INF = Const(math.inf)
_NAN = Const(math.nan)
_HALF_PI = Const(math.pi / 2)


class Parts(NamedTuple):
    """An expression as two real ones: its real part and its imaginary part (None: zero everywhere), and
    whether its values are complex (false for real(z), abs(z), z == w and the like)."""

    real: Expr
    imag: Expr | None
    is_complex: bool


# ---- parts arithmetic: None is an exact zero ------------------------------------------------------------


def _zero_constant(a: Expr) -> bool:
    return isinstance(a, Const) and a.value == 0.0


def _add(a: Part, b: Part) -> Part:
    if a is None:
        return b
    if b is None:
        return a
    if isinstance(a, Const) and isinstance(b, Const):
        return Const(a.value + b.value)
    return Binary("+", a, b)


def _neg(a: Part) -> Part:
    if a is None:
        return None
    return -a


def _sub(a: Part, b: Part) -> Part:
    if b is None:
        return a
    if a is None:
        return _neg(b)
    if isinstance(a, Const) and isinstance(b, Const):
        return Const(a.value - b.value)
    return Binary("-", a, b)


def _mul(a: Part, b: Part) -> Part:
    if a is None or b is None or _zero_constant(a) or _zero_constant(b):
        return None
    for one, other in ((a, b), (b, a)):
        if isinstance(one, Const) and one.value in (1.0, -1.0):
            return other if one.value == 1.0 else _neg(other)
    if isinstance(a, Const) and isinstance(b, Const):
        return Const(a.value * b.value)
    return Binary("*", a, b)


def _filled(a: Part) -> Expr:
    return _ZERO if a is None else a


# ---- conditions and selections ----------------------------------------------------------------------------


def _eq(a: Expr, b: Expr) -> Expr:
    return Binary("==", a, b)


def _is_inf(a: Expr) -> Expr:
    return Binary("==", _e.abs(a), _INF)


def _not_finite(a: Expr) -> Expr:
    # Infinite or NaN.
    return ~Binary("<", _e.abs(a), _INF)


def _is_nan(a: Expr) -> Expr:
    return Binary("!=", a, a)


def _sign_bit(a: Expr) -> Expr:
    """Whether a is negative or -0.0 (never for NaN)."""
    return Binary("<", a, _ZERO) | (_eq(a, _ZERO) & Binary("<", _ONE / a, _ZERO))


def _with_sign(magnitude: Expr, sign: Expr) -> Expr:
    """magnitude (not negative) with the sign of `sign`: C's copysign, a NaN sign counting as positive."""
    return _e.where(_sign_bit(sign), -magnitude, magnitude)


def _select(cases: list[tuple[Expr, Expr, Expr]], real: Expr, imag: Expr) -> tuple[Expr, Expr]:
    """The parts of the first case (condition, real, imag) that holds, else (real, imag)."""
    for condition, case_real, case_imag in reversed(cases):
        real = _e.where(condition, case_real, real)
        imag = _e.where(condition, case_imag, imag)
    return real, imag


# ---- complex arithmetic ---------------------------------------------------------------------------------

Pair = tuple[Part, Part]


def _constant(part: Part) -> float | None:
    if part is None:
        return 0.0
    return part.value if isinstance(part, Const) else None


def _cmul(a: Pair, b: Pair) -> Pair:
    (ar, ai), (br, bi) = a, b
    values = [_constant(part) for part in (ar, ai, br, bi)]
    if all(value is not None for value in values):
        # Constants multiply as NumPy's complex numbers do, a zero part included.
        p, q, r, s = values
        return Const(p * r - q * s), Const(p * s + q * r)  # type: ignore[operator]
    return _sub(_mul(ar, br), _mul(ai, bi)), _add(_mul(ar, bi), _mul(ai, br))


def _cdiv(a: Pair, b: Pair) -> Pair:
    ar, ai = a
    br, bi = b
    if bi is None:
        return (None if ar is None else ar / _filled(br)), (None if ai is None else ai / _filled(br))
    # NumPy's division: the quotient scaled by the larger part of the divisor; a zero divisor gives the
    # infinities (or NaN) of the numerator's parts over zero.
    n_re, n_im, d_re = _filled(ar), _filled(ai), _filled(br)
    d_im = bi
    real_larger = Binary(">=", _e.abs(d_re), _e.abs(d_im))
    both_zero = _eq(d_re, _ZERO) & _eq(d_im, _ZERO)
    rat1 = d_im / d_re
    scl1 = _ONE / (d_re + d_im * rat1)
    rat2 = d_re / d_im
    scl2 = _ONE / (d_im + d_re * rat2)
    zero_re, zero_im = n_re / _e.abs(d_re), n_im / _e.abs(d_re)
    real = _e.where(real_larger, _e.where(both_zero, zero_re, (n_re + n_im * rat1) * scl1), (n_re * rat2 + n_im) * scl2)
    imag = _e.where(real_larger, _e.where(both_zero, zero_im, (n_im - n_re * rat1) * scl1), (n_im * rat2 - n_re) * scl2)
    return real, imag


def _reciprocal(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    # As NumPy's reciprocal: scaled by the larger part.
    real_larger = Binary("<=", _e.abs(y), _e.abs(x))
    r1 = y / x
    d1 = x + y * r1
    r2 = x / y
    d2 = x * r2 + y
    return _e.where(real_larger, _ONE / d1, r2 / d2), _e.where(real_larger, -r1 / d1, Const(-1.0) / d2)


def _integer_exponent(b: Pair) -> int | None:
    """The exponent as an int when it is a real constant integer that NumPy raises to by products."""
    br, bi = b
    if bi is None and isinstance(br, Const) and br.value.is_integer() and -100 < br.value < 100:
        return int(br.value)
    return None


def _cpow(a: Pair, b: Pair) -> Pair:
    ar, ai = a
    br, bi = b
    n = _integer_exponent(b)
    # NumPy's powers of arrays to 2, -1 and 0.5 are its square, reciprocal and square root.
    if n == 2:
        return _cmul(a, a)
    if n == -1:
        return _reciprocal(_filled(ar), _filled(ai))
    if bi is None and isinstance(br, Const) and br.value == 0.5:
        return _sqrt(_filled(ar), _filled(ai))
    zero_base = _eq(_filled(ar), _ZERO) & _eq(_filled(ai), _ZERO)
    if n is not None:
        if n == 0:
            return _ONE, _ZERO
        # As NumPy raises to a small integer power: z, z * z, z * (z * z), else repeated squaring from 1;
        # 0 to a positive power is 0, to a negative one NaN.
        m = abs(n)
        power: Pair = a if m == 1 else _cmul(a, a) if m == 2 else _cmul(a, _cmul(a, a)) if m == 3 else (_ONE, _ZERO)
        base, left = a, m if m > 3 else 0
        while left:
            if left & 1:
                power = _cmul(power, base)
            left >>= 1
            if left:
                base = _cmul(base, base)
        if n < 0:
            power = _cdiv((_ONE, None), power)
        zero_power: Expr = _ZERO if n > 0 else _NAN
        return _select([(zero_base, zero_power, zero_power)], _filled(power[0]), _filled(power[1]))
    # exp(w log z) with w promoted to complex, as the power of complex numbers multiplies them.
    log_real, log_imag = _log(_filled(ar), _filled(ai))
    w_real, w_imag = _filled(br), _filled(bi)
    real, imag = _exp(
        (Binary("-", w_real * log_real, w_imag * log_imag), Binary("+", w_real * log_imag, w_imag * log_real))
    )
    # z ** 0 is 1 (NaN ** 0 too); 0 ** w is 0 for a real w > 0, else NaN.
    zero_exponent = _eq(_filled(br), _ZERO) & _eq(_filled(bi), _ZERO)
    positive = Binary(">", _filled(br), _ZERO) & _eq(_filled(bi), _ZERO)
    zero_power = _e.where(positive, _ZERO, _NAN)
    return _select([(zero_exponent, _ONE, _ZERO), (zero_base, zero_power, zero_power)], _filled(real), _filled(imag))


# ---- the functions ----------------------------------------------------------------------------------------


def _separable(y: Expr) -> tuple[Expr, Expr] | None:
    """The terms u and v of y = u + v (v negated for u - v) when they depend on disjoint sets of axes."""
    if isinstance(y, Binary) and y.op in ("+", "-"):
        u, v = y.left, y.right
        if u.axes and v.axes and not u.axes & v.axes:
            return u, (v if y.op == "+" else -v)
    return None


def _exp(z: Pair) -> Pair:
    x, y = z
    if y is None:
        return (_ONE if x is None else _e.exp(x)), None
    if x is None:
        # exp(i(u + v)) = exp(iu) exp(iv) for u and v along different axes: each factor is computed once
        # per point of its own axes, and the argument's sum is not rounded.
        terms = _separable(y)
        if terms is not None:
            return _cmul(_exp((None, terms[0])), _exp((None, terms[1])))
        return _e.cos(y), _e.sin(y)
    scale = _e.exp(x)
    # Where exp(x) overflows, exp(x)·cos(y) and exp(x)·sin(y) may still be finite: exp(x / 2) twice brings
    # them into range (computed only in blocks that hold such points).
    half = _e.exp(x * Const(0.5))
    beyond = _is_inf(scale)
    real = _e.where(beyond, half * (half * _e.cos(y)), scale * _e.cos(y))
    imag = _e.where(_eq(y, _ZERO), y, _e.where(beyond, half * (half * _e.sin(y)), scale * _e.sin(y)))
    # exp(+inf + i y) for y infinite or NaN is +inf + i NaN; exp(-inf + i y) is 0 signed as y.
    infinite = _is_inf(x) & _not_finite(y)
    positive = Binary(">", x, _ZERO)
    return _select(
        [(infinite, _e.where(positive, x, _ZERO), _e.where(positive, _NAN, _with_sign(_ZERO, y)))], real, imag
    )


def _log(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    return _e.log(_e.hypot(x, y)), _e.arctan2(y, x)


def _scaled_log(factor: float) -> Callable[[Expr, Expr], tuple[Expr, Expr]]:
    def log(x: Expr, y: Expr) -> tuple[Expr, Expr]:
        real, imag = _log(x, y)
        return real * Const(factor), imag * Const(factor)

    return log


def _sqrt(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    size = _e.hypot(x, y)
    ax = _e.abs(x)
    # sqrt((|x| + |z|) / 2), halved before the sum where the sum would overflow.
    t = _e.where(Binary("<", size, Const(8e307)), _e.sqrt((ax + size) * 0.5), _e.sqrt(ax * 0.5 + size * 0.5))
    twice = t + t
    positive = Binary(">=", x, _ZERO)
    real = _e.where(positive, t, _e.abs(y) / twice)
    imag = _e.where(positive, y / twice, _with_sign(t, y))
    return _select([(_is_inf(y), _INF, y), (_eq(t, _ZERO), _ZERO, y)], real, imag)


def _sinh(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    real = _e.sinh(x) * _e.cos(y)
    imag = _e.cosh(x) * _e.sin(y)
    odd_y = _not_finite(y)
    return _select(
        [
            (_eq(y, _ZERO), _e.sinh(x), y),
            (odd_y & _is_inf(x), _INF, _NAN),
            (odd_y & _eq(x, _ZERO), x, _NAN),
        ],
        real,
        imag,
    )


def _cosh(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    real = _e.cosh(x) * _e.cos(y)
    imag = _e.sinh(x) * _e.sin(y)
    odd_y = _not_finite(y)
    return _select(
        [
            (_eq(y, _ZERO), _e.cosh(x), _e.where(_sign_bit(x), -y, y)),
            (odd_y & _is_inf(x), _INF, _NAN),
            (odd_y & _eq(x, _ZERO), _NAN, _ZERO),
        ],
        real,
        imag,
    )


def _tanh(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    # The tangent form: tanh(x + iy) = (beta rho s + i t) / (1 + beta s^2), t = tan y, beta = 1 + t^2,
    # s = sinh x, rho = sqrt(1 + s^2); beyond |x| = 22 the real part is +-1 and the imaginary part
    # 4 sin y cos y exp(-2|x|), which keeps the squares from overflowing.
    t = _e.tan(y)
    beta = _ONE + t * t
    s = _e.sinh(x)
    rho = _e.sqrt(_ONE + s * s)
    denominator = _ONE + beta * s * s
    decay = _e.exp(-_e.abs(x))
    far_imag = _e.where(_not_finite(y), _with_sign(_ZERO, y), Const(4.0) * _e.sin(y) * _e.cos(y) * decay * decay)
    return _select(
        [
            (_eq(y, _ZERO), _e.tanh(x), y),
            (_eq(x, _ZERO), x, t),
            (Binary(">", _e.abs(x), Const(22.0)), _with_sign(_ONE, x), far_imag),
        ],
        beta * rho * s / denominator,
        t / denominator,
    )


def _times_i(f: Callable[[Expr, Expr], tuple[Expr, Expr]]) -> Callable[[Expr, Expr], tuple[Expr, Expr]]:
    """z -> -i f(i z): sin from sinh, tan from tanh, arcsinh from arcsin, arctan from arctanh."""

    def rotated(x: Expr, y: Expr) -> tuple[Expr, Expr]:
        real, imag = f(-y, x)
        return imag, -real

    return rotated


def _sin(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    real, imag = _times_i(_sinh)(x, y)
    # sin(z) with an infinite imaginary part and a real part infinite or NaN is NaN + i inf.
    return _select([(_not_finite(x) & _is_inf(y), _NAN, _INF)], real, imag)


def _cos(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    return _cosh(-y, x)


def _csqrt_pair(x: Part, y: Part) -> tuple[Expr, Expr]:
    return _sqrt(_filled(x), _filled(y))


def _arcsin(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    # From the square roots of 1 - z and 1 + z, whose signed zeros put each side of the cuts right.
    s1r, s1i = _csqrt_pair(_ONE - x, -y)
    s2r, s2i = _csqrt_pair(_ONE + x, y)
    real = _e.arctan2(x, s1r * s2r - s1i * s2i)
    imag = _e.arcsinh(s1r * s2i - s1i * s2r)
    infinite = _is_inf(x) | _is_inf(y)
    return _select(
        [(infinite, _e.arctan2(x, _e.abs(y)), _with_sign(_INF, y)), (_eq(x, _ZERO), x, _e.arcsinh(y))], real, imag
    )


def _arccos(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    s1r, s1i = _csqrt_pair(_ONE - x, -y)
    s2r, s2i = _csqrt_pair(_ONE + x, y)
    real = Const(2.0) * _e.arctan2(s1r, s2r)
    imag = _e.arcsinh(s2r * s1i - s2i * s1r)
    infinite = _is_inf(x) | _is_inf(y)
    return _select(
        [
            (infinite, _e.arctan2(_e.abs(y), x), -_with_sign(_INF, y)),
            (_eq(x, _ZERO), _HALF_PI, -_e.arcsinh(y)),
        ],
        real,
        imag,
    )


def _arccosh(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    s3r, s3i = _csqrt_pair(x - _ONE, y)
    s2r, s2i = _csqrt_pair(x + _ONE, y)
    real = _e.arcsinh(s3r * s2r + s3i * s2i)
    imag = Const(2.0) * _e.arctan2(s3i, s2r)
    infinite = _is_inf(x) | _is_inf(y)
    return _select(
        [
            (infinite, _INF, _e.arctan2(y, x)),
            (_eq(x, _ZERO), _e.arcsinh(_e.abs(y)), _with_sign(_HALF_PI, y)),
        ],
        real,
        imag,
    )


def _arctanh(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    # The real part is odd in x: computed at |x|, where log1p's argument is not negative and does not
    # cancel near -1.
    ax = _e.abs(x)
    one_minus_abs = _ONE - ax
    real = _with_sign(_e.log1p(Const(4.0) * ax / (one_minus_abs * one_minus_abs + y * y)) * 0.25, x)
    one_minus = _ONE - x
    imag = _e.arctan2(Const(2.0) * y, one_minus * (_ONE + x) - y * y) * 0.5
    infinite = _is_inf(x) | _is_inf(y)
    return _select(
        [
            (infinite, _with_sign(_ZERO, x), _e.where(_is_nan(y), _NAN, _with_sign(_HALF_PI, y))),
            (_eq(x, _ZERO), x, _e.arctan(y)),
        ],
        real,
        imag,
    )


def _arctan(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    real, imag = _times_i(_arctanh)(x, y)
    # arctan(+-inf + i NaN) is +-pi/2 + i0.
    return real, _e.where(_is_inf(x) & _is_nan(y), _ZERO, imag)


def _expm1(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    half = _e.sin(y * 0.5)
    return _e.expm1(x) * _e.cos(y) - Const(2.0) * half * half, _e.exp(x) * _e.sin(y)


def _log1p(x: Expr, y: Expr) -> tuple[Expr, Expr]:
    return _log(x + _ONE, y)


# The functions of a complex operand, from its two parts (zeros filled in).
_FUNCTIONS: dict[str, Callable[[Expr, Expr], tuple[Expr, Expr]]] = {
    "log": _log,
    "log2": _scaled_log(math.log2(math.e)),
    "log10": _scaled_log(math.log10(math.e)),
    "log1p": _log1p,
    "expm1": _expm1,
    "sqrt": _sqrt,
    "sinh": _sinh,
    "cosh": _cosh,
    "tanh": _tanh,
    "sin": _sin,
    "cos": _cos,
    "tan": _times_i(_tanh),
    "arcsin": _arcsin,
    "arccos": _arccos,
    "arcsinh": _times_i(_arcsin),
    "arccosh": _arccosh,
    "arctanh": _arctanh,
    "arctan": _arctan,
}


def _refuse(what: str) -> TypeError:
    return TypeError(
        f"{what} is not defined for complex values; apply it to real(z), imag(z), abs(z) or angle(z) instead"
    )


# ---- the walk ---------------------------------------------------------------------------------------------


class _Value(NamedTuple):
    real: Part
    imag: Part
    is_complex: bool


def _lowered(node: Expr, kids: list[_Value]) -> _Value:
    if isinstance(node, ComplexConst):
        return _Value(Const(node.value.real), Const(node.value.imag), True)
    if isinstance(node, (Const, Axis, Param)):
        return _Value(node, None, False)
    if not any(kid.is_complex for kid in kids):
        return _Value(_real_node(node, kids), None, False)
    if isinstance(node, Unary):
        return _unary(node.op, kids[0])
    if isinstance(node, Binary):
        return _binary(node.op, kids[0], kids[1])
    assert isinstance(node, Where)
    condition, if_true, if_false = kids
    test = _filled(condition.real)
    if condition.is_complex:
        test = Binary("!=", test, _ZERO) | Binary("!=", _filled(condition.imag), _ZERO)
    parts = []
    for true_part, false_part in ((if_true.real, if_false.real), (if_true.imag, if_false.imag)):
        both_absent = true_part is None and false_part is None
        parts.append(None if both_absent else _e.where(test, _filled(true_part), _filled(false_part)))
    return _Value(parts[0], parts[1], if_true.is_complex or if_false.is_complex)


def _real_node(node: Expr, kids: list[_Value]) -> Expr:
    """node on real operands: the node itself, or rebuilt on operands that a complex function of a real
    value (real(x), angle(x)) changed."""
    if isinstance(node, Unary) and node.op in COMPLEX_FUNCTIONS:
        x = _filled(kids[0].real)
        return {"real": x, "imag": _ZERO, "conj": x, "angle": _e.arctan2(_ZERO, x)}[node.op]
    operands = [_filled(kid.real) for kid in kids]
    if all(new is old for new, old in zip(operands, node.children())):
        return node
    if isinstance(node, Unary):
        return Unary(node.op, operands[0])
    if isinstance(node, Binary):
        return Binary(node.op, operands[0], operands[1])
    return Where(operands[0], operands[1], operands[2])


def _unary(op: str, z: _Value) -> _Value:
    x, y = z.real, z.imag
    if op == "real":
        return _Value(_filled(x), None, False)
    if op == "imag":
        return _Value(_filled(y), None, False)
    if op == "conj":
        return _Value(x, _neg(y), True)
    if op == "angle":
        return _Value(_e.arctan2(_filled(y), _filled(x)), None, False)
    if op == "abs":
        if x is None or y is None:
            return _Value(_e.abs(_filled(x if y is None else y)), None, False)
        return _Value(_e.hypot(x, y), None, False)
    if op == "neg":
        return _Value(_neg(x), _neg(y), True)
    if op == "exp":
        real, imag = _exp((x, y))
        return _Value(real, imag, True)
    function = _FUNCTIONS.get(op)
    if function is None:
        raise _refuse(f"{op}()" if op != "~" else "~")
    real, imag = function(_filled(x), _filled(y))
    return _Value(real, imag, True)


def _binary(op: str, a: _Value, b: _Value) -> _Value:
    left, right = (a.real, a.imag), (b.real, b.imag)
    if op == "+":
        return _Value(_add(left[0], right[0]), _add(left[1], right[1]), True)
    if op == "-":
        return _Value(_sub(left[0], right[0]), _sub(left[1], right[1]), True)
    if op == "*":
        return _Value(*_cmul(left, right), True)
    if op == "/":
        return _Value(*_cdiv(left, right), True)
    if op == "**":
        return _Value(*_cpow(left, right), True)
    if op in ("==", "!="):
        same_real = _eq(_filled(left[0]), _filled(right[0]))
        same_imag = _eq(_filled(left[1]), _filled(right[1]))
        if op == "==":
            return _Value(same_real & same_imag, None, False)
        return _Value(~same_real | ~same_imag, None, False)
    if op in ("<", "<=", ">", ">="):
        raise TypeError(f"complex values have no order: {op} compares real numbers; compare real(z), imag(z) or abs(z)")
    name = op if op in _e.BINARY_FUNCTIONS else f"the operator {op}"
    raise _refuse(name)


def parts(expression: Expr) -> Parts | None:
    """The real and imaginary parts of expression as real expressions, or None when it has no complex
    constant and no complex function: a real expression, evaluated as it is. TypeError for an operation
    that complex values do not have (an order, floor, minimum, ...)."""
    if not expression._complex:
        return None
    return _split(expression)


# The splits of the last few expressions with complex parts, so that repeated calls on one expression
# find its parts' plans in the plan cache by identity.
@functools.lru_cache(maxsize=8)
def _split(expression: Expr) -> Parts:
    done: dict[int, _Value] = {}
    for node in postorder(expression):
        done[id(node)] = _lowered(node, [done[id(kid)] for kid in node.children()])
    value = done[id(expression)]
    return Parts(_filled(value.real), value.imag, value.is_complex)


def is_complex(expression: Expr) -> bool:
    """Whether the values of expression are complex."""
    split = parts(expression)
    return split is not None and split.is_complex


def real_expression(expression: Expr) -> Expr:
    """expression as the grid evaluator takes it: complex functions of real values written out (real(x) is
    x); TypeError for an expression whose values are complex."""
    split = parts(expression)
    if split is None:
        return expression
    if split.is_complex:
        raise TypeError(
            "the expression's values are complex: sum, mean and integrate reduce them (each part on its own); "
            "elsewhere take real(f), imag(f), abs(f) or angle(f)"
        )
    return split.real


def with_complex_params(expression: Expr, values: dict[str, Any] | None) -> Expr:
    """expression with each parameter whose value is complex replaced by that constant."""
    if not values or not any(isinstance(value, complex) for value in values.values()):
        return expression
    complex_values = {name: value for name, value in values.items() if isinstance(value, complex)}
    if not complex_values.keys() & expression.params:
        return expression
    done: dict[int, Expr] = {}
    for node in postorder(expression):
        if isinstance(node, Param) and node.name in complex_values:
            done[id(node)] = ComplexConst(complex_values[node.name])
            continue
        kids = [done[id(kid)] for kid in node.children()]
        if all(new is old for new, old in zip(kids, node.children())):
            done[id(node)] = node
        elif isinstance(node, Unary):
            done[id(node)] = Unary(node.op, kids[0])
        elif isinstance(node, Binary):
            done[id(node)] = Binary(node.op, kids[0], kids[1])
        else:
            done[id(node)] = Where(kids[0], kids[1], kids[2])
    return done[id(expression)]


def with_complex_values(
    expression: Expr, values: dict[str, float | complex] | None
) -> tuple[Expr, dict[str, float] | None]:
    """expression with its complex parameters put in as constants, and the values of the real ones."""
    return with_complex_params(expression, values), real_values(values)


def real_values(values: dict[str, Any] | None) -> dict[str, float] | None:
    """The parameters' values without the complex ones (which with_complex_params put in the expression)."""
    if values is None:
        return None
    return {name: value for name, value in values.items() if not isinstance(value, complex)}


# ---- evaluation ----------------------------------------------------------------------------------------

COMPLEX128 = np.dtype(np.complex128)
COMPLEX64 = np.dtype(np.complex64)


def complex_dtype(dtype: object, out: object) -> np.dtype[Any]:
    """The dtype of a complex result: `dtype` as given (complex128 or complex64), else out's complex64,
    else complex128."""
    if dtype is None:
        if isinstance(out, np.ndarray) and out.dtype == COMPLEX64:
            return COMPLEX64
        return COMPLEX128
    wanted = named_dtype(dtype)
    if wanted is None or wanted not in (COMPLEX128, COMPLEX64):
        raise TypeError(
            f"dtype must be complex128 or complex64 for an expression whose values are complex, got {dtype!r}; "
            "for real values take real(f), imag(f), abs(f) or angle(f)"
        )
    return wanted


def real_views(
    expressions: list[Expr], results: list[npt.NDArray[Any]]
) -> tuple[list[Expr], list[npt.NDArray[Any]], list[npt.NDArray[Any]]]:
    """The real expressions to walk together and the views to walk them into, for expressions and their
    result arrays: a complex one as its two parts into its array's .real and .imag, any other as it is
    (complex functions of real values written out); and the views to fill with zeros after the walk (the
    imaginary parts that are zero everywhere). The one place that puts complex values together from
    their parts."""
    walked: list[Expr] = []
    views: list[npt.NDArray[Any]] = []
    zeros: list[npt.NDArray[Any]] = []
    for expression, result in zip(expressions, results):
        split = parts(expression)
        if split is None or not split.is_complex:
            walked.append(expression if split is None else split.real)
            views.append(result)
            continue
        walked.append(split.real)
        views.append(result.real)
        if split.imag is None:
            zeros.append(result.imag)
        else:
            walked.append(split.imag)
            views.append(result.imag)
    return walked, views, zeros
