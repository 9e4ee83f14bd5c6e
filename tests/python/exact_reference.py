"""The value of an expression at a grid's float64 points in real arithmetic, and the check of an evaluation
against it and against NumPy's direct evaluation.

The reference takes the grid's coordinates and the expression's constants as the exact binary numbers
they are (mpf(float) is exact) and evaluates the expression with mpmath: sums, differences and products
with 1024 bits (exact for everything but extreme exponent ranges, so no cancellation of the reference
itself), quotients and functions with 40 significant digits. The result is rounded once to float64.
Intermediate values are not rounded to float64 and do not overflow: exp(x) * exp(-x) is 1 for any x.

Comparisons, conditions, where, abs, sign, floor, ceil, trunc, fmod, minimum and maximum are exact, and
computed as NumPy defines them (1.0 or 0.0, a number true unless it is zero, NaN included; of equal
values minimum and maximum give the second); the remainder is x - y * floor(x / y), signed as y.

Where the real operation is undefined the reference follows IEEE 754, as NumPy does: log of a negative
number and sqrt of one are nan, log(+-0) is -inf, x / 0 is an infinity signed by IEEE's rules (0 / 0 is
nan), pow follows C's pow (0 ** -1 is inf, (-8) ** (1/3) is nan, anything ** 0 is 1), sin(inf) is nan, and
the other functions follow C's too (arcsin(2) is nan, arctanh(1) is inf, atan2 of zeros and infinities
as C99 gives it).
Signed zeros are kept for that purpose: an exact zero is +0.0 or -0.0 as IEEE arithmetic signs it.
Values beyond 2**4096 in magnitude are taken as infinite and those below 2**-4096 as signed zeros; no
float64 result depends on the difference.

`contract_failures` is the whole check of an evaluation `got` of `expr` on `grid`:
- special values: where NumPy's value (same operations, same order, float64 arrays) is nan, +inf or
  -inf, `got` is the same; where NumPy is finite, `got` is finite. Checked at every grid point. Where the
  kind is decided by the rounding of a function (not an IEEE operation), it may differ: a point is
  accepted where NumPy's evaluation gives got's kind with the result of one of its functions moved by an
  ulp or two (the sign of cos(t) near a zero, times an overflowing exp, with t an ulp off either way); and
  where such moves change NumPy's own kinds at n points, up to 3 n other points may differ (where an ulp
  of t is radians, the sign of cos(t) is anybody's).
- error: err(v) = max |v - ref| / M over the points where both ref and NumPy are finite, M the largest
  finite |ref|; err(got) <= max(3 * err(numpy), ulp(M) / M). Checked at every point of small grids and
  at a sample of large ones.
"""

from __future__ import annotations

import math

import mpmath
import numpy as np
from mpmath import mp, mpf

import ravelin_grid as rg
from rg_random import numpy_values

DIGITS = 40
# Digits of the second reference computed before a point is reported, to rule out the reference itself.
CONFIRM_DIGITS = 100
_ARITH_PREC = 1024
_BIG = mpf(2) ** 4096
_SMALL = mpf(2) ** -4096
# exp, sinh and cosh of arguments beyond this are beyond _BIG (ln(2**4096) is about 2839).
_EXP_LIMIT = 2900
# sin, cos and tan of arguments this large never meet a float64 result: NumPy's argument is inf there.
_TRIG_LIMIT = mpf(2) ** 1100
_ONE = mpf(1)
_INF = math.inf
_NAN = math.nan
TOLERANCE_FACTOR = 3.0


# ---- values: mpf for finite non-zero numbers, float for +-0, +-inf and nan --------------------------


def _of_float(value: float):
    value = float(value)
    if value == 0.0 or not math.isfinite(value):
        return value
    return mpf(value)


def _wrap(m):
    """An mpf result in the representation: exact zero is +0.0 (IEEE's x - x), extremes are clamped."""
    if not m:
        return 0.0
    magnitude = abs(m)
    if magnitude > _BIG:
        return _INF if m > 0 else -_INF
    if magnitude < _SMALL:
        return 0.0 if m > 0 else -0.0
    return m


def _negative(v) -> bool:
    if type(v) is float:
        return math.copysign(1.0, v) < 0
    return v < 0


def _neg(a):
    return -a


def _add(a, b):
    fa, fb = type(a) is float, type(b) is float
    if fa and fb:
        return a + b  # zeros, infinities and nan as IEEE adds them
    if fa or fb:
        special, number = (a, b) if fa else (b, a)
        return number if special == 0.0 else special
    return _wrap(mpmath.fadd(a, b, prec=_ARITH_PREC))


def _sub(a, b):
    return _add(a, -b)


def _mul(a, b):
    fa, fb = type(a) is float, type(b) is float
    if fa and fb:
        return a * b  # inf * 0 is nan, signs of zeros as IEEE
    if fa or fb:
        special, number = (a, b) if fa else (b, a)
        return special * (-1.0 if number < 0 else 1.0)
    return _wrap(mpmath.fmul(a, b, prec=_ARITH_PREC))


def _div(a, b):
    fa, fb = type(a) is float, type(b) is float
    if fa and fb:
        if math.isnan(a) or math.isnan(b) or (a == 0.0) == (b == 0.0):
            return _NAN  # 0 / 0, inf / inf
        sign = -1.0 if _negative(a) != _negative(b) else 1.0
        return math.copysign(_INF if b == 0.0 else 0.0, sign)
    if fb:
        if math.isnan(b):
            return _NAN
        sign = -1.0 if _negative(a) != _negative(b) else 1.0
        return math.copysign(_INF if b == 0.0 else 0.0, sign)
    if fa:
        return a * (-1.0 if b < 0 else 1.0)
    return _wrap(mpmath.fdiv(a, b))


def _is_int(y) -> bool:
    return type(y) is not float and bool(mpmath.isint(y))


def _is_odd(y) -> bool:
    return _is_int(y) and int(y) % 2 == 1


def _pow(x, y):
    """C's pow (IEEE 754 / C99 Annex F) for the special cases, the real power otherwise."""
    if type(y) is float and y == 0.0:
        return _ONE
    if type(x) is not float and x == 1:
        return _ONE
    if (type(x) is float and math.isnan(x)) or (type(y) is float and math.isnan(y)):
        return _NAN
    if type(y) is float:  # y is +-inf
        magnitude = abs(x)
        if magnitude == 1:
            return _ONE
        if (magnitude < 1) == (y > 0):
            return 0.0
        return _INF
    odd = _is_odd(y)
    if type(x) is float:
        if x == 0.0:
            if y < 0:
                return math.copysign(_INF, x) if odd else _INF
            return x if odd else 0.0
        if x > 0:  # +inf
            return 0.0 if y < 0 else _INF
        if y < 0:  # -inf
            return -0.0 if odd else 0.0
        return -_INF if odd else _INF
    if x < 0 and not _is_int(y):
        return _NAN
    sign = -1.0 if (x < 0 and odd) else 1.0
    base = abs(x)
    if base == 1:
        return _ONE * sign
    size = float(y) * float(mpmath.log(base, 2))
    if size > 4200:
        return math.copysign(_INF, sign)
    if size < -4200:
        return math.copysign(0.0, sign)
    return _wrap(mpmath.power(base, y) * sign)


def _sqrt(v):
    if type(v) is float:
        return v if (v == 0.0 or v == _INF) else _NAN
    return _NAN if v < 0 else mpmath.sqrt(v)


def _logarithm(function):
    def log(v):
        if type(v) is float:
            if v == 0.0:
                return -_INF
            return v if v == _INF else _NAN
        if v < 0:
            return _NAN
        if v == 1:
            return 0.0
        return _wrap(function(v))

    return log


def _exp(v):
    if type(v) is float:
        if v == 0.0:
            return _ONE
        if v == -_INF:
            return 0.0
        return v  # +inf, nan
    if v > _EXP_LIMIT:
        return _INF
    if v < -_EXP_LIMIT:
        return 0.0
    return _wrap(mpmath.exp(v))


def _trig(function, odd):
    def trig(v):
        if type(v) is float:
            if v == 0.0:
                return v if odd else _ONE
            return _NAN
        if abs(v) > _TRIG_LIMIT:
            return _NAN
        return _wrap(function(v))

    return trig


def _sinh(v):
    if type(v) is float:
        return v
    if abs(v) > _EXP_LIMIT:
        return _INF if v > 0 else -_INF
    return _wrap(mpmath.sinh(v))


def _cosh(v):
    if type(v) is float:
        return _ONE if v == 0.0 else abs(v)
    if abs(v) > _EXP_LIMIT:
        return _INF
    return _wrap(mpmath.cosh(v))


def _tanh(v):
    if type(v) is float:
        if v == 0.0 or math.isnan(v):
            return v
        return _ONE if v > 0 else -_ONE
    if abs(v) > _EXP_LIMIT:
        return _ONE if v > 0 else -_ONE
    return _wrap(mpmath.tanh(v))


def _truth(v) -> bool:
    return not (type(v) is float and v == 0.0)  # nan is true, as NumPy casts it to bool


def _condition(test):
    return lambda *operands: _ONE if test(*operands) else 0.0


def _sign(v):
    if type(v) is float and (math.isnan(v) or v == 0.0):
        return v if math.isnan(v) else 0.0  # 0.0 for both zeros, as numpy.sign
    return _ONE if v > 0 else -_ONE


def _whole(function):
    """floor, ceil or trunc: a zero result keeps the sign of the operand, as IEEE rounds to whole numbers."""

    def whole(v):
        if type(v) is float:
            return v
        rounded = function(v)
        return rounded if rounded else math.copysign(0.0, v)

    return whole


def _sign_of(v):
    return -_ONE if _negative(v) else _ONE


def _expm1(v):
    if type(v) is float:
        return -_ONE if v == -_INF else v  # +-0, +inf, nan
    if v > _EXP_LIMIT:
        return _INF
    if v < -_EXP_LIMIT:
        return -_ONE
    return _wrap(mpmath.expm1(v))


def _log1p(v):
    if type(v) is float:
        return _NAN if v == -_INF else v
    if v < -1:
        return _NAN
    if v == -1:
        return -_INF
    return _wrap(mpmath.log1p(v))


def _cbrt(v):
    if type(v) is float:
        return v
    return _wrap(mpmath.cbrt(abs(v)) * _sign_of(v))


# erf(v) is 1 and erfc(v) below 2**-4096 beyond this.
_ERF_LIMIT = 60


def _erf(v):
    if type(v) is float:
        return _sign_of(v) if math.isinf(v) else v
    if abs(v) > _ERF_LIMIT:
        return _sign_of(v)
    return _wrap(mpmath.erf(v))


def _erfc(v):
    if type(v) is float:
        if v == 0.0:
            return _ONE
        if math.isinf(v):
            return 0.0 if v > 0 else 2 * _ONE
        return v
    if v > _ERF_LIMIT:
        return 0.0
    if v < -_ERF_LIMIT:
        return 2 * _ONE
    return _wrap(mpmath.erfc(v))


def _inverse_sine(function, zero_is_zero):
    """arcsin or arccos: nan outside [-1, 1]; at +-0 the zero itself, or the function's value there."""

    def inverse(v):
        if type(v) is float:
            if v == 0.0:
                return v if zero_is_zero else function(0)
            return _NAN
        if abs(v) > 1:
            return _NAN
        return _wrap(function(v))

    return inverse


def _arctan(v):
    if type(v) is float:
        return mpmath.pi / 2 * _sign_of(v) if math.isinf(v) else v
    return _wrap(mpmath.atan(v))


def _arcsinh(v):
    return v if type(v) is float else _wrap(mpmath.asinh(v))


def _arccosh(v):
    if type(v) is float:
        return v if v == _INF else _NAN
    if v < 1:
        return _NAN
    return _wrap(mpmath.acosh(v))


def _arctanh(v):
    if type(v) is float:
        return v if v == 0.0 else _NAN
    if abs(v) > 1:
        return _NAN
    if abs(v) == 1:
        return math.copysign(_INF, v)
    return _wrap(mpmath.atanh(v))


_UNARY = {
    "neg": _neg,
    "abs": abs,
    "sign": _sign,
    "floor": _whole(mpmath.floor),
    "ceil": _whole(mpmath.ceil),
    "trunc": _whole(lambda v: mpmath.floor(v) if v > 0 else mpmath.ceil(v)),
    "~": _condition(lambda a: not _truth(a)),
    "sin": _trig(mpmath.sin, odd=True),
    "cos": _trig(mpmath.cos, odd=False),
    "tan": _trig(mpmath.tan, odd=True),
    "exp": _exp,
    "log": _logarithm(mpmath.log),
    "log2": _logarithm(lambda v: mpmath.log(v, 2)),
    "log10": _logarithm(mpmath.log10),
    "sqrt": _sqrt,
    "sinh": _sinh,
    "cosh": _cosh,
    "tanh": _tanh,
    "expm1": _expm1,
    "log1p": _log1p,
    "cbrt": _cbrt,
    "erf": _erf,
    "erfc": _erfc,
    "arcsin": _inverse_sine(mpmath.asin, zero_is_zero=True),
    "arccos": _inverse_sine(mpmath.acos, zero_is_zero=False),
    "arctan": _arctan,
    "arcsinh": _arcsinh,
    "arccosh": _arccosh,
    "arctanh": _arctanh,
}


def _is_nan(v) -> bool:
    return type(v) is float and math.isnan(v)


def _remainder(a, b):
    """NumPy's remainder: the sign of the divisor, a zero signed as the divisor."""
    if _is_nan(a) or _is_nan(b) or type(b) is float and b == 0.0 or type(a) is float and math.isinf(a):
        return _NAN
    if type(a) is float:  # +-0
        return math.copysign(0.0, -1.0 if _negative(b) else 1.0)
    if type(b) is float:  # +-inf: a itself, or the infinity where the signs differ
        return a if _negative(a) == _negative(b) else b
    r = mpmath.fmod(a, b)  # exact, with the sign of b
    return r if r != 0 else math.copysign(0.0, -1.0 if b < 0 else 1.0)


def _fmod(a, b):
    """C's fmod: the sign of the dividend, a zero signed as the dividend."""
    if _is_nan(a) or _is_nan(b) or type(b) is float and b == 0.0 or type(a) is float and math.isinf(a):
        return _NAN
    if type(a) is float or type(b) is float:  # a is +-0, or b is +-inf
        return a
    r = mpmath.fmod(a, b)  # exact, with the sign of b
    if r != 0 and (r < 0) != (a < 0):
        r = mpmath.fsub(r, b, prec=_ARITH_PREC)
    return r if r != 0 else math.copysign(0.0, -1.0 if a < 0 else 1.0)


def _minimum(a, b):
    # Of two equal values, NumPy's arrays give the second: that decides between zeros of both signs.
    if _is_nan(a) or _is_nan(b):
        return _NAN
    return a if a < b else b


def _maximum(a, b):
    if _is_nan(a) or _is_nan(b):
        return _NAN
    return a if a > b else b


def _hypot(a, b):
    if type(a) is float and math.isinf(a) or type(b) is float and math.isinf(b):
        return _INF  # even with nan
    if _is_nan(a) or _is_nan(b):
        return _NAN
    if type(a) is float or type(b) is float:
        return abs(b) if type(a) is float else abs(a)  # one is +-0
    return _wrap(mpmath.sqrt(mpmath.fadd(mpmath.fmul(a, a, exact=True), mpmath.fmul(b, b, exact=True), exact=True)))


def _arctan2(y, x):
    """C's atan2 (IEEE 754 / C99 Annex F) for the zeros and infinities, the real angle otherwise."""
    if _is_nan(y) or _is_nan(x):
        return _NAN
    sign = _sign_of(y)
    if type(y) is float and math.isinf(y):
        if type(x) is float and math.isinf(x):
            return mpmath.pi * (_ONE / 4 if x > 0 else 3 * _ONE / 4) * sign
        return mpmath.pi / 2 * sign
    if type(x) is float and math.isinf(x):
        return math.copysign(0.0, float(sign)) if x > 0 else mpmath.pi * sign
    if type(x) is float:  # x is +-0
        if type(y) is float:
            return y if not _negative(x) else mpmath.pi * sign
        return mpmath.pi / 2 * sign
    if type(y) is float:  # y is +-0
        return y if x > 0 else mpmath.pi * sign
    return _wrap(mpmath.atan2(y, x))


_BINARY = {
    "+": _add,
    "-": _sub,
    "*": _mul,
    "/": _div,
    "**": _pow,
    "%": _remainder,
    "<": _condition(lambda a, b: a < b),
    "<=": _condition(lambda a, b: a <= b),
    ">": _condition(lambda a, b: a > b),
    ">=": _condition(lambda a, b: a >= b),
    "==": _condition(lambda a, b: a == b),
    "!=": _condition(lambda a, b: a != b),
    "&": _condition(lambda a, b: _truth(a) and _truth(b)),
    "|": _condition(lambda a, b: _truth(a) or _truth(b)),
    "minimum": _minimum,
    "maximum": _maximum,
    "fmod": _fmod,
    "hypot": _hypot,
    "arctan2": _arctan2,
}


def _to_float(v) -> float:
    return v if type(v) is float else float(v)  # mpf rounds to nearest; beyond the range it is +-inf


def exact_values(expr: rg.Expr, grid: rg.Grid, flat: np.ndarray, digits: int = DIGITS) -> list:
    """The values of expr in real arithmetic at the grid points of the flat (C order) indices `flat`, not
    rounded: mpf for finite non-zero numbers, float for +-0, +-inf and nan."""
    flat = np.asarray(flat, dtype=np.int64)
    index = np.unravel_index(flat, grid.shape) if grid.ndim else ()
    coordinates = {name: [_of_float(v) for v in grid.coords(name)[index[i]]] for i, name in enumerate(grid.names)}
    count = flat.shape[0]
    values = {}
    with mp.workdps(digits):
        for node in rg.expr.postorder(expr):
            if isinstance(node, rg.Const):
                values[id(node)] = [_of_float(node.value)] * count
            elif isinstance(node, rg.Axis):
                values[id(node)] = coordinates[node.name]
            elif isinstance(node, rg.Unary):
                function = _UNARY[node.op]
                values[id(node)] = [function(v) for v in values[id(node.arg)]]
            elif isinstance(node, rg.Where):
                parts = (values[id(part)] for part in node.children())
                values[id(node)] = [a if _truth(c) else b for c, a, b in zip(*parts)]
            else:
                function = _BINARY[node.op]
                values[id(node)] = [function(a, b) for a, b in zip(values[id(node.left)], values[id(node.right)])]
        return values[id(expr)]


def reference(expr: rg.Expr, grid: rg.Grid, flat: np.ndarray, digits: int = DIGITS) -> np.ndarray:
    """The reference values of expr at the grid points of the flat (C order) indices `flat`: the exact
    values rounded once to float64."""
    return np.array([_to_float(v) for v in exact_values(expr, grid, flat, digits)], dtype=np.float64)


_DOUBLE_LIMIT = mpf(2) ** 1024


def ulp_errors(got: np.ndarray, exact: list) -> np.ndarray:
    """|got - exact| in units in the last place of the exact value (2**(e - 52) for exact values in
    [2**e, 2**(e + 1)), 2**-1074 below the normal range, 2**971 beyond it): at most 0.5 where got is the
    exact value rounded to nearest. An infinite got counts as +-2**1024, and as right against an exact value
    beyond that. A special exact value (+-0, +-inf, nan) is matched bit for bit (nan by any nan) or the
    error is inf."""
    errors = np.empty(len(exact))
    for i, (g, e) in enumerate(zip(np.asarray(got, dtype=np.float64).tolist(), exact)):
        if type(e) is float:
            same = (math.isnan(g) and math.isnan(e)) or (g == e and math.copysign(1.0, g) == math.copysign(1.0, e))
            errors[i] = 0.0 if same else math.inf
            continue
        if math.isnan(g):
            errors[i] = math.inf
            continue
        ulp = mpmath.ldexp(1, min(max(int(e.exp + e.bc - 1), -1022), 1023) - 52)
        if math.isinf(g):
            difference = _DOUBLE_LIMIT - abs(e) if (g > 0) == (e > 0) else _DOUBLE_LIMIT + abs(e)
            errors[i] = max(0.0, float(difference / ulp))
        else:
            errors[i] = float(abs(mpf(g) - e) / ulp)
    return errors


# ---- the check -------------------------------------------------------------------------------------------


def classify(values: np.ndarray) -> np.ndarray:
    """0 finite, 1 nan, 2 +inf, 3 -inf."""
    kind = np.zeros(values.shape, dtype=np.int8)
    kind[np.isnan(values)] = 1
    kind[np.isposinf(values)] = 2
    kind[np.isneginf(values)] = 3
    return kind


_KIND_NAMES = ("finite", "nan", "+inf", "-inf")

# The operations whose results are within some ulps rather than rounded once: NumPy's own, and any two
# correct implementations, may round them differently.
ROUNDED_OPERATIONS = frozenset(
    "sin cos tan exp log log2 log10 sinh cosh tanh expm1 log1p cbrt erf erfc arcsin arccos arctan arcsinh "
    "arccosh arctanh ** hypot arctan2".split()
)
# A node's values moved by an ulp or two (1 + 2**-52 moves a value by one to two ulps) either way.
_NUDGES = (1.0 - 2.0**-51, 1.0 - 2.0**-52, 1.0 + 2.0**-52, 1.0 + 2.0**-51)


def kinds_rounding_decides(expr: rg.Expr, grid: rg.Grid, flat: np.ndarray, kinds: np.ndarray) -> tuple[np.ndarray, int]:
    """(which of the points `flat` NumPy's evaluation gives the kinds `kinds` (classify's) with the values
    of one node of a rounded operation moved by an ulp or two, the most grid points at which one such move
    changes NumPy's own kinds)."""
    want = classify(numpy_values(expr, grid)).reshape(-1)
    decided = np.zeros(flat.shape, dtype=bool)
    unstable = 0
    for node in rg.expr.postorder(expr):
        if not isinstance(node, (rg.Unary, rg.Binary)) or node.op not in ROUNDED_OPERATIONS:
            continue
        for factor in _NUDGES:
            nudged = classify(numpy_values(expr, grid, nudged=(node, factor))).reshape(-1)
            decided |= nudged[flat] == kinds
            unstable = max(unstable, int(np.count_nonzero(nudged != want)))
    return decided, unstable


def describe_point(grid: rg.Grid, flat: int) -> str:
    index = np.unravel_index(int(flat), grid.shape) if grid.ndim else ()
    parts = [f"{name}[{i}]={float(grid.coords(name)[i])!r}" for name, i in zip(grid.names, index)]
    return ", ".join(parts)


def sample_points(got: np.ndarray, want: np.ndarray, limit: int, seed: int) -> np.ndarray:
    """Flat indices of at most about `limit` points (all of them for a grid this small): the ends, the
    points where NumPy's finite |f| is largest (so that M, the largest |ref|, comes from the sample), the
    points where got and NumPy differ most, neighbours of NumPy's special values and of its largest
    values (next to poles), and random points."""
    size = want.size
    if size <= limit:
        return np.arange(size, dtype=np.int64)
    rng = np.random.default_rng(seed)
    g = got.reshape(-1)
    w = want.reshape(-1)
    finite = np.isfinite(w)
    chosen = [np.arange(0, 25), np.arange(size - 25, size), np.arange(size // 2 - 10, size // 2 + 10)]
    magnitude = np.where(finite, np.abs(w), -1.0)
    top = np.argpartition(magnitude, size - 60)[size - 60 :]
    chosen.append(top)
    with np.errstate(all="ignore"):
        difference = np.where(finite & np.isfinite(g), np.abs(g - w), -1.0)
    chosen.append(np.argpartition(difference, size - 150)[size - 150 :])
    special = np.flatnonzero(~finite)
    if special.size > 60:
        special = rng.choice(special, 60, replace=False)
    chosen.append(special)
    for centre in (special, top):
        for offset in (-2, -1, 1, 2):
            chosen.append(centre + offset)
    picked = np.unique(np.clip(np.concatenate(chosen).astype(np.int64), 0, size - 1))
    rest = limit - picked.size
    if rest > 0:
        picked = np.union1d(picked, rng.choice(size, rest, replace=False))
    return picked


def _errors(got, want, ref):
    """(err(got), err(numpy), tolerance, worst index into the arrays, scale M) for one reference."""
    finite_ref = np.isfinite(ref)
    # Where got is special and NumPy is not, the special-value check reports it.
    measured = finite_ref & np.isfinite(want) & np.isfinite(got)
    if not measured.any():
        return 0.0, 0.0, 0.0, None, 0.0
    scale = float(np.max(np.abs(ref[finite_ref])))
    with np.errstate(all="ignore"):
        error_got = np.abs(got - ref)[measured]
        error_want = np.abs(want - ref)[measured]
    worst = int(np.flatnonzero(measured)[int(np.argmax(error_got))])
    if scale == 0.0:
        # Every finite reference value is zero: the absolute errors, NumPy's own as the only allowance.
        return float(error_got.max()), float(error_want.max()), TOLERANCE_FACTOR * float(error_want.max()), worst, 0.0
    err_got = float(error_got.max()) / scale
    err_want = float(error_want.max()) / scale
    tolerance = max(TOLERANCE_FACTOR * err_want, float(np.spacing(scale)) / scale)
    return err_got, err_want, tolerance, worst, scale


def contract_failures(
    expr, grid: rg.Grid, got: np.ndarray, *, limit: int = 2000, seed: int = 0, shown: int = 3
) -> list[str]:
    """What breaks the contract in `got` (the evaluation of expr on grid): an empty list when it holds."""
    expr = rg.parse(expr, axes=grid.names) if isinstance(expr, str) else expr
    want = numpy_values(expr, grid)
    got = np.asarray(got, dtype=np.float64)
    failures = []
    if got.shape != want.shape:
        return [f"{expr} on {grid}: shape {got.shape}, expected {want.shape}"]
    kind_got, kind_want = classify(got).reshape(-1), classify(want).reshape(-1)
    wrong = np.flatnonzero(kind_got != kind_want)
    unstable = 0
    if wrong.size:
        decided, unstable = kinds_rounding_decides(expr, grid, wrong, kind_got[wrong])
        wrong = wrong[~decided]
    if wrong.size > TOLERANCE_FACTOR * unstable:
        g, w = got.reshape(-1), want.reshape(-1)
        lines = [
            f"  at {describe_point(grid, i)}: rg {g[i]!r} ({_KIND_NAMES[kind_got[i]]}), numpy {w[i]!r}"
            for i in wrong[:shown]
        ]
        failures.append(
            f"{expr} on {grid}: {wrong.size} of {want.size} points special where numpy is not "
            f"or the other way round, beyond rounding (which changes numpy's own at {unstable})\n" + "\n".join(lines)
        )
    flat = sample_points(got, want, limit, seed)
    g, w = got.reshape(-1)[flat], want.reshape(-1)[flat]
    ref = reference(expr, grid, flat)
    err_got, err_want, tolerance, worst, scale = _errors(g, w, ref)
    if err_got > tolerance:
        # Confirm with a more precise reference before blaming the evaluation.
        ref = reference(expr, grid, flat, CONFIRM_DIGITS)
        err_got, err_want, tolerance, worst, scale = _errors(g, w, ref)
    if err_got > tolerance:
        failures.append(
            f"{expr} on {grid}: error {err_got:.3g} > allowed {tolerance:.3g} (numpy's {err_want:.3g}, "
            f"M = {scale:.6g}, {flat.size} points compared)\n  worst at {describe_point(grid, flat[worst])}: "
            f"rg {g[worst]!r}, numpy {w[worst]!r}, reference {ref[worst]!r}"
        )
    return failures


def assert_same_bits(a: np.ndarray, b: np.ndarray, context: str) -> None:
    """a and b hold the same values, nan where nan and zeros of the same sign."""
    assert a.shape == b.shape, f"{context}: shape {a.shape} != {b.shape}"
    same = (a == b) | (np.isnan(a) & np.isnan(b))
    same &= ~((a == 0) & (np.signbit(a) != np.signbit(b)))
    if not same.all():
        i = np.flatnonzero(~same.reshape(-1))
        first = np.unravel_index(int(i[0]), a.shape)
        raise AssertionError(f"{context}: {i.size} values differ; first at {first}: {a[first]!r} != {b[first]!r}")
    assert np.array_equal(a, b, equal_nan=True), context
