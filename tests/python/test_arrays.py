"""Arrays as operands of formulas: NumPy's broadcasting against the grid, any dtype that casts safely to
float64 and any strides, read in place; NumPy's bits for the IEEE operations on them, the library's for the
functions, for any threads, box and chunks; and the same in to_dask, to_zarr, to_xarray and the reductions."""

from __future__ import annotations

import math
import pickle
import tracemalloc

import mpmath
import numpy as np
import pytest

import ravelin_grid as rg

# The references are NumPy's on operands with NaN and infinities, which it warns of.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

GRID2 = rg.Grid(x=(0.0, 1.0, 37), y=rg.geomspace(0.5, 40.0, 2100))
GRID3 = rg.Grid(x=(-1.0, 1.0, 5), y=(0.0, 2.0, 6), z=(1.0, 3.0, 1500))
RNG = np.random.default_rng(30)


def mesh(grid: rg.Grid) -> list[np.ndarray]:
    return list(np.meshgrid(*(grid.coords(name) for name in grid.names), indexing="ij"))


def sample(shape: tuple[int, ...], dtype: object = np.float64) -> np.ndarray:
    """Values of `dtype` with both signs, zeros and, for floats, NaN and infinities."""
    kind = np.dtype(dtype)
    if kind == np.bool_:
        return RNG.random(shape) > 0.5
    if kind.kind in "iu":
        info = np.iinfo(kind)
        return RNG.integers(info.min, info.max, size=shape, dtype=kind.newbyteorder("="), endpoint=True).astype(kind)
    values = (RNG.standard_normal(shape) * 4).astype(kind)
    flat = values.reshape(-1)
    flat[:: max(1, flat.size // 7)] = 0.0
    if flat.size > 8:
        flat[1], flat[2], flat[3] = np.nan, np.inf, -np.inf
    return values


# The shapes an operand may have on GRID2 (37 x 2100) and on GRID3 (5 x 6 x 1500), as NumPy broadcasts them.
SHAPES = [
    (GRID2, (37, 2100)),
    (GRID2, (2100,)),
    (GRID2, (37, 1)),
    (GRID2, (1, 2100)),
    (GRID3, (6, 1500)),
    (GRID3, (5, 1, 1500)),
    (GRID3, (5, 6, 1)),
    (GRID3, (5, 6, 1500)),
]


@pytest.mark.parametrize(("grid", "shape"), SHAPES, ids=[f"{g.ndim}d-{s}" for g, s in SHAPES])
def test_broadcast_operands_give_numpy_s_bits(grid: rg.Grid, shape: tuple[int, ...]) -> None:
    a = sample(shape)
    b = sample(grid.shape)
    coords = mesh(grid)
    last = coords[-1]
    text = f"a * {grid.names[-1]} + b / (a - 0.5) - sqrt(abs(a)) + minimum(a, b)"
    with np.errstate(all="ignore"):
        want = a * last + b / (a - 0.5) - np.sqrt(np.abs(a)) + np.minimum(a, b)
    for threads in (1, 3):
        got = rg.evaluate(text, grid, arrays={"a": a, "b": b}, threads=threads)
        np.testing.assert_array_equal(got, want)
        assert got.tobytes() == want.tobytes()
    lo = tuple(n // 3 for n in grid.shape)
    hi = tuple(n - n // 4 for n in grid.shape)
    box = tuple(slice(p, q) for p, q in zip(lo, hi))
    part = rg.evaluate_box(text, grid, lo, hi, arrays={"a": a, "b": b}, threads=2)
    assert part.tobytes() == np.ascontiguousarray(want[box]).tobytes()


DTYPES = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]
DTYPES += [np.float16, np.float32, np.float64, np.dtype(">f8"), np.dtype(">i4"), np.dtype("<f4")]


@pytest.mark.parametrize("dtype", DTYPES, ids=[np.dtype(d).str for d in DTYPES])
def test_every_dtype_that_casts_safely_is_widened_as_numpy_casts_it(dtype: object) -> None:
    a = sample((37, 2100), dtype)
    (_, y) = mesh(GRID2)
    with np.errstate(all="ignore"):
        want = (a.astype(np.float64) * y) != (a.astype(np.float64) - y)
        got = rg.evaluate("a * y != a - y", GRID2, arrays={"a": a})
        np.testing.assert_array_equal(got, want)
        values = rg.evaluate("where(y > 2, a, -a)", GRID2, arrays={"a": a})
    widened = a.astype(np.float64)
    assert values.tobytes() == np.where(y > 2, widened, -widened).tobytes()


def views() -> list[tuple[str, np.ndarray]]:
    base = sample((74, 4200))
    return [
        ("negative strides", base[:37, :2100][::-1, ::-1]),
        ("every other element", base[::2, ::2]),
        ("transposed", np.ascontiguousarray(base[:37, :2100].T).T),
        ("zero strides", np.broadcast_to(base[0, :2100], (37, 2100))),
        ("a column's zero strides", np.broadcast_to(base[:37, :1], (37, 2100))),
        ("float32 every other", base.astype(np.float32)[37:, ::2]),
        ("unaligned", np.frombuffer(b"\0" + base[:37, :2100].tobytes(), dtype=np.float64, offset=1).reshape(37, 2100)),
    ]


@pytest.mark.parametrize(("label", "view"), views(), ids=[label for label, _ in views()])
def test_any_strides_are_read_in_place(label: str, view: np.ndarray) -> None:
    x, y = mesh(GRID2)
    want = view * x - y * view
    for threads in (1, 4):
        got = rg.evaluate("a * x - y * a", GRID2, arrays={"a": view}, threads=threads)
        assert got.tobytes() == want.tobytes(), label


def test_operands_are_never_copied_whole() -> None:
    grid = rg.Grid(x=(0.0, 1.0, 400), y=(0.0, 1.0, 5000))
    a = sample(grid.shape, np.float32)
    b = sample(grid.shape)[:, ::-1]
    out = np.empty(grid.shape)
    rg.evaluate("a * b + x", grid, arrays={"a": a, "b": b}, out=out, threads=2)
    tracemalloc.start()
    try:
        rg.evaluate("a * b + x", grid, arrays={"a": a, "b": b}, out=out, threads=2)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # A copy of either would be 8 MB or more: a block's staging is a few kB per thread.
    assert peak < a.size
    x = mesh(grid)[0]
    assert out.tobytes() == (a.astype(np.float64) * b + x).tobytes()


def ulps(got: float, exact: mpmath.mpf) -> float:
    want = float(exact)
    if math.isinf(want) or want == 0.0:
        return 0.0 if got == want else math.inf
    return abs(mpmath.mpf(got) - exact) / math.ulp(want)


@pytest.mark.parametrize(
    ("text", "function"),
    [("exp(a)", mpmath.exp), ("sin(a)", mpmath.sin), ("cos(a)", mpmath.cos), ("exp(-a*a)", None)],
)
def test_functions_of_array_values_are_the_library_s_within_an_ulp_or_two(text: str, function: object) -> None:
    grid = rg.Grid(x=(0.0, 1.0, 3), y=(0.0, 1.0, 3000))
    # Smooth values along rows (where an expansion around anchors would apply to coordinates) and noise.
    a = np.concatenate([np.linspace(-3.0, 3.0, 3000)[None, :], RNG.standard_normal((2, 3000)) * 30.0])
    got = rg.evaluate(text, grid, arrays={"a": a})
    mpmath.mp.dps = 40
    worst = 0.0
    for value, operand in zip(got.ravel()[::7], a.ravel()[::7]):
        t = mpmath.mpf(float(operand))
        exact = function(t) if function is not None else mpmath.exp(mpmath.mpf(-float(operand) * float(operand)))
        worst = max(worst, ulps(float(value), exact))
    assert worst <= 2.0


def test_functions_of_arrays_have_the_same_bits_for_any_box_and_chunks() -> None:
    dask_array = pytest.importorskip("dask.array")
    grid = rg.Grid(x=(0.0, 2.0, 30), y=(0.0, 1.0, 3000))
    a = RNG.random(grid.shape) + 0.5
    b = np.cumsum(RNG.random(grid.shape) * 1e-3, axis=1)  # smooth along rows
    text = "a * exp(-b * x * x) + sin(b) * cos(a * y)"
    whole = rg.evaluate(text, grid, arrays={"a": a, "b": b}, threads=1)
    for threads in (2, 7):
        assert rg.evaluate(text, grid, arrays={"a": a, "b": b}, threads=threads).tobytes() == whole.tobytes()
    part = rg.evaluate_box(text, grid, (3, 1500), (29, 2999), arrays={"a": a, "b": b})
    assert part.tobytes() == np.ascontiguousarray(whole[3:29, 1500:2999]).tobytes()
    for chunks, operand_chunks in [((7, 1000), (30, 3000)), ((30, 333), (4, 700)), ((1, 1500), (11, 11))]:
        lazy = rg.to_dask(text, grid, chunks, arrays={"a": dask_array.from_array(a, chunks=operand_chunks), "b": b})
        assert lazy.chunks == rg.to_dask("x", grid, chunks).chunks
        assert lazy.compute().tobytes() == whole.tobytes()


def test_an_array_a_text_a_sympy_symbol_and_rg_array_name_the_same_operand() -> None:
    a = sample((37, 2100))
    x, y = mesh(GRID2)
    want = (a * np.sin(x) + 1.0) > y
    forms: list[object] = ["a*sin(x) + 1 > y", (rg.Array("a") * rg.sin(rg.Axis("x")) + 1) > rg.Axis("y")]
    sympy = pytest.importorskip("sympy")
    sa, sx, sy = sympy.symbols("a x y")
    forms.append(sympy.StrictGreaterThan(sa * sympy.sin(sx) + 1, sy))
    for form in forms:
        np.testing.assert_array_equal(rg.evaluate(form, GRID2, arrays={"a": a}), want)
    expression = rg.Array("a") * rg.Axis("x") + rg.Param("p")
    assert pickle.loads(pickle.dumps(expression)) == expression
    assert repr(expression) == repr(rg.parse("a * x + p", params=["p", "a"])) and expression != rg.parse(
        "a * x + p", params=["p", "a"]
    )
    got = rg.evaluate(expression, GRID2, arrays={"a": a[0]}, params={"p": 2.5})
    assert got.tobytes() == (a[0] * x + 2.5).tobytes()


def test_an_operand_of_one_value_is_that_value_everywhere() -> None:
    x, _ = mesh(GRID2)
    for value in (np.float32(0.1), np.array([[7]], dtype=np.int8), np.broadcast_to(np.float64(-0.0), (37, 2100))):
        got = rg.evaluate("x / a", GRID2, arrays={"a": value})
        with np.errstate(divide="ignore"):
            assert got.tobytes() == (x / np.asarray(value).astype(np.float64)).tobytes()


def test_an_out_that_is_an_operand_gets_numpy_s_values() -> None:
    a = sample((37, 2100))
    want = a[::-1] * 2.0 + a
    rg.evaluate("b * 2 + a", GRID2, arrays={"a": a, "b": a[::-1]}, out=a)
    assert a.tobytes() == want.tobytes()


@pytest.mark.parametrize(
    ("arrays", "error", "match"),
    [
        ({"a": np.zeros((37, 2))}, ValueError, r"shape \(37, 2\).*grid's shape \(37, 2100\).*profile along 'y'"),
        ({"a": np.zeros((2, 37, 2100))}, ValueError, r"shape \(2, 37, 2100\) which does not broadcast|broadcast"),
        ({"a": np.zeros(2100, complex)}, TypeError, r"complex.*a\.real"),
        ({"a": np.array([None] * 2100)}, TypeError, "object.*cast safely"),
        ({"a": np.zeros(2100, np.longdouble)}, TypeError, "cast safely to float64"),
        ({"a": np.array(["1"] * 2100)}, TypeError, "cast safely"),
        ({"a": np.zeros(2100), "y": np.zeros(2100)}, ValueError, "both an axis of the grid and an array"),
        ({"b": np.zeros(2100)}, ValueError, "arrays= gives no array for"),
        (None, ValueError, "arrays= gives no array for"),
        ([np.zeros(2100)], TypeError, "mapping of names to arrays"),
        ({3: np.zeros(2100)}, TypeError, "an array name must be a str, got int"),
        ({"pi": np.zeros(2100)}, ValueError, "array name 'pi' is reserved"),
    ],
)
def test_operands_that_do_not_fit_are_refused_with_what_to_give(arrays: object, error: type, match: str) -> None:
    with pytest.raises(error, match=match):
        rg.evaluate(rg.Array("a") * rg.Axis("x") + rg.Axis("y"), GRID2, arrays=arrays)


def test_arrays_beside_parameters_derivatives_and_the_node_tree() -> None:
    a = np.zeros(2100)
    with pytest.raises(ValueError, match="both a parameter and an array"):
        rg.evaluate("a * x", GRID2, arrays={"a": a}, params={"a": 1.0})
    with pytest.raises(ValueError, match="derivative of the array 'a' along the axis 'x'"):
        rg.diff(rg.Array("a") * rg.Axis("x"), "x")
    assert rg.diff(rg.Array("a") * rg.Param("p"), rg.Param("p")) == rg.Array("a")
    with pytest.raises(ValueError, match="to_ravelin: the expression reads the array 'a'"):
        rg.to_ravelin(rg.Array("a") * rg.Axis("x"), rg.Grid(x=(0.0, 1.0, 5)))
    dask_array = pytest.importorskip("dask.array")
    with pytest.raises(TypeError, match=r"Dask array: evaluate chunk by chunk with rg\.to_dask"):
        rg.evaluate("a * x", GRID2, arrays={"a": dask_array.zeros(2100)})


def test_reductions_of_array_operands_are_numpy_s_of_the_values() -> None:
    a = sample((37, 2100))
    a[~np.isfinite(a)] = 1.0
    x, y = mesh(GRID2)
    values = a * x - y
    assert rg.sum("a * x - y", GRID2, arrays={"a": a}) == math.fsum(values.ravel())
    assert rg.sum("a > 0", GRID2, arrays={"a": a}) == int(np.count_nonzero(a > 0))
    np.testing.assert_array_equal(rg.max("a * x - y", GRID2, axis="y", arrays={"a": a}), values.max(axis=1))
    assert rg.argmin("a * x - y", GRID2, arrays={"a": a}) == int(np.argmin(values))
    dask_array = pytest.importorskip("dask.array")
    lazy = {"a": dask_array.from_array(a, chunks=(10, 999))}
    assert rg.sum("a * x - y", GRID2, arrays=lazy, chunks=(20, 1024)).compute() == math.fsum(values.ravel())
    kept = rg.min("a * x - y", GRID2, axis="x", arrays=lazy, chunks=(8, 300)).compute()
    np.testing.assert_array_equal(kept, values.min(axis=0))
    integral = rg.integrate("a * x - y", GRID2, arrays={"a": a})
    assert integral == rg.integrate("a * x - y", GRID2, arrays=lazy, chunks=(9, 500)).compute()
    want = np.trapezoid(np.trapezoid(values, GRID2.coords("y"), axis=1), GRID2.coords("x"))
    assert integral == pytest.approx(want, rel=1e-12, abs=1e-12 * np.abs(values).sum())


def test_stores_and_labelled_arrays_read_the_operands_chunk_by_chunk(tmp_path: object) -> None:
    pytest.importorskip("zarr")
    pytest.importorskip("xarray")
    dask_array = pytest.importorskip("dask.array")
    a = sample((37, 2100))
    p = sample((2100,), np.float32)
    want = rg.evaluate("a * cos(x) + p", GRID2, arrays={"a": a, "p": p})
    stored = rg.to_zarr(
        "a * cos(x) + p", GRID2, str(tmp_path) + "/s", (16, 512), arrays={"a": dask_array.from_array(a), "p": p}
    )
    assert stored[...].tobytes() == want.tobytes()
    # The attributes name the arrays read (not those given but unread), beside the formula and parameters.
    read = {"a": {"shape": [37, 2100], "dtype": "float64"}, "p": {"shape": [2100], "dtype": "float32"}}
    assert stored.attrs["arrays"] == read
    for chunks in (None, (10, 700)):
        labelled = rg.to_xarray("a * cos(x) + p", GRID2, chunks, arrays={"a": a, "p": p, "unread": p})
        assert labelled.values.tobytes() == want.tobytes()
        assert labelled.attrs["arrays"] == read
    several = rg.to_xarray({"u": "a * k", "v": "x"}, GRID2, params={"k": 2.0}, arrays={"a": a})
    assert several["u"].attrs["arrays"] == {"a": read["a"]} and several["u"].attrs["params"] == {"k": 2.0}
    assert "arrays" not in several["v"].attrs


def test_every_float16_is_widened_to_the_bits_of_numpy_s_cast() -> None:
    halves = np.arange(2**16, dtype=np.uint16).view(np.float16)
    grid = rg.Grid(x=(0.0, 1.0, 2**16))
    got = rg.evaluate(rg.Array("a"), grid, arrays={"a": halves})
    assert got.tobytes() == halves.astype(np.float64).tobytes()
    swapped = halves.astype(">f2")
    assert rg.evaluate(rg.Array("a"), grid, arrays={"a": swapped}).tobytes() == got.tobytes()


def test_the_command_line_reads_arrays_from_npy_files(tmp_path: object, capsys: pytest.CaptureFixture[str]) -> None:
    from ravelin_grid import cli

    grid = rg.Grid(x=(0.0, 1.0, 30), y=(0.0, 2.0, 40))
    profile = sample((40,), np.float32)
    slab = sample((30, 40))
    slab[~np.isfinite(slab)] = 0.0
    np.save(f"{tmp_path}/p.npy", profile)
    np.save(f"{tmp_path}/s.npy", slab)
    text, arrays = "s * exp(-x) + p * y", {"s": slab, "p": profile}
    given = ["--array", f"s={tmp_path}/s.npy", "--array", f"p={tmp_path}/p.npy", "-q"]
    want = rg.evaluate(text, grid, arrays=arrays)
    for extra in ([], ["--chunks", "7,16"]):
        assert cli.main([text, "x=0:1:30", "y=0:2:40", *given, "-o", f"{tmp_path}/out.npy", "--force", *extra]) == 0
        assert np.load(f"{tmp_path}/out.npy").tobytes() == want.tobytes()
    assert cli.main(["s * x", "x=0:1:30", "y=0:2:40", *given[:2], "--reduce", "max", "--axis", "y"]) == 0
    printed = capsys.readouterr().out
    assert np.array_equal(
        np.array(printed.strip(" []\n").split(), dtype=float), (slab * grid.coords("x")[:, None]).max(1)
    )
    for bad, message in [
        (["--array", "s"], "bad array 's': write --array NAME=FILE.npy"),
        (["--array", f"s={tmp_path}/p.npy"], "--array: the array 's' has shape (40,)"),
        (["--array", f"s={tmp_path}/none.npy"], "cannot read"),
        (["--array", f"s={tmp_path}/p.npy", "-p", "s=1"], "both a parameter and an array"),
        ([], "or an array with --array s=FILE.npy"),
    ]:
        assert cli.main(["s * x", "x=0:1:30", "y=0:2:41", *bad]) == 2
        err = capsys.readouterr().err
        assert message in err and len(err.strip().splitlines()) == 1, err


def test_the_command_line_plots_and_stores_what_it_reads_of_arrays(tmp_path: object) -> None:
    pytest.importorskip("matplotlib")
    pytest.importorskip("zarr")
    from ravelin_grid import cli

    grid = rg.Grid(x=(0.0, 1.0, 30), y=rg.geomspace(1.0, 8.0, 40))
    arrays = {"s": sample((30, 40)), "p": sample((40,), np.float32)}
    for name, values in arrays.items():
        np.save(f"{tmp_path}/{name}.npy", values)
    text = "s * exp(-x) + p * y"
    given = ["--array", f"s={tmp_path}/s.npy", "--array", f"p={tmp_path}/p.npy", "-q"]
    command = [text, "x=0:1:30", "y=1:8:40:log", *given, "-o", f"{tmp_path}/out.zarr", "--plot", f"{tmp_path}/f.png"]
    assert cli.main(command) == 0
    rg.plot(text, grid, f"{tmp_path}/want.png", arrays=arrays)
    with open(f"{tmp_path}/f.png", "rb") as drawn, open(f"{tmp_path}/want.png", "rb") as want:
        assert drawn.read() == want.read()
    import zarr

    stored = zarr.open_array(f"{tmp_path}/out.zarr", path="f", mode="r")
    assert stored[...].tobytes() == rg.evaluate(text, grid, arrays=arrays).tobytes()
    assert stored.attrs["arrays"] == {
        "p": {"shape": [40], "dtype": "float32"},
        "s": {"shape": [30, 40], "dtype": "float64"},
    }
    assert stored.attrs["grid"]["y"] == {"start": 1.0, "stop": 8.0, "num": 40, "scale": "log"}
