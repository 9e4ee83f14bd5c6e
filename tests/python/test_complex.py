"""Complex values: the expression layer, the values against 40-digit references and NumPy's special values,
the same bits on any threads, boxes and chunks, and every place results go (reductions, Dask, Zarr,
xarray, the command line, plots)."""

import math
import pickle
import random
import subprocess
import sys
import textwrap
import warnings

import mpmath
import numpy as np
import pytest

import ravelin_grid as rg
from interrupts import WATCHES, interrupt_when_walking
from ravelin_grid.complexvalues import parts as complex_parts
from ravelin_grid.errors import ExpressionError

X, Y = rg.Axis("x"), rg.Axis("y")
Z = X + 1j * Y
# No coordinate is zero, so that no point lies on a branch cut (the cuts are tested with signed zeros
# below); points come within 0.05 of the branch points +-1 and +-i.
GRID = rg.Grid(x=(-3.0, 3.0, 60), y=(-2.0, 2.0, 60))


def bits(a):
    return np.ascontiguousarray(a).view(np.uint8)


# ---- references ------------------------------------------------------------------------------------------

_MP_UNARY = {
    "neg": lambda a: -a,
    "exp": mpmath.exp,
    "log": mpmath.log,
    "log2": lambda a: mpmath.log(a) / mpmath.log(2),
    "log10": lambda a: mpmath.log(a) / mpmath.log(10),
    "log1p": lambda a: mpmath.log(1 + a),
    "expm1": lambda a: mpmath.exp(a) - 1,
    "sqrt": mpmath.sqrt,
    "sin": mpmath.sin,
    "cos": mpmath.cos,
    "tan": mpmath.tan,
    "sinh": mpmath.sinh,
    "cosh": mpmath.cosh,
    "tanh": mpmath.tanh,
    "arcsin": mpmath.asin,
    "arccos": mpmath.acos,
    "arctan": mpmath.atan,
    "arcsinh": mpmath.asinh,
    "arccosh": mpmath.acosh,
    "arctanh": mpmath.atanh,
    "abs": abs,
    "real": lambda a: mpmath.mpc(a).real,
    "imag": lambda a: mpmath.mpc(a).imag,
    "conj": lambda a: mpmath.conj(a),
    "angle": lambda a: mpmath.arg(a),
}
_MP_BINARY = {
    "+": lambda a, b: a + b,
    "-": lambda a, b: a - b,
    "*": lambda a, b: a * b,
    "/": lambda a, b: a / b,
    "**": lambda a, b: mpmath.power(a, b),
}


def reference(expr, grid):
    """The expression at the grid's float64 points, with 40 digits: complex128 parts rounded once."""
    coords = [grid.coords(name) for name in grid.names]
    mesh = [m.ravel() for m in np.meshgrid(*coords, indexing="ij")]
    values = {}
    with mpmath.workdps(40):
        for node in rg.expr.postorder(expr):
            if isinstance(node, rg.Const):
                value = [mpmath.mpf(node.value)] * mesh[0].size
            elif isinstance(node, rg.ComplexConst):
                value = [mpmath.mpc(node.value.real, node.value.imag)] * mesh[0].size
            elif isinstance(node, rg.Axis):
                value = [mpmath.mpf(float(v)) for v in mesh[grid.names.index(node.name)]]
            elif isinstance(node, rg.Unary):
                value = [_MP_UNARY[node.op](a) for a in values[id(node.arg)]]
            else:
                op = _MP_BINARY[node.op]
                value = [op(a, b) for a, b in zip(values[id(node.left)], values[id(node.right)])]
            values[id(node)] = value
        out = np.array([complex(mpmath.mpc(v)) for v in values[id(expr)]], dtype=np.complex128)
    return out.reshape(grid.shape)


def errors(got, want):
    """The largest error of each part, relative to the largest |f| on the grid (where want is finite)."""
    finite = np.isfinite(want)
    scale = np.max(np.abs(want[finite]))
    return tuple(float(np.max(np.abs(part(got)[finite] - part(want)[finite]))) / scale for part in (np.real, np.imag))


def numpy_values(expr, grid):
    """expr with NumPy's complex functions on the grid's points, operation by operation."""
    mesh = np.meshgrid(*[grid.coords(name) for name in grid.names], indexing="ij")
    unary = {
        "neg": np.negative,
        "abs": np.abs,
        "real": np.real,
        "imag": np.imag,
        "conj": np.conj,
        "angle": np.angle,
    }
    binary = {"+": np.add, "-": np.subtract, "*": np.multiply, "/": np.divide, "**": np.power}
    values = {}
    with np.errstate(all="ignore"):
        for node in rg.expr.postorder(expr):
            if isinstance(node, (rg.Const, rg.ComplexConst)):
                value = node.value
            elif isinstance(node, rg.Axis):
                value = mesh[grid.names.index(node.name)]
            elif isinstance(node, rg.Unary):
                value = unary.get(node.op, getattr(np, node.op, None))(values[id(node.arg)])
            else:
                value = binary[node.op](values[id(node.left)], values[id(node.right)])
            values[id(node)] = value
    return np.broadcast_to(values[id(expr)], grid.shape)


ACCURACY_CASES = [
    *(getattr(rg, name)(Z) for name in ("exp", "log", "log2", "log10", "log1p", "expm1", "sqrt")),
    *(getattr(rg, name)(Z) for name in ("sin", "cos", "tan", "sinh", "cosh", "tanh")),
    *(getattr(rg, name)(Z) for name in ("arcsin", "arccos", "arctan", "arcsinh", "arccosh", "arctanh")),
    Z**2,
    Z**3,
    Z**-3,
    Z**2.5,
    Z**0.5,
    Z ** (0.5 + 1j),
    2.0**Z,
    (Z - 1) / (Z + 1j),
    1 / (1 + 1j * X * 0.7),
    rg.exp(-(X**2) / 2 + 1j * 5 * X),
    rg.exp(1j * (3 * X - 2 * Y)),
    rg.sqrt(Z**2 - 1),
    rg.conj(Z) * rg.exp(1j * Y) + rg.abs(Z),
]


@pytest.mark.parametrize("expr", ACCURACY_CASES, ids=str)
def test_each_part_is_within_three_times_numpys_error(expr):
    got = rg.evaluate(expr, GRID)
    want = reference(expr, GRID)
    mine = errors(got, want)
    numpys = errors(numpy_values(expr, GRID), want)
    assert np.array_equal(np.isfinite(got), np.isfinite(want))
    for part, (err, base) in enumerate(zip(mine, numpys)):
        assert err <= 3 * max(base, 2.0**-52), (("real", "imag")[part], err, base)


def test_exp_beyond_the_range_of_its_real_part_stays_finite_where_its_value_is():
    # exp(x) overflows beyond x = 709.78, while exp(x)·cos(y) is finite wherever cos(y) is small enough.
    grid = rg.Grid(x=(705.0, 716.0, 23), y=(1.5707963, 1.5707964, 5))
    got = rg.evaluate("exp(x + 1j*y)", grid)
    x, y = np.meshgrid(grid.coords("x"), grid.coords("y"), indexing="ij")
    with mpmath.workdps(40):
        want = [mpmath.exp(mpmath.mpc(a, b)) for a, b in zip(x.ravel().tolist(), y.ravel().tolist())]
    for part, values in (("real", got.real.ravel()), ("imag", got.imag.ravel())):
        exact = [float(getattr(w, part)) for w in want]
        for value, reference in zip(values.tolist(), exact):
            if math.isinf(reference):
                assert value == reference, part
            else:
                assert abs(value - reference) <= 4e-16 * abs(reference), (part, value, reference)


def test_functions_of_complex_values_that_are_real():
    got = rg.evaluate(rg.real(Z) + rg.imag(Z) * rg.angle(Z) - rg.abs(Z), GRID)
    x, y = np.meshgrid(GRID.coords("x"), GRID.coords("y"), indexing="ij")
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, x + y * np.arctan2(y, x) - np.hypot(x, y), rtol=1e-14, atol=1e-14)
    # Of a real operand: the operand, 0.0, the operand and arctan2(0.0, x), NumPy's values.
    real = rg.evaluate(rg.real(X) + rg.imag(X) + rg.conj(X), GRID)
    assert np.array_equal(bits(real), bits(rg.evaluate(X + 0.0 + X, GRID)))
    assert np.array_equal(rg.evaluate(rg.angle(X), GRID)[:, 0], np.angle(GRID.coords("x")))


def test_where_selects_complex_values_and_takes_complex_conditions():
    x, y = np.meshgrid(GRID.coords("x"), GRID.coords("y"), indexing="ij")
    z = x + 1j * y
    got = rg.evaluate(rg.where(X > 0, Z, rg.conj(Z) * 2), GRID)
    assert np.array_equal(bits(got), bits(np.where(x > 0, z, np.conj(z) * 2)))
    # A complex condition holds where either part is not zero, as NumPy casts complex numbers to bool.
    condition = rg.where(rg.Param("c") * X, 1.0, 0.0)
    for c in (0j, 1j, complex(math.nan, 0.0)):
        assert rg.evaluate(condition, GRID, params={"c": c}).dtype == np.float64
        assert np.array_equal(rg.evaluate(condition, GRID, params={"c": c}), np.where(c * x, 1.0, 0.0))


# ---- special values and branch cuts -----------------------------------------------------------------------

SPECIAL = [0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.5, -2.5, math.inf, -math.inf, math.nan]
SPECIAL_VALUES = [complex(a, b) for a in SPECIAL for b in SPECIAL]
FUNCTIONS = [
    "exp", "log", "log2", "log10", "log1p", "expm1", "sqrt",
    "sin", "cos", "tan", "sinh", "cosh", "tanh",
    "arcsin", "arccos", "arctan", "arcsinh", "arccosh", "arctanh", "abs", "angle",
]  # fmt: skip
POINT = rg.Grid(x=(0.0, 1.0, 1))
P = rg.Param("p")


def kind(value):
    if math.isnan(value):
        return "nan"
    if math.isinf(value) or value == 0:
        return repr(value)
    return "finite"


def mismatches(make, numpy_op, values):
    """The values where NumPy's and rg's parts differ in kind (NaN, an infinity or a signed zero), or
    in value beyond 1e-13 relative."""
    bad = []
    with np.errstate(all="ignore"):
        want = numpy_op(np.array(values, dtype=np.complex128))
    for z, w in zip(values, want.tolist()):
        got = complex(rg.evaluate(make(P), POINT, params={"p": z})[0])
        w = complex(w)
        size = abs(w) if math.isfinite(abs(w)) else 0.0
        for g_part, w_part in ((got.real, w.real), (got.imag, w.imag)):
            close = not math.isfinite(w_part) or abs(g_part - w_part) <= 1e-13 * size
            if kind(g_part) != kind(w_part) or not close:
                bad.append((z, w, got))
                break
    return bad


@pytest.mark.parametrize("name", FUNCTIONS)
def test_special_values_and_signed_zeros_are_numpys(name):
    make = {"abs": rg.abs, "angle": rg.angle}.get(name) or getattr(rg, name)
    assert mismatches(make, getattr(np, name), SPECIAL_VALUES) == []


@pytest.mark.parametrize("name", ["sqrt", "log", "arcsin", "arccos", "arctan", "arcsinh", "arccosh", "arctanh"])
def test_branch_cuts_take_the_side_of_the_zeros_sign(name):
    along = [t for t in np.linspace(-3.0, 3.0, 13).tolist()]
    cut_points = [complex(t, s) for t in along for s in (0.0, -0.0)] + [
        complex(s, t) for t in along for s in (0.0, -0.0)
    ]
    assert mismatches(getattr(rg, name), getattr(np, name), cut_points) == []


POWERS = [2, 3, 4, -1, -2, -3, 7, 0.5, 0, 2.5, -0.5]


@pytest.mark.parametrize("exponent", POWERS)
def test_powers_take_numpys_paths(exponent):
    # Special values only where the exponent is a small integer: NumPy's general power multiplies with a
    # recovery of infinities, and signs NaN results, that the parts do not follow.
    finite = [z for z in SPECIAL_VALUES if math.isfinite(z.real) and math.isfinite(z.imag)]
    values = SPECIAL_VALUES if float(exponent).is_integer() else finite
    assert mismatches(lambda p: p**exponent, lambda z: z**exponent, values) == []


def test_arithmetic_is_numpys_on_complex_operands():
    # Values, not bits: NumPy's vector loops may fuse the products of a complex product.
    a, b = rg.Param("a"), rg.Param("b")
    ops = [(a + b, np.add), (a - b, np.subtract), (a * b, np.multiply), (a / b, np.divide)]
    rng = random.Random(5)
    pairs = [(rng.choice(SPECIAL_VALUES), rng.choice(SPECIAL_VALUES)) for _ in range(300)]
    pairs.append((1 + 1j, complex(1e308, 1e308)))
    for expr, op in ops:
        values = [complex(u) for u, _ in pairs]
        others = [complex(v) for _, v in pairs]
        for u, v in zip(values, others):
            got = complex(rg.evaluate(expr, POINT, params={"a": u, "b": v})[0])
            with np.errstate(all="ignore"):
                want = complex(op(np.array([u]), np.array([v]))[0])
            assert [kind(p) for p in (got.real, got.imag)] == [kind(p) for p in (want.real, want.imag)], (u, v)
            assert not math.isfinite(abs(want)) or abs(got - want) <= 1e-15 * abs(want), (expr, u, v, got, want)


# ---- the expression layer -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("2j", rg.ComplexConst(2j)),
        ("1.5e3J * x", rg.ComplexConst(1500j) * X),
        ("exp(1j*x)", rg.exp(rg.ComplexConst(1j) * X)),
        (
            "real(x + 2j) + imag(x) + angle(x) + abs(conj(x))",
            rg.real(X + 2j) + rg.imag(X) + rg.angle(X) + rg.abs(rg.conj(X)),
        ),
    ],
)
def test_texts_read_imaginary_literals_and_complex_functions(text, expected):
    assert rg.parse(text) == expected


@pytest.mark.parametrize("text", ["2jx", "2j3", "1.j_"])
def test_a_literal_followed_by_a_name_is_still_refused(text):
    with pytest.raises(ExpressionError):
        rg.parse(text)


@pytest.mark.parametrize(
    "value", [2j, -2j, 1 + 2j, complex(-0.0, 1.0), complex(math.inf, math.nan), complex(1, -math.inf)]
)
def test_complex_constants_print_as_texts_of_the_same_value(value):
    expr = rg.ComplexConst(value) * X + 1
    again = rg.parse(str(expr))
    assert np.array_equal(bits(rg.evaluate(again, GRID)), bits(rg.evaluate(expr, GRID)))
    assert pickle.loads(pickle.dumps(expr)) == expr


def test_python_numpy_and_sympy_complex_numbers_build_the_same_values():
    sp = pytest.importorskip("sympy")
    x, y = sp.symbols("x y")
    want = rg.evaluate(rg.exp(1j * X) * rg.conj(Z) + rg.real(Z) * rg.angle(Z) + rg.imag(Z), GRID)
    sympy_expr = (
        sp.exp(sp.I * x) * sp.conjugate(x + sp.I * y) + sp.re(x + sp.I * y) * sp.arg(x + sp.I * y) + sp.im(x + sp.I * y)
    )
    numpy_expr = np.exp(np.complex128(1j) * X) * np.conj(Z) + np.real(Z) * np.angle(Z) + np.imag(Z)
    for expr in (sympy_expr, numpy_expr):
        np.testing.assert_allclose(rg.evaluate(expr, GRID), want, rtol=1e-14, atol=1e-14)


def test_complex_parameters_and_constants_give_complex_results():
    got = rg.evaluate("a * exp(1j * k * x)", GRID, params={"a": np.complex64(2 - 1j), "k": 3.0})
    x = GRID.coords("x")[:, None]
    np.testing.assert_allclose(got, np.broadcast_to((2 - 1j) * np.exp(3j * x), GRID.shape), rtol=1e-15)
    assert rg.evaluate(1 + 0j, GRID).dtype == np.complex128
    assert rg.evaluate(X * 0j, GRID).dtype == np.complex128
    assert rg.evaluate(rg.abs(Z), GRID).dtype == np.float64
    assert rg.evaluate(rg.equal(Z, rg.conj(Z)), GRID).dtype == np.bool_


@pytest.mark.parametrize(
    ("make", "error", "words"),
    [
        (lambda: rg.floor(Z), TypeError, r"floor\(\) is not defined for complex values"),
        (lambda: Z < 1, TypeError, "complex values have no order"),
        (lambda: rg.minimum(Z, X), TypeError, "minimum is not defined for complex values"),
        (lambda: Z % 2, TypeError, "the operator % is not defined"),
        (lambda: rg.Param("p") * X, TypeError, "erfc"),
    ],
)
def test_operations_complex_values_lack_are_refused(make, error, words):
    params = {"p": 1j}
    expr = make()
    if words == "erfc":
        expr, words = rg.erfc(expr), r"erfc\(\) is not defined"
    with pytest.raises(error, match=words):
        rg.evaluate(expr, GRID, params=params)


def test_to_ravelin_refuses_complex_constants():
    with pytest.raises(ValueError, match="a complex constant"):
        rg.to_ravelin(rg.exp(1j * X), GRID)


# ---- results -----------------------------------------------------------------------------------------------

LARGE = rg.Grid(x=(-4.0, 4.0, 1100), y=(-3.0, 3.0, 700))
PACKET = "exp(-x**2/2 + 1j*k*x) * (1 + 2j*y) + sqrt(x + 1j*y)"


def test_the_same_bits_for_any_threads_boxes_and_chunks():
    whole = rg.evaluate(PACKET, LARGE, params={"k": 5.0}, threads=1)
    for threads in (2, 7):
        assert np.array_equal(bits(rg.evaluate(PACKET, LARGE, params={"k": 5.0}, threads=threads)), bits(whole))
    rng = random.Random(3)
    for _ in range(4):
        lo = [rng.randrange(n) for n in LARGE.shape]
        hi = [rng.randrange(a, n) + 1 for a, n in zip(lo, LARGE.shape)]
        box = rg.evaluate_box(PACKET, LARGE, lo, hi, params={"k": 5.0}, threads=3)
        assert np.array_equal(bits(box), bits(whole[lo[0] : hi[0], lo[1] : hi[1]]))
    pytest.importorskip("dask")
    lazy = rg.to_dask(PACKET, LARGE, chunks=(300, 170), params={"k": 5.0})
    assert lazy.dtype == np.complex128
    assert np.array_equal(bits(lazy.compute()), bits(whole))


def test_complex64_and_out_round_each_part_once():
    want = rg.evaluate(PACKET, GRID, params={"k": 5.0})
    single = rg.evaluate(PACKET, GRID, params={"k": 5.0}, dtype=np.complex64)
    assert single.dtype == np.complex64 and np.array_equal(bits(single), bits(want.astype(np.complex64)))
    for out in (np.empty(GRID.shape, np.complex128), np.empty(GRID.shape, np.complex64)):
        assert rg.evaluate(PACKET, GRID, params={"k": 5.0}, out=out) is out
        assert np.array_equal(bits(out), bits(want.astype(out.dtype)))


# A fast axis longer than a block and enough points for several threads; the complex results' parts are
# stored pair by pair where out is a complex array whose parts lie side by side along its last axis.
PAIRED = rg.Grid(x=(-4.0, 4.0, 150), y=(-3.0, 3.0, 2100))
PAIRED_CASES = [
    "exp(1j*(3*x - 2*y))",  # varies along the last axis
    "exp(-x**2/2 + 1j*25*x)",  # along the first alone: each value repeated along the last
    "exp(-x**2/2 + 1j*k*x) * (1 + 2j*y) + sqrt(x + 1j*y)",
]


@pytest.mark.parametrize("single", [False, True], ids=["complex128", "complex64"])
@pytest.mark.parametrize("text", PAIRED_CASES)
def test_parts_stored_together_are_the_bits_of_parts_stored_apart(text, single):
    f = rg.parse(text, params=["k"])
    split = complex_parts(f)
    part = np.float32 if single else np.float64
    # The reference: each part into an array of its own, element by element.
    real, imag = np.empty(PAIRED.shape, part), np.empty(PAIRED.shape, part)
    rg.evaluate([split.real, split.imag], PAIRED, out=[real, imag], params={"k": 5.0}, threads=1)
    want = np.empty(PAIRED.shape, np.complex64 if single else np.complex128)
    want.real, want.imag = real, imag
    rows, columns = PAIRED.shape
    for threads in (1, 4):
        out = np.zeros(PAIRED.shape, want.dtype)
        assert rg.evaluate(f, PAIRED, out=out, params={"k": 5.0}, threads=threads) is out
        assert np.array_equal(bits(out), bits(want)), threads
        views = {
            "every other column": np.zeros((rows, 2 * columns), want.dtype)[:, ::2],
            "transposed": np.zeros((columns, rows), want.dtype).T,
            "reversed columns": np.zeros(PAIRED.shape, want.dtype)[:, ::-1],
        }
        for kind, view in views.items():
            rg.evaluate([f], PAIRED, out=[view], params={"k": 5.0}, threads=threads)
            assert np.array_equal(bits(view), bits(want)), (kind, threads)
        z = np.zeros(PAIRED.shape, want.dtype)
        rg.evaluate([split.imag, split.real], PAIRED, out=[z.imag, z.real], params={"k": 5.0}, threads=threads)
        assert np.array_equal(bits(z), bits(want)), ("reversed parts", threads)
        apart = [np.empty(PAIRED.shape, part), np.empty(PAIRED.shape, part)]
        rg.evaluate([split.real, split.imag], PAIRED, out=apart, params={"k": 5.0}, threads=threads)
        assert np.array_equal(bits(apart[0]), bits(real)) and np.array_equal(bits(apart[1]), bits(imag))
    rng = random.Random(5)
    for _ in range(4):
        lo = [rng.randrange(n) for n in PAIRED.shape]
        hi = [rng.randrange(a, n) + 1 for a, n in zip(lo, PAIRED.shape)]
        box = rg.evaluate_box(f, PAIRED, lo, hi, params={"k": 5.0}, threads=3, dtype=want.dtype)
        assert np.array_equal(bits(box), bits(want[lo[0] : hi[0], lo[1] : hi[1]])), (lo, hi)


@pytest.mark.parametrize(
    ("kwargs", "error", "words"),
    [
        ({"dtype": np.float64}, TypeError, "complex128 or complex64 for an expression whose values are complex"),
        ({"out": np.empty(GRID.shape)}, TypeError, "complex128 or complex64 for this expression"),
        ({"out": np.empty((3, 3), np.complex128)}, ValueError, "shape"),
    ],
)
def test_refused_result_types(kwargs, error, words):
    with pytest.raises(error, match=words):
        rg.evaluate(Z, GRID, **kwargs)


def test_reductions_of_each_part():
    values = rg.evaluate(PACKET, LARGE, params={"k": 5.0})
    total = rg.sum(PACKET, LARGE, params={"k": 5.0})
    assert total == complex(math.fsum(values.real.ravel()), math.fsum(values.imag.ravel()))
    assert rg.mean(PACKET, LARGE, params={"k": 5.0}) == total / values.size
    by_row = rg.sum(PACKET, LARGE, params={"k": 5.0}, axis="y")
    assert by_row.dtype == np.complex128
    assert by_row[7] == complex(math.fsum(values[7].real), math.fsum(values[7].imag))
    integral = rg.integrate(PACKET, LARGE, params={"k": 5.0})
    trapezoid = np.trapezoid(np.trapezoid(values, LARGE.coords("y")), LARGE.coords("x"))
    assert abs(integral - trapezoid) <= 1e-12 * abs(trapezoid)
    pytest.importorskip("dask")
    assert rg.sum(PACKET, LARGE, params={"k": 5.0}, chunks=(400, 300)).compute() == total
    lazy_rows = rg.sum(PACKET, LARGE, params={"k": 5.0}, axis="y", chunks=(400, 300)).compute()
    assert np.array_equal(bits(lazy_rows), bits(by_row))


@pytest.mark.parametrize("name", ["min", "max", "argmin", "argmax"])
def test_extremes_of_complex_values_are_refused(name):
    with pytest.raises(TypeError, match=f"{name} of complex values is not defined"):
        getattr(rg, name)(Z, GRID)


def test_zarr_and_xarray_hold_complex_values(tmp_path):
    want = rg.evaluate(PACKET, GRID, params={"k": 5.0})
    pytest.importorskip("xarray")
    assert np.array_equal(bits(rg.to_xarray(PACKET, GRID, params={"k": 5.0}).values), bits(want))
    zarr = pytest.importorskip("zarr")
    rg.to_zarr(PACKET, GRID, str(tmp_path / "f.zarr"), chunks=(25, 40), params={"k": 5.0}, dtype=np.complex64)
    stored = zarr.open_group(str(tmp_path / "f.zarr"), mode="r")["f"]
    assert stored.dtype == np.complex64 and np.array_equal(bits(stored[:]), bits(want.astype(np.complex64)))


def test_the_command_line_writes_and_summarises_complex_values(tmp_path):
    path = tmp_path / "f.npy"
    run = subprocess.run(
        [sys.executable, "-m", "ravelin_grid", "a * exp(1j*x)", "x=0:1:11", "-p", "a=2-1j", "-o", str(path)],
        capture_output=True,
        text=True,
        check=True,
    )
    want = rg.evaluate("a * exp(1j*x)", x=(0.0, 1.0, 11), params={"a": 2 - 1j})
    assert np.array_equal(bits(np.load(path)), bits(want))
    assert "max |f|" in run.stdout and f"{want.mean():.10g}" in run.stdout


def test_plots_draw_one_real_part_on_request(tmp_path):
    pytest.importorskip("matplotlib")
    for part in (None, "angle", "real", "imag"):
        figure = rg.plot(rg.log(Z), GRID, str(tmp_path / f"{part}.png"), part=part)
        assert (tmp_path / f"{part}.png").stat().st_size > 0
        assert (part or "abs") in figure.axes[1].get_ylabel() + figure.axes[0].get_title()
    with pytest.raises(ValueError, match="part must be one of"):
        rg.plot(Z, GRID, part="phase")


# ---- random expressions ------------------------------------------------------------------------------------


def random_complex(rng, depth):
    """A random complex expression of x and y, whose functions see arguments of modest size."""
    if depth == 0:
        return rng.choice([Z, X, Y * 1j, rg.ComplexConst(complex(rng.uniform(-2, 2), rng.uniform(-2, 2))), 1j * X - Y])
    a, b = random_complex(rng, depth - 1), random_complex(rng, depth - 1)
    choice = rng.randrange(11)
    if choice < 4:
        return [a + b, a - b, a * b, a / (b + 3.5)][choice]
    scaled = a * 0.3
    return [rg.exp, rg.log, rg.sqrt, rg.sin, rg.tanh, rg.arcsin, rg.arctan][choice - 4](scaled) + rg.conj(b)


@pytest.mark.parametrize("seed", range(30))
def test_random_complex_expressions_agree_with_numpy(seed):
    rng = random.Random(seed)
    expr = random_complex(rng, 1 + seed % 3)
    got = rg.evaluate(expr, GRID)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = numpy_values(expr, GRID).astype(np.complex128)
    finite = np.isfinite(want)
    assert np.array_equal(np.isfinite(got), finite), str(expr)
    scale = np.max(np.abs(want[finite]))
    assert np.max(np.abs(got[finite] - want[finite])) <= 1e-12 * scale, str(expr)


def test_derivatives_of_complex_expressions():
    f = rg.exp(2j * X) * rg.conj(Z) + rg.angle(X + 1j) + rg.real(X * X * 1j + Y * X)
    x, y = np.meshgrid(GRID.coords("x"), GRID.coords("y"), indexing="ij")
    want = 2j * np.exp(2j * x) * (x - 1j * y) + np.exp(2j * x) - 1 / (x**2 + 1) + y
    np.testing.assert_allclose(rg.evaluate(rg.diff(f, "x"), GRID), want, rtol=1e-13, atol=1e-13)


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT delivery")
def test_ctrl_c_stops_a_long_complex_walk_on_threads():
    # 4e7 points of complex powers, each a handful of library calls per point: seconds of work on four
    # threads, walked by blocks side by side. After the interrupt `out` is still partly NaN.
    code = WATCHES + textwrap.dedent(
        """
        import numpy as np
        import ravelin_grid as rg
        g = rg.Grid(x=(0.5, 2.0, 4000), y=(0.5, 1.5, 10000))
        out = np.full(g.shape, np.nan, dtype=np.complex64)
        walking_when_written(out)
        f = "(x + 1j*y) ** (y * sin(x + y)) + (x - 2j*y) ** (x + 1j) + sqrt(x + 1j*y) ** (x - y)"
        try:
            rg.evaluate(f, g, out=out, threads=4)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", bool(np.isnan(out).any()), flush=True)
        print(rg.evaluate("x + 1j*y", rg.Grid(x=(0, 1, 2), y=(0, 1, 2)))[1, 1], flush=True)
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err, seconds = interrupt_when_walking(proc)
    assert out.split() == ["interrupted", "True", "(1+1j)"], out + err
    assert seconds < 10.0


def test_arrays_as_operands_of_complex_values():
    a = np.random.default_rng(2).random(GRID.shape)
    x = GRID.coords("x")[:, None]
    want = a * np.exp((1j + 0.5) * x)
    got = rg.evaluate("a * exp(k * x)", GRID, arrays={"a": a}, params={"k": 0.5 + 1j})
    np.testing.assert_allclose(got, want, rtol=1e-15)
    values = rg.evaluate("a * exp(1j * x)", GRID, arrays={"a": a})
    total = rg.sum("a * exp(1j * x)", GRID, arrays={"a": a})
    assert total == complex(math.fsum(values.real.ravel()), math.fsum(values.imag.ravel()))
    # The result's own real part as the operand: read in full before the result is written.
    z = np.empty(GRID.shape, dtype=np.complex128)
    z.real[...] = a
    rg.evaluate("r * exp(1j * x)", GRID, arrays={"r": z.real}, out=z)
    np.testing.assert_allclose(z, a * np.exp(1j * x), rtol=1e-15)
