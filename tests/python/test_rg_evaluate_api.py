"""evaluate and evaluate_box: values against NumPy on random expressions, the out= path, boxes, and every
refused argument (refused before any work, with nothing written)."""

import gc
import importlib
import os
import random
import re
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import system
from rg_random import assert_close, cases, numpy_values, random_expression

evaluation = importlib.import_module("ravelin_grid.evaluate")

x, y = rg.Axis("x"), rg.Axis("y")
GRID = rg.Grid(x=(0.0, 1.0, 4), y=(-1.0, 1.0, 3))


@pytest.mark.parametrize("seed", range(8))
def test_values_agree_with_numpy_on_random_expressions_over_one_to_four_axes(seed):
    for grid, f in cases(100 + seed, 40, 4, 9, 4):
        assert_close(rg.evaluate(f, grid), numpy_values(f, grid), 1e-12, 1e-14, f"{f} on {grid}")


@pytest.mark.parametrize("seed", range(4))
def test_values_agree_with_numpy_along_long_axes(seed):
    rng = random.Random(200 + seed)
    for shape in [(200_003,), (301, 1013), (17, 19, 257)]:
        grid = rg.Grid(**{f"x{i}": (rng.uniform(-1, 0), rng.uniform(0, 1), n) for i, n in enumerate(shape)})
        f = random_expression(rng, list(grid.names), 4)
        assert_close(rg.evaluate(f, grid), numpy_values(f, grid), 1e-12, 1e-14, f"{f} on {grid}")


@pytest.mark.parametrize("spec", [(-700.0, 700.0, 13), (-800.0, 800.0, 13), (-700.0, 700.0, 40)])
def test_exponentials_over_a_wide_range_keep_numpys_values(spec):
    grid = rg.Grid(x=spec)
    for f in (rg.exp(x), rg.tanh(x), rg.cosh(x)):
        expected = numpy_values(f, grid)
        actual = rg.evaluate(f, grid)
        np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected), err_msg=str(f))
        finite = np.isfinite(expected)
        np.testing.assert_allclose(actual[finite], expected[finite], rtol=1e-12, atol=0, err_msg=str(f))


@pytest.mark.parametrize(
    "start, stop, num, f",
    [
        (-0.3441270510652006, 0.5699204993687019, 1000, rg.sin((0.5 + x * x) ** 2)),
        (
            -0.8582846888669737,
            0.6972764803621159,
            1000,
            rg.exp(rg.sin((1.0 + x * (x - 0.626) * (x * (x - 0.626))) ** 3)),
        ),
        (-0.2636089745562743, 0.5284461367570829, 1000, rg.log10(2.0 + rg.cos((0.5 + x * x) ** 3) ** 2)),
        (-0.5044929976591661, 0.37579981565147036, 5000, 2.0 ** rg.sin(-x - x * (2.0 + x * x) ** 2)),
    ],
)
def test_functions_of_polynomials_keep_numpys_accuracy_along_an_axis(start, stop, num, f):
    grid = rg.Grid(x=(start, stop, num))
    assert_close(rg.evaluate(f, grid), numpy_values(f, grid), 1e-12, 1e-14, str(f))


def test_the_result_is_a_new_c_ordered_float64_array_of_the_grid_shape():
    a = rg.evaluate(x * 10 + y, GRID)
    assert a.shape == (4, 3) and a.dtype == np.float64 and a.flags.c_contiguous and a.flags.writeable
    np.testing.assert_allclose(a, np.linspace(0, 10, 4)[:, None] + np.linspace(-1, 1, 3)[None, :], atol=1e-14)


def test_keyword_axes_build_the_grid_in_order():
    a = rg.evaluate(x * 10 + y, x=(0.0, 1.0, 4), y=(-1.0, 1.0, 3))
    np.testing.assert_array_equal(a, rg.evaluate(x * 10 + y, GRID))
    assert rg.evaluate(y, y=(0.0, 1.0, 2), x=(0.0, 1.0, 3)).shape == (2, 3)


def test_keyword_axes_of_equal_numbers_that_are_other_axes_give_their_own_grids():
    # 0.0 and -0.0 are equal floats but other last points; True and 1 are equal but a bool is no bound.
    assert not np.signbit(rg.evaluate(x, x=(1.0, 0.0, 3))[-1])
    assert np.signbit(rg.evaluate(x, x=(1.0, -0.0, 3))[-1])
    assert not np.signbit(rg.evaluate(x, x=(1.0, 0, 3))[-1])
    rg.evaluate(x, x=(1, 2.0, 1))
    with pytest.raises(TypeError, match="start must be a real number, got bool"):
        rg.evaluate(x, x=(True, 2.0, 1))
    with pytest.raises(TypeError, match="num must be an int, got a bool"):
        rg.evaluate(x, x=(1, 2.0, True))


def test_constants_fill_the_grid_and_a_grid_without_axes_gives_a_0d_array():
    np.testing.assert_array_equal(rg.evaluate(2.5, GRID), np.full((4, 3), 2.5))
    np.testing.assert_array_equal(rg.evaluate(rg.exp(rg.Const(1.0)) + y * 0, GRID), np.full((4, 3), np.e))
    a = rg.evaluate(rg.sin(rg.Const(0.5)), rg.Grid())
    assert a.shape == () and a[()] == pytest.approx(np.sin(0.5), rel=1e-15)


def test_an_expression_using_some_axes_is_constant_along_the_others():
    a = rg.evaluate(rg.sin(y), GRID)
    np.testing.assert_array_equal(a, np.broadcast_to(a[0], a.shape))


def test_out_is_filled_in_place_and_returned_without_a_new_array():
    grid = rg.Grid(x=(0.0, 1.0, 1000), y=(0.0, 1.0, 1000))
    f = rg.sin(x) * rg.exp(-y)
    expected = rg.evaluate(f, grid)
    out = np.full(grid.shape, np.nan)
    tracemalloc.start()
    try:
        result = rg.evaluate(f, grid, out=out)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert result is out
    assert peak < out.nbytes // 8
    np.testing.assert_array_equal(out, expected)


def test_boxes_equal_the_same_slice_of_the_whole_grid():
    grid = rg.Grid(x=(0.0, 2.0, 37), y=(-1.0, 1.0, 1025))
    f = rg.cos(x + y) * rg.exp(-y) + x**3
    whole = rg.evaluate(f, grid)
    for lo, hi in [((0, 0), (37, 1025)), ((3, 5), (4, 1000)), ((10, 517), (30, 1025)), ((36, 0), (37, 1))]:
        box = rg.evaluate_box(f, grid, lo, hi)
        np.testing.assert_array_equal(box, whole[lo[0] : hi[0], lo[1] : hi[1]])
    out = np.empty((2, 3))
    assert rg.evaluate_box(f, grid, np.array([1, 2]), [3, 5], out=out, threads=2) is out
    np.testing.assert_array_equal(out, whole[1:3, 2:5])


def test_thread_counts_give_the_same_bits():
    grid = rg.Grid(x=(0.0, 3.0, 300), y=(0.0, 1.0, 700))
    f = rg.sin(x * y) + rg.sqrt(1 + x)
    first = rg.evaluate(f, grid, threads=1)
    for threads in (None, 2, 5, 64):
        np.testing.assert_array_equal(rg.evaluate(f, grid, threads=threads), first)


def test_an_empty_box_returns_an_empty_array_without_running_the_plan(monkeypatch):
    def refuse(*args):
        raise AssertionError("the plan ran on an empty box")

    plan = type("P", (), {"evaluate": refuse})()

    class Plans:
        def __call__(self, expr, grid, params):
            return plan

        def cached(self, expr, grid, params):
            return plan

    monkeypatch.setattr(evaluation, "_plan", Plans())
    assert rg.evaluate_box(x, GRID, (1, 0), (1, 3)).shape == (0, 3)
    out = np.empty((2, 0))
    assert rg.evaluate_box(x, GRID, (1, 2), (3, 2), out=out) is out


def test_one_cached_plan_serves_concurrent_calls():
    grid = rg.Grid(x=(0.0, 1.0, 1600), y=(0.0, 1.0, 900))
    f = rg.sin(x) * rg.exp(-y)
    whole = rg.evaluate(f, grid)
    failures = []

    def rows(i):
        try:
            for _ in range(3):
                box = rg.evaluate_box(f, grid, (100 * i, 0), (100 * i + 100, 900), threads=2)
                if not np.array_equal(box, whole[100 * i : 100 * i + 100]):
                    failures.append(f"rows {100 * i}: values differ")
        except Exception as error:  # reported below, with the thread's box
            failures.append(f"rows {100 * i}: {error!r}")

    workers = [threading.Thread(target=rows, args=(i,)) for i in range(16)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert failures == []


def test_plans_are_cached_for_repeated_calls():
    f = rg.tan(x) + y
    rg.evaluate(f, GRID)
    before = evaluation._plan.cache_info().hits
    rg.evaluate(rg.tan(rg.Axis("x")) + rg.Axis("y"), rg.Grid(x=(0.0, 1.0, 4), y=(-1.0, 1.0, 3)))
    rg.evaluate_box(f, GRID, (0, 0), (1, 1))
    assert evaluation._plan.cache_info().hits == before + 2


def test_cached_plans_hold_few_bytes_of_grid_points():
    cache = evaluation._plan
    cache.cache_clear()
    small = [rg.Grid(x=np.linspace(0.0, 1.0 + i, 2**20)) for i in range(12)]  # 8 MiB each
    for grid in small:
        rg.evaluate(x, grid)
        info = cache.cache_info()
        assert info.nbytes <= evaluation._PLAN_CACHE_BYTES and info.entries <= evaluation._PLAN_CACHE_ENTRIES
    # As many as the budget holds: the points and the little the plan and the expression take.
    info = cache.cache_info()
    assert info.entries == evaluation._PLAN_CACHE_BYTES // (info.nbytes // info.entries)
    assert 2**23 * info.entries < info.nbytes < (2**23 + 2**12) * info.entries
    # The most recent are kept; a grid holding more than the whole budget is never cached.
    hits = cache.cache_info().hits
    rg.evaluate(x, small[-1])
    assert cache.cache_info().hits == hits + 1
    huge = rg.Grid(x=np.linspace(0.0, 1.0, evaluation._PLAN_CACHE_BYTES // 8 + 1))
    misses = cache.cache_info().misses
    for _ in range(2):
        np.testing.assert_array_equal(rg.evaluate(x, huge), huge.coords("x"))
    assert cache.cache_info().misses == misses + 2
    # Grids of (start, stop, num) axes hold no points, however many: the entry limit alone applies.
    for i in range(2 * evaluation._PLAN_CACHE_ENTRIES):
        rg.evaluate_box(x, rg.Grid(x=(0.0, 1.0 + i, 10**12)), (0,), (3,))
    assert cache.cache_info().entries == evaluation._PLAN_CACHE_ENTRIES
    cache.cache_clear()


def test_grids_evaluated_once_and_dropped_leave_memory_bounded():
    pytest.importorskip("psutil")
    code = textwrap.dedent(
        """
        import gc
        import numpy as np, psutil
        import ravelin_grid as rg
        rg.evaluate(1.0, x=(0.0, 1.0, 2))
        start = psutil.Process().memory_info().rss
        for i in range(12):
            g = rg.Grid(x=np.linspace(-1.0, 1.0 + i, 10**7))
            assert rg.evaluate(g.x * 2.0 - 1.0, g)[-1] == 2.0 * (1.0 + i) - 1.0
            del g
            gc.collect()
        print((psutil.Process().memory_info().rss - start) // 2**20)
        """
    )
    parent = os.path.dirname(os.path.dirname(os.path.abspath(rg.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (parent, os.environ.get("PYTHONPATH")) if p))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    # Twelve grids of 80 MB points each; what stays is the cache's budget at most, and the allocator's slack.
    assert int(result.stdout) < 200, f"{result.stdout.strip()} MiB stay resident after the grids are gone"


def chain(n, seed=0):
    """An expression of 3n + 2 nodes, distinct for each seed."""
    f = x + seed
    for _ in range(n):
        f = f * 1.0001 + y
    return f


def wheres(n, seed=0):
    """A where of a where of ...: 7n + 1 nodes whose expanded sizes grow to ints of thousands of bits."""
    f = x + seed
    for _ in range(n):
        f = rg.where(f > 1.0, f - 1.0, f * 2.0)
    return f


def text(n, seed=0):
    rng = random.Random(seed)
    return " + ".join(f"{rng.random():.6f}*sin(x*{rng.random():.5f}+y)" for _ in range(n))


def with_params(n, seed=0):
    f = x + seed
    for _ in range(n):
        f = f * rg.Param("a") + y
    return f


EXPRESSIONS = [(chain, 20000), (wheres, 3000), (lambda n, seed=0: rg.parse(text(n, seed)), 3000), (with_params, 20000)]


@pytest.mark.parametrize(("make", "n"), EXPRESSIONS, ids=["chain", "wheres", "text", "params"])
def test_a_cached_plan_counts_the_bytes_it_keeps(make, n):
    """The expression's nodes, the records of one with parameters and the native plan: no fewer bytes
    than they take, and not many more."""
    cache = evaluation._plan
    cache.cache_clear()
    tracemalloc.start()
    try:
        f = make(n)
        expression, _ = tracemalloc.get_traced_memory()
        rg.evaluate(f, GRID, params={"a": 1.0})
        held, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    plan = cache(f, GRID, {"a": 1.0})
    assert cache.cache_info().entries == 1
    counted = cache.cache_info().nbytes
    python = expression + max(held - expression, 0)  # the records of an expression with parameters
    assert expression + plan.nbytes <= counted <= 1.25 * python + plan.nbytes, (expression, held, plan.nbytes)
    cache.cache_clear()


def test_large_expressions_evaluated_once_and_dropped_leave_the_budget_at_most(monkeypatch):
    """What the cache keeps of expressions no one holds any more: within its budget (a small one here),
    far less than the expressions took."""
    budget = 4 * 2**20
    cache = evaluation._PlanCache(evaluation._PLAN_CACHE_ENTRIES, budget)
    monkeypatch.setattr(evaluation, "_plan", cache)
    built = 0
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        for seed in range(16):
            make, n = EXPRESSIONS[seed % len(EXPRESSIONS)]
            before, _ = tracemalloc.get_traced_memory()
            f = make(n // 8, seed)
            built += tracemalloc.get_traced_memory()[0] - before
            rg.evaluate(f, GRID, params={"a": 1.0})
            del f
            info = cache.cache_info()
            assert info.nbytes <= budget and info.entries <= evaluation._PLAN_CACHE_ENTRIES
        gc.collect()
        kept = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert built > 3 * budget
    assert kept <= budget, f"{kept / 2**20:.1f} MiB kept of {built / 2**20:.1f} MiB built"


def test_a_native_plan_says_the_bytes_it_holds():
    """Plan.nbytes against the memory plans of a large expression take: operations, and the copy of an
    axis's points it cannot read in place."""
    pytest.importorskip("psutil")
    code = textwrap.dedent(
        """
        import gc
        import numpy as np, psutil
        import ravelin_grid as rg
        from ravelin_grid import _native
        from ravelin_grid.lower import records
        x, y = rg.Axis("x"), rg.Axis("y")
        f = x
        for _ in range(40000):
            f = rg.sin(f * 1.0001) + y
        grid = rg.Grid(x=(0.0, 1.0, 5), y=(0.0, 1.0, 3))
        out = records(f, grid)
        for axes in ([grid.spec("x"), grid.spec("y")], [grid.spec("x"), np.linspace(0.0, 1.0, 10**6)]):
            gc.collect()
            start = psutil.Process().memory_info().rss
            plans = [_native.Plan(out, axes) for _ in range(20)]
            print(plans[0].nbytes * len(plans), psutil.Process().memory_info().rss - start)
            del plans
        """
    )
    parent = os.path.dirname(os.path.dirname(os.path.abspath(rg.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (parent, os.environ.get("PYTHONPATH")) if p))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    for line in result.stdout.split("\n")[:2]:
        said, grown = map(int, line.split())
        assert 0.6 * grown < said < 1.6 * grown, (
            f"the plans say {said / 2**20:.0f} MiB and took {grown / 2**20:.0f} MiB"
        )


# ---- refused arguments ---------------------------------------------------------------------------------


def fresh_out():
    return np.full(GRID.shape, -7.0)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda out: rg.evaluate(x, GRID, out=out, threads=0), ValueError, "at least 1"),
        (lambda out: rg.evaluate(x, GRID, out=out, threads=-2), ValueError, "at least 1"),
        (lambda out: rg.evaluate(x, GRID, out=out, threads=2.0), TypeError, "threads"),
        (lambda out: rg.evaluate(x, GRID, out=out, threads=True), TypeError, "bool"),
        (lambda out: rg.evaluate(x, GRID, out=out, threads="4"), TypeError, "threads"),
        (lambda out: rg.evaluate(x, GRID, out=out, x=(0, 1, 4), y=(0, 1, 3)), TypeError, "not both"),
        (lambda out: rg.evaluate(x, out=out), TypeError, "Grid"),
        (lambda out: rg.evaluate(x, "x", out=out), TypeError, "Grid"),
        (lambda out: rg.evaluate(x, out=out, x=(0, 1, 0), y=(0, 1, 3)), ValueError, "at least 1"),
        (lambda out: rg.evaluate(rg.Axis("z") + x, GRID, out=out), ValueError, r"'z'.*axes are x, y"),
        (lambda out: rg.evaluate([1.0], GRID, out=out), TypeError, "list"),
        (lambda out: rg.evaluate(None, GRID, out=out), TypeError, "NoneType"),
        (lambda out: rg.evaluate_box(x, GRID, (0, 0), (5, 3), out=out), ValueError, "'x'"),
        (lambda out: rg.evaluate_box(x, GRID, (0, -1), (4, 3), out=out), ValueError, "'y'"),
        (lambda out: rg.evaluate_box(x, GRID, (3, 0), (2, 3), out=out), ValueError, "lo <= hi"),
        (lambda out: rg.evaluate_box(x, GRID, (0,), (4,), out=out), ValueError, "2 axes"),
        (lambda out: rg.evaluate_box(x, GRID, (0, 0.0), (4, 3), out=out), TypeError, "ints"),
        (lambda out: rg.evaluate_box(x, GRID, (0, True), (4, 3), out=out), TypeError, "bool"),
        (lambda out: rg.evaluate_box(x, GRID, "00", (4, 3), out=out), TypeError, "sequence"),
        (lambda out: rg.evaluate_box(x, GRID, 0, (4, 3), out=out), TypeError, "sequence"),
        (lambda out: rg.evaluate_box(x, GRID, np.zeros(2), (4, 3), out=out), TypeError, "dtype"),
        (lambda out: rg.evaluate_box(x, (4, 3), (0, 0), (4, 3), out=out), TypeError, "Grid"),
        (lambda out: rg.evaluate_box(x, GRID, (0, 0), (4, 3), out=out, threads=0), ValueError, "threads"),
    ],
)
def test_bad_arguments_are_refused_and_nothing_is_written(call, error, message):
    out = fresh_out()
    with pytest.raises(error, match=message):
        call(out)
    np.testing.assert_array_equal(out, fresh_out())


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: rg.evaluate("a * x", GRID, param={"a": 2.0}),
            "unknown keyword argument 'param'; did you mean params=?",
        ),
        (lambda: rg.evaluate(x, GRID, thread=2), "unknown keyword argument 'thread'; did you mean threads=?"),
        (lambda: rg.evaluate(x, GRID, dtpye=np.float32), "did you mean dtype=?"),
        (lambda: rg.evaluate(x, GRID, progress=True), "unknown keyword argument 'progress'; the keywords are out, "),
        # Without a Grid, a keyword close to an option is an axis only when its value is one.
        (lambda: rg.evaluate(x, x=(0, 1, 4), param={"a": 2.0}), "did you mean params=?"),
        (lambda: rg.sum(x, GRID, axes="x"), "unknown keyword argument 'axes'; did you mean axis=?"),
        (lambda: rg.argmax(x, GRID, thread=2), "did you mean threads=?"),
        (lambda: rg.integrate(x, GRID, metod="simpson"), "did you mean method=?"),
        (lambda: rg.mean(x, GRID, metod="simpson"), "unknown keyword argument 'metod'; the keywords are axis, "),
    ],
)
def test_a_misspelt_keyword_is_named_with_the_one_meant(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


def test_an_axis_named_like_an_option_is_an_axis():
    values = rg.evaluate(rg.Axis("thread"), thread=(0.0, 1.0, 3))
    np.testing.assert_array_equal(values, [0.0, 0.5, 1.0])


@pytest.mark.parametrize(
    "out, error, message",
    [
        ([[0.0] * 3] * 4, TypeError, "NumPy array"),
        (np.zeros((4, 3), dtype=np.float16), TypeError, "float64"),
        (np.zeros((4, 3), dtype=">f8"), TypeError, "float64"),
        (np.zeros((4, 3), dtype=np.complex128), TypeError, "float64"),
        (np.zeros((3, 4)), ValueError, "shape"),
        (np.zeros(12), ValueError, "shape"),
        (np.zeros((4, 3), order="F"), ValueError, "C-contiguous"),
        (np.zeros((4, 6))[:, ::2], ValueError, "C-contiguous"),
        (np.zeros((4, 3)).T.copy().T, ValueError, "C-contiguous"),
    ],
)
def test_unusable_out_arrays_are_refused(out, error, message):
    before = np.array(out, copy=True)
    with pytest.raises(error, match=message):
        rg.evaluate(x, GRID, out=out)
    np.testing.assert_array_equal(np.asarray(out), before)


def test_a_read_only_out_is_refused():
    out = np.zeros(GRID.shape)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        rg.evaluate(x, GRID, out=out)
    assert not out.any()


def test_deep_expressions_evaluate_without_recursion():
    # A left-deep sum of 30,001 terms: every step of the evaluator is a flat list, whatever the depth.
    f = x
    for _ in range(30_000):
        f = f + x
    got = rg.evaluate(f, GRID)
    want = np.broadcast_to(GRID.coords("x")[:, None], GRID.shape)
    total = want.copy()
    for _ in range(30_000):
        total = total + want
    np.testing.assert_array_equal(got, total)


def test_grids_beyond_a_64_bit_index_are_refused():
    grid = rg.Grid(x=(0.0, 1.0, 2**32), y=(0.0, 1.0, 2**31 + 1))
    with pytest.raises(ValueError, match="2\\*\\*63"):
        rg.evaluate(x, grid)
    with pytest.raises(ValueError, match="2\\*\\*63"):
        rg.evaluate_box(x, grid, (0, 0), (1, 1))


def test_a_result_larger_than_the_memory_is_a_memory_error_before_allocating():
    with pytest.raises(MemoryError, match="GiB"):
        rg.evaluate(x, rg.Grid(x=(0.0, 1.0, 10**7), y=(0.0, 1.0, 10**7)))


def test_the_memory_check_reads_the_available_memory_only_for_large_new_arrays(monkeypatch):
    monkeypatch.setattr(evaluation, "available_memory", lambda: 2**20)
    grid = rg.Grid(x=(0.0, 1.0, 2**23 + 1))
    with pytest.raises(MemoryError, match="available"):
        rg.evaluate(x, grid)
    assert rg.evaluate(x, rg.Grid(x=(0.0, 1.0, 1000))).shape == (1000,)
    # With out given nothing is new: the walk computes an axis's points as it goes.
    out = np.empty(grid.shape)
    assert rg.evaluate(x, grid, out=out) is out
    assert rg.evaluate_box(x, grid, (5,), (7,)).shape == (2,)


def test_the_tightest_cgroup_limit_bounds_the_available_memory(monkeypatch, tmp_path):
    def files(limit, usage):
        (tmp_path / f"limit{limit}").write_text(f"{limit}\n")
        (tmp_path / f"usage{limit}").write_text(f"{usage}\n")
        return (str(tmp_path / f"limit{limit}"), str(tmp_path / f"usage{limit}"))

    pairs = [files("max", 5), files(10**12, 10**11), files(3 * 10**6, 10**6), ("/nonexistent", "/nonexistent")]
    monkeypatch.setattr(system, "_cgroup_files", lambda: pairs)
    assert system._cgroup_available() == 2 * 10**6
    assert system.available_memory() == 2 * 10**6
    monkeypatch.setattr(system, "_cgroup_files", lambda: pairs[:1])
    assert system._cgroup_available() is None


@pytest.mark.parametrize(
    ("own", "limits", "expected"),
    [
        # cgroup v2: the group's own limit, or its parent's when that leaves less; "max" is no limit.
        ("0::/a/b\n", {"v2/a/b": ("3000000", "1000000")}, 2 * 10**6),
        ("0::/a/b\n", {"v2/a": ("5000000", "4500000"), "v2/a/b": ("max", "100")}, 5 * 10**5),
        ("0::/a/b\n", {"v2/a/b": ("max", "100")}, None),
        # cgroup v1: the memory controller's group below where its hierarchy is mounted, and those above it.
        ("3:memory:/c/d\n0::/\n", {"v1/c": ("2000000", "500000"), "v1/c/d": ("9000000000", "10")}, 15 * 10**5),
        ("3:cpu:/c/d\n", {"v1/c": ("2000000", "500000")}, None),
    ],
)
def test_the_memory_limits_of_the_group_and_those_above_it_bound_the_available_memory(
    monkeypatch, tmp_path, own, limits, expected
):
    (tmp_path / "self-cgroup").write_text(own)
    mount = f"20 1 0:30 / {tmp_path / 'v1'} rw,relatime shared:1 - cgroup cgroup rw,memory\n"
    (tmp_path / "mountinfo").write_text(mount)
    for directory, (limit, usage) in limits.items():
        group = tmp_path / directory
        group.mkdir(parents=True, exist_ok=True)
        names = (
            ("memory.max", "memory.current")
            if directory.startswith("v2")
            else ("memory.limit_in_bytes", "memory.usage_in_bytes")
        )
        (group / names[0]).write_text(limit + "\n")
        (group / names[1]).write_text(usage + "\n")
    monkeypatch.setattr(system, "CGROUP_ROOT", str(tmp_path / "v2"))
    monkeypatch.setattr(system, "SELF_CGROUP", str(tmp_path / "self-cgroup"))
    monkeypatch.setattr(system, "SELF_MOUNTINFO", str(tmp_path / "mountinfo"))
    assert system._cgroup_available() == expected


def test_available_memory_is_known_here():
    available = system.available_memory()
    assert available is None or available > 0
