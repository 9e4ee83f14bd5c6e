"""float32 results: computed in doubles and rounded once as they are stored, the bits of
evaluate(...).astype(np.float32) for every box, thread count and kind of result; the dtype and out checks."""

from __future__ import annotations

import numpy as np
import pytest

import ravelin_grid as rg

pytest.importorskip("ravelin_grid._native")

GRID = rg.Grid(x=(-2.0, 2.0, 37), y=(-60.0, 90.0, 3001), z=(0.0, 1.0, 3))


def bits(values: np.ndarray) -> np.ndarray:
    return values.view(np.int32 if values.dtype == np.float32 else np.int64)


def assert_rounded_once(actual: np.ndarray, doubles: np.ndarray) -> None:
    assert actual.dtype == np.float32 and actual.shape == doubles.shape
    with np.errstate(over="ignore"):
        expected = doubles.astype(np.float32)
    nan = np.isnan(expected)
    assert np.array_equal(np.isnan(actual), nan)
    assert np.array_equal(bits(actual)[~nan], bits(expected)[~nan])


@pytest.mark.parametrize(
    "text",
    [
        "exp(y) * sin(3 * x) + x * y / 7",  # beyond float's range and into its subnormals
        "0.1",  # one value filled in
        "cos(x) + 1e-45",  # the same along the row, repeated along y and z
        "where(x > 0, 1 / (x - 0.5), log(y))",  # infinities and NaN
        "x * y * 1e-300 + y / 3",
    ],
)
def test_floats_are_the_doubles_rounded_once_for_any_box_and_threads(text: str) -> None:
    doubles = rg.evaluate(text, GRID)
    for threads in (1, 5):
        assert_rounded_once(rg.evaluate(text, GRID, dtype=np.float32, threads=threads), doubles)
    box = rg.evaluate_box(text, GRID, (3, 1000, 1), (30, 2999, 3), dtype="float32", threads=2)
    assert_rounded_once(box, doubles[3:30, 1000:2999, 1:3])
    out = np.full(GRID.shape, np.nan, dtype=np.float32)
    assert rg.evaluate(text, GRID, out=out) is out
    assert_rounded_once(out, doubles)


def test_params_and_sympy_reach_float32_too() -> None:
    sp = pytest.importorskip("sympy")
    grid = rg.Grid(x=(0.0, 1.0, 2049))
    doubles = rg.evaluate("a * exp(x)", grid, params={"a": 2e38})
    assert_rounded_once(rg.evaluate("a * exp(x)", grid, params={"a": 2e38}, dtype=np.float32), doubles)
    assert np.isinf(rg.evaluate("a * exp(x)", grid, params={"a": 2e38}, dtype=np.float32)[-1])
    assert_rounded_once(rg.evaluate(sp.exp(sp.Symbol("x")), grid, dtype=np.float32), rg.evaluate("exp(x)", grid))


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"dtype": np.float16}, TypeError, "dtype must be float64 or float32"),
        ({"dtype": ">f4"}, TypeError, "native byte order"),
        ({"dtype": "complex128"}, TypeError, r"values are real: for a complex array of them write f \+ 0j"),
        ({"dtype": "no such type"}, TypeError, "dtype must be float64 or float32"),
        ({"dtype": 4}, TypeError, "dtype must be float64 or float32"),
        ({"dtype": np.float32, "out": np.empty((37, 3001, 3))}, TypeError, "out must have dtype float32"),
        ({"dtype": np.float64, "out": np.empty((37, 3001, 3), np.float32)}, TypeError, "out must have dtype float64"),
        ({"out": np.empty((37, 3001, 3), np.float32)[:, ::2]}, ValueError, "shape"),
    ],
)
def test_dtype_and_out_are_checked_before_any_work(kwargs: dict, error: type[Exception], message: str) -> None:
    out = kwargs.get("out")
    before = None if out is None else out.copy()
    with pytest.raises(error, match=message):
        rg.evaluate("x", GRID, **kwargs)
    if out is not None:
        np.testing.assert_array_equal(out, before)


def test_float64_stays_the_default() -> None:
    assert rg.evaluate("x", GRID).dtype == np.float64
    assert rg.evaluate("x", GRID, dtype=np.dtype("float64")).dtype == np.float64
