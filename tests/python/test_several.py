"""Several expressions evaluated in one pass: the results in the shape asked for, each with the bits of the
expression evaluated alone for any threads and box, written into the caller's arrays of any strides, and
the subexpressions they have in common computed once."""

import importlib
import random

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid.evaluate import evaluate_views
from ravelin_grid.lower import merged, native, records
from rg_random import random_expression

GRID = rg.Grid(x=(-1.0, 1.0, 41), y=(-0.5, 0.9, 2601), z=(0.0, 1.0, 3))
F = rg.parse("exp(-(x**2 + y**2)) * cos(5*x)")


def _sets():
    rng = random.Random(28)
    randoms = [random_expression(rng, ("x", "y", "z"), 4) for _ in range(6)]
    gradient = list(rg.grad(F, ["x", "y"]).values())
    return {
        "value and gradient": [F, *gradient],
        "random": randoms,
        # An axis alone, a number, one slow axis, the same expression twice, a condition.
        "odd ones": [rg.parse("y"), 2.5, rg.parse("sin(x) * z"), F, F, rg.parse("(y > 0.25) | (x < 0)")],
        "pieces": [rg.parse("where(x > y, sqrt(x - y), -1)"), rg.parse("sqrt(x - y)"), rg.parse("maximum(x, y)")],
    }


SETS = _sets()


@pytest.mark.parametrize("name", SETS)
def test_each_has_the_bits_of_it_alone_for_any_threads_and_box(name):
    exprs = SETS[name]
    alone = [rg.evaluate(expr, GRID, threads=1) for expr in exprs]
    boxes = [((0, 0, 0), GRID.shape), ((3, 1000, 1), (40, 2599, 3)), ((7, 0, 0), (8, 1, 3))]
    for threads in (1, 3, 8):
        for lo, hi in boxes:
            together = rg.evaluate_box(exprs, GRID, lo, hi, threads=threads)
            part = tuple(slice(bottom, top) for bottom, top in zip(lo, hi))
            for k, (values, expected) in enumerate(zip(together, alone)):
                assert values.dtype == expected.dtype, k
                assert values.tobytes() == expected[part].tobytes(), (k, threads, lo)


def test_results_take_the_shape_of_the_expressions():
    exprs = {"f": F, "g": "x * y", "c": "x > 0"}
    results = rg.evaluate(exprs, GRID)
    assert list(results) == ["f", "g", "c"]
    assert results["c"].dtype == np.bool_ and results["g"].dtype == np.float64
    assert isinstance(rg.evaluate([F, "y"], GRID), list)
    pair = rg.evaluate((F, "y"), GRID, dtype=np.float32)
    assert isinstance(pair, tuple) and pair[1].dtype == np.float32
    np.testing.assert_array_equal(pair[0], rg.evaluate(F, GRID).astype(np.float32))
    assert rg.evaluate([], GRID) == [] and rg.evaluate({}, GRID) == {}
    with_params = rg.evaluate(["a * x", "x + a"], x=(0.0, 1.0, 5), params={"a": 3.0})
    np.testing.assert_array_equal(with_params[1], np.linspace(0.0, 1.0, 5) + 3.0)


def test_out_takes_views_of_any_strides_and_is_returned():
    gradient = rg.grad(F, ["x", "y"])
    z = np.zeros(GRID.shape, dtype=np.complex128)
    transposed = np.zeros(GRID.shape[::-1]).T
    given = {"dx": z.real, "dy": z.imag, "f": transposed}
    results = rg.evaluate({"dx": gradient["x"], "dy": gradient["y"], "f": F}, GRID, out=given)
    assert all(results[name] is given[name] for name in given)
    assert z.real.tobytes() == rg.evaluate(gradient["x"], GRID).tobytes()
    assert z.imag.tobytes() == rg.evaluate(gradient["y"], GRID).tobytes()
    np.testing.assert_array_equal(transposed, rg.evaluate(F, GRID))
    every_other = np.zeros((GRID.shape[0], GRID.shape[1] * 2, 3))[:, ::2]
    (values,) = rg.evaluate([F], GRID, out=[every_other])
    np.testing.assert_array_equal(values, rg.evaluate(F, GRID))


@pytest.mark.parametrize(
    ("out", "error", "match"),
    [
        ([np.zeros(GRID.shape)], ValueError, "1 arrays for 2 expressions"),
        ({"f": np.zeros(GRID.shape)}, TypeError, "list or tuple of arrays"),
        ("same", ValueError, r"out\[0\] and out\[1\] share memory"),
        ("overlapping", ValueError, "share memory"),
        ([np.zeros(GRID.shape), np.zeros(GRID.shape, dtype=np.float16)], TypeError, r"out\[1\] must have dtype"),
        ([np.zeros(GRID.shape), np.zeros((2, 2, 2))], ValueError, r"out\[1\] has shape"),
    ],
)
def test_out_is_refused_before_any_work(out, error, match):
    store = np.full((GRID.shape[0] + 1, *GRID.shape[1:]), 7.0)
    if out == "same":
        out = [store[1:], store[1:]]
    elif out == "overlapping":
        out = [store[1:], store[:-1]]
    with pytest.raises(error, match=match):
        rg.evaluate([F, "x"], GRID, out=out)
    assert (store == 7.0).all()


def test_out_of_names_must_match_the_names():
    with pytest.raises(ValueError, match="missing 'g'; no expression named 'h'"):
        rg.evaluate({"f": F, "g": "x"}, GRID, out={"f": np.zeros(GRID.shape), "h": np.zeros(GRID.shape)})
    with pytest.raises(TypeError, match="mapping of the expressions' names"):
        rg.evaluate({"f": F}, GRID, out=[np.zeros(GRID.shape)])


def test_common_subexpressions_are_one_record():
    grid = rg.Grid(x=(0.0, 1.0, 3), y=(0.0, 1.0, 3))
    f = rg.parse("exp(-(x**2 + y**2)) * cos(5*x)")
    out, results = merged([records(f, grid), records(f, grid)])
    assert out == records(f, grid) and results == [len(out) - 1] * 2
    gradient = rg.grad(f)
    lists = [records(expr, grid) for expr in (f, gradient["x"], gradient["y"])]
    out, results = merged(lists)
    # exp(-(x**2 + y**2)), cos(5x) and their operands are computed once for the three.
    shared = sum(map(len, lists)) - len(out)
    assert shared >= 2 * len(records(rg.parse("exp(-(x**2 + y**2))"), grid))
    assert results[0] == len(out) - 1 or results[-1] == len(out) - 1
    # -0.0 and 0.0 are different constants.
    out, _ = merged([records(rg.Const(0.0) + rg.Axis("x"), grid), records(rg.Const(-0.0) + rg.Axis("x"), grid)])
    constant = [name for name, _, _ in native().OPERATIONS].index("constant")
    assert [str(record[4]) for record in out if record[0] == constant] == ["0.0", "-0.0"]


def test_views_of_lowered_expressions():
    gradient = rg.grad(F, ["x", "y"])
    lowered = [records(gradient["x"], GRID), records(gradient["y"], GRID)]
    z = np.empty(GRID.shape, dtype=np.complex128)
    evaluate_views(lowered, GRID, [z.real, z.imag], (0, 0, 0), GRID.shape, 4)
    assert z.real.tobytes() == rg.evaluate(gradient["x"], GRID).tobytes()
    with pytest.raises(ValueError, match="share memory"):
        evaluate_views(lowered, GRID, [z.real, z.real], (0, 0, 0), GRID.shape, 1)
    with pytest.raises(ValueError, match="same memory"):
        zeros = np.lib.stride_tricks.as_strided(np.zeros(8), GRID.shape, (0, 8, 8))
        evaluate_views(lowered[:1], GRID, [zeros], (0, 0, 0), GRID.shape, 1)


def test_views_that_cannot_be_told_apart_cheaply_are_refused(monkeypatch):
    evaluation = importlib.import_module("ravelin_grid.evaluate")
    gradient = rg.grad(F, ["x", "y"])
    z = np.zeros(GRID.shape, dtype=np.complex128)
    monkeypatch.setattr(evaluation, "_OVERLAP_WORK", 0)  # the bounds alone, which overlap
    with pytest.raises(ValueError, match="may share memory"):
        rg.evaluate([gradient["x"], gradient["y"]], GRID, out=[z.real, z.imag])
    assert not z.any()


def test_arrays_are_read_by_several_expressions():
    grid = rg.Grid(x=(-1.0, 1.0, 13), y=(0.0, 2.0, 1500))
    profile = np.linspace(0.5, 1.5, 1500)  # along y, broadcast over x
    column = np.arange(13, dtype=np.int16)[:, None]
    arrays = {"a": profile, "c": column}
    exprs = {"f": "a * sin(x) + c", "g": "exp(-a * x)", "h": "c * y"}
    together = rg.evaluate(exprs, grid, arrays=arrays, threads=3)
    for name, expr in exprs.items():
        assert together[name].tobytes() == rg.evaluate(expr, grid, arrays=arrays).tobytes(), name
    box = rg.evaluate_box(exprs, grid, (2, 100), (9, 1400), arrays=arrays)
    assert box["g"].tobytes() == together["g"][2:9, 100:1400].tobytes()
    # An output that is an operand is written once every value is computed.
    field = np.broadcast_to(profile, grid.shape).copy()
    rg.evaluate(["a * 2", "a + 1"], grid, arrays={"a": field}, out=[field, np.empty(grid.shape)])
    assert field.tobytes() == (np.broadcast_to(profile, grid.shape) * 2).tobytes()
