"""Several reductions in one pass: each result has the bits its own function gives, whatever the threads,
the chunks and the axes kept, of the axes, the parameters and arrays alike, and the expressions are walked
once (once per last axis they use)."""

import importlib

import numpy as np
import pytest

import ravelin_grid as rg

# The module, whose name the function rg.reduce takes in the package.
reduction = importlib.import_module("ravelin_grid.reduce")

GRID = rg.Grid(x=(-1.0, 2.0, 31), y=(0.0, 1.0, 1201), z=(0.0, 0.5, 3))
F = rg.parse("exp(-(x**2 + y**2)) * cos(5*x) + z")
G = rg.grad(F)["x"]
SPECS = {
    "total": ("sum", F),
    "peak": ("max", F),
    "where": ("argmax", F),
    "low": ("min", G),
    "first low": ("argmin", G),
    "average": ("mean", G),
    "area": ("trapezoid", F),
    "fine area": ("simpson", G),
    "count": ("sum", "y > 0.5"),
    "share": ("mean", "y > 0.5"),
    "slow": ("max", "sin(3*x)"),
    "wave": ("sum", "exp(1j*(3*x - y)) + z"),
    "wave area": ("trapezoid", "exp(1j*(3*x - y)) + z"),
}


def alone(kind, expr, **options):
    if kind in ("trapezoid", "simpson"):
        return rg.integrate(expr, GRID, method=kind, **options)
    return getattr(rg, kind)(expr, GRID, **options)


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("axis", [None, "y", 0, ("x", "z")])
@pytest.mark.parametrize("threads", [1, 4])
def test_each_result_has_the_bits_of_its_own_function(axis, threads):
    specs = {name: spec for name, spec in SPECS.items() if axis in (None, "y", 0) or not spec[0].startswith("arg")}
    results = rg.reduce(specs, GRID, axis=axis, threads=threads)
    assert list(results) == list(specs)
    for name, (kind, expr) in specs.items():
        assert same(results[name], alone(kind, expr, axis=axis)), name


@pytest.mark.parametrize(
    ("axis", "chunks"),
    [(None, (10, 300, 3)), (None, ((1, 30), (600, 601), (2, 1))), ("y", (16, 500, 1)), (("x", "z"), (31, 100, 3))],
)
def test_lazy_results_have_the_bits_of_their_own_functions_and_share_their_tasks(axis, chunks, monkeypatch):
    dask = pytest.importorskip("dask")
    walked = []
    states = reduction._Together.states

    def counted(self, lo, hi, *args, **kwargs):
        walked.append((lo, hi))
        return states(self, lo, hi, *args, **kwargs)

    monkeypatch.setattr(reduction._Together, "states", counted)
    specs = {name: spec for name, spec in SPECS.items() if axis in (None, "y") or not spec[0].startswith("arg")}
    results = rg.reduce(specs, GRID, axis=axis, chunks=chunks)
    assert list(results) == list(specs)
    computed = dask.compute(*results.values(), scheduler="threads", num_workers=4)
    # One task per chunk of the grid reduces every expression: none is walked again for another result.
    chunk_count = np.prod([len(sizes) for sizes in rg.to_dask("x", GRID, chunks=chunks).chunks])
    assert len(walked) == chunk_count
    for (name, (kind, expr)), value in zip(specs.items(), computed):
        assert same(value, alone(kind, expr, axis=axis)), name
        assert same(value, alone(kind, expr, axis=axis, chunks=chunks).compute(scheduler="sync")), name


# Arrays read along each axis and across the grid, with NaN, infinities and both signs of zero.
PROFILE = np.linspace(-2.0, 2.0, GRID.shape[1]).reshape(-1, 1)
PROFILE[[5, 700], 0] = [np.nan, -0.0]
FIELD = np.random.default_rng(7).standard_normal(GRID.shape)
FIELD[3, 4, 1], FIELD[20, 900, 2] = np.inf, -np.inf
ARRAY_SPECS = {
    "total": ("sum", "a * exp(-y) + x"),
    "peak": ("max", "b * a"),
    "where": ("argmin", "b - z"),
    "area": ("simpson", "b * sin(x) + a"),
    "wave": ("mean", "exp(1j*x) * b"),
    "same": ("max", "a * exp(-y) + x"),
}


@pytest.mark.parametrize("axis", [None, "x"])
@pytest.mark.parametrize("lazy", [False, True])
def test_arrays_are_read_as_each_function_reads_them(axis, lazy):
    arrays = {"a": PROFILE, "b": FIELD}
    options = {}
    if lazy:
        dask_array = pytest.importorskip("dask.array")
        arrays = {
            "a": dask_array.from_array(PROFILE, chunks=(400, 1)),
            "b": dask_array.from_array(FIELD, chunks=(7, 500, 2)),
        }
        options = {"chunks": (10, 300, 3)}
    results = rg.reduce(ARRAY_SPECS, GRID, axis=axis, arrays=arrays, **options)
    if lazy:
        results = dict(zip(results, pytest.importorskip("dask").compute(*results.values())))
    for name, (kind, expr) in ARRAY_SPECS.items():
        assert same(results[name], alone(kind, expr, axis=axis, arrays={"a": PROFILE, "b": FIELD})), name


def test_a_list_of_pairs_gives_a_list_and_keyword_axes_work():
    results = rg.reduce([("sum", "x * a"), ("argmax", "x")], x=(0.0, 1.0, 11), params={"a": 2.0})
    assert results == [11.0, 10]


def test_the_expressions_are_walked_once_per_last_axis(monkeypatch):
    walks = reduction._walks
    calls = []

    class Counted:
        def __init__(self, plan):
            self.plan = plan

        def reduce_several(self, specs, *args):
            calls.append(len(specs))
            return self.plan.reduce_several(specs, *args)

    monkeypatch.setattr(reduction, "_walks", lambda *a: [(group, Counted(plan)) for group, plan in walks(*a)])
    # F and the waves (two parts each) use z last; F's derivative along x, and y > 0.5, use y last; sin(3x)
    # uses x alone.
    rg.reduce({name: spec for name, spec in SPECS.items() if name != "slow"}, GRID)
    assert sorted(calls) == [6, 8]
    calls.clear()
    rg.reduce(SPECS, GRID)
    assert sorted(calls) == [1, 6, 8]


@pytest.mark.parametrize(
    ("specs", "options", "error", "match"),
    [
        ({"a": F}, {}, TypeError, "reduction 'a' must be a .kind, expression. pair"),
        ({"a": ("median", F)}, {}, ValueError, "the kind must be one of"),
        ([("argmax", F)], {"axis": ("x", "y")}, TypeError, "one axis"),
        (F, {}, TypeError, "mapping of names to .kind, expression. pairs"),
        ({"a": ("sum", "w")}, {}, ValueError, "unknown name 'w'"),
        ({"a": ("max", "exp(1j*x)")}, {}, TypeError, "complex numbers have no order"),
        ({"a": ("sum", rg.Array("a") * 2)}, {"arrays": {"b": np.ones(3)}}, ValueError, "reads the array .a."),
        ({"a": ("sum", "a * x")}, {"arrays": {"a": np.ones(4)}}, ValueError, "does not broadcast"),
        ({"a": ("sum", F)}, {"chunks": 0}, ValueError, "chunk"),
        ({"a": ("sum", F)}, {"chunk": 10}, TypeError, "did you mean chunks="),
    ],
)
def test_refused_reductions(specs, options, error, match):
    with pytest.raises(error, match=match):
        rg.reduce(specs, GRID, **options)
