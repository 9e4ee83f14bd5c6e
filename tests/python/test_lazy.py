"""to_dask and to_zarr: lazy graphs without data, values bit for bit equal to evaluate for any chunking and
scheduler (local and a two-process cluster), chunk errors, Zarr targets, and a grid larger than the
cluster's memory written out of core."""

import os
import pickle
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import ravelin_grid as rg

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")
psutil = pytest.importorskip("psutil")

PACKAGE_PARENT = str(Path(rg.__file__).resolve().parents[1])


def bits(values):
    """The values as integers: equal arrays of these are equal bit for bit, NaN and -0.0 included."""
    return np.ascontiguousarray(values, dtype=np.float64).view(np.int64)


def assert_bitwise_equal(actual, expected):
    assert actual.shape == expected.shape
    assert actual.dtype == np.float64
    np.testing.assert_array_equal(bits(actual), bits(expected))


GRID_2D = rg.Grid(x=(0.0, 3.0, 37), y=(-1.0, 2.0, 23))
EXPR_2D = "sin(x) * exp(-y**2) + x * y - 1 / (1 + y**2)"


@pytest.fixture(scope="module")
def cluster_client():
    """Two worker processes, one thread each, 1 GB of memory each; workers import the package from the
    same place as the tests."""
    previous = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_PARENT, previous) if p)
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, memory_limit="1GB", dashboard_address=":0"
    )
    client = distributed.Client(cluster, set_as_default=False)
    try:
        yield client
    finally:
        client.close()
        cluster.close()
        if previous is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = previous


# ---- values ------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "chunks",
    [
        "auto",
        10,
        (10, 5),
        (36, 22),  # a last chunk of one point on each axis
        ((5, 32), (1, 2, 20)),  # ragged
        ((1,) * 37, (23,)),
        -1,
        (None, 7),
        {0: 9, 1: -1},
        "1KiB",
    ],
)
def test_values_equal_evaluate_for_any_chunking(chunks):
    expected = rg.evaluate(EXPR_2D, GRID_2D)
    array = rg.to_dask(EXPR_2D, GRID_2D, chunks)
    assert array.shape == GRID_2D.shape and array.dtype == np.float64
    assert_bitwise_equal(array.compute(scheduler="sync"), expected)


@pytest.mark.parametrize(
    ("grid", "expr", "chunks"),
    [
        (rg.Grid(t=(-5.0, 5.0, 1001)), "exp(0.1 * t) * sin(t) + t**3", ((100, 1, 899, 1),)),
        (rg.Grid(a=(0.0, 1.0, 9), b=(2.0, -2.0, 8), c=(0.0, 6.0, 7)), "(a + b + c)**2 * cos(b * c)", (4, 3, 5)),
        (rg.Grid(x=np.linspace(-1.0, 1.0, 50), y=(0.0, 1.0, 1)), "sqrt(x**2 + y**2)", ((25, 25), (1,))),
        (rg.Grid(x=(0.0, 1.0, 20)), "log(x)", 3),  # -inf at the first point
        (rg.Grid(x=(0.0, 1.0, 4), y=(0.0, 1.0, 5)), "2.5", 2),  # a constant fills the grid
    ],
)
@pytest.mark.parametrize("scheduler", ["threads", "sync"])
def test_values_on_local_schedulers(grid, expr, chunks, scheduler):
    assert_bitwise_equal(rg.to_dask(expr, grid, chunks).compute(scheduler=scheduler), rg.evaluate(expr, grid))


def test_grid_without_axes_is_one_chunk():
    grid = rg.Grid()
    array = rg.to_dask("pi", grid)
    assert array.shape == () and array.numblocks == ()
    assert float(array.compute()) == float(rg.evaluate("pi", grid))


def test_slices_and_reductions_behave_as_on_any_dask_array():
    array = rg.to_dask(EXPR_2D, GRID_2D, (8, 6))
    expected = rg.evaluate(EXPR_2D, GRID_2D)
    assert_bitwise_equal(array[3:30:4, ::-2].compute(), expected[3:30:4, ::-2])
    assert float(array.max().compute()) == float(expected.max())


def test_accepts_expression_objects_and_numbers():
    grid = rg.Grid(x=(0.0, 1.0, 11))
    assert_bitwise_equal(rg.to_dask(rg.sin(grid.x) * 2, grid, 4).compute(), rg.evaluate("sin(x) * 2", grid))
    assert_bitwise_equal(rg.to_dask(3, grid, 4).compute(), np.full(11, 3.0))


# ---- the graph ---------------------------------------------------------------------------------------------


def test_graph_holds_no_values_even_for_a_grid_far_larger_than_memory():
    grid = rg.Grid(x=(0.0, 1.0, 100_000), y=(0.0, 1.0, 100_000))  # 80 GB of values
    started = time.perf_counter()
    array = rg.to_dask("sin(x) * cos(y)", grid, 10_000)
    graph = dict(array.__dask_graph__())
    assert time.perf_counter() - started < 5
    assert len(graph) == 100 + 1  # the chunks and the one key holding the expression and the grid
    assert not any(isinstance(value, np.ndarray) for task in graph.values() for value in _leaves(task))
    assert len(pickle.dumps(graph)) < 100 * 500


def _leaves(task):
    stack = [task]
    while stack:
        item = stack.pop()
        if isinstance(item, (tuple, list)):
            stack.extend(item)
        else:
            yield item


def test_names_are_deterministic_and_distinguish_expressions_grids_and_chunks():
    name = rg.to_dask("x * y", GRID_2D, 10).name
    assert rg.to_dask("x * y", GRID_2D, 10).name == name
    assert rg.to_dask("y * x", GRID_2D, 10).name != name
    assert rg.to_dask("x * y", GRID_2D, 11).name != name
    assert rg.to_dask("x * y", rg.Grid(x=(0.0, 3.0, 37), y=(-1.0, 2.5, 23)), 10).name != name


# ---- refused arguments --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("chunks", "message"),
    [
        (0, "positive"),
        (-2, "positive"),
        ((10, 0), "positive"),
        (((37,), (0, 23)), "positive|at least one point"),
        (((10, 26), (23,)), "add up"),
        (((37,), (20, 20)), "add up"),
        ((5,), "same length|dimension"),
        (1.5, "integer"),
        ("nonsense", "interpret"),
        (True, "number"),
        (None, "chunks"),
        # Sizes that are not whole numbers: never rounded down to fewer points than the axis has.
        (((18.5, 18.5), (23,)), r"axis 'x'.* 18\.5; give 18 or 19"),
        (((37,), (11.5, 11.5)), r"axis 'y'.* 11\.5; give 11 or 12"),
        (np.float64(5.5), r"axis 'x'.* 5\.5; give 5 or 6"),
        ((10, float("nan")), r"axis 'y': the chunk size nan is not a number of points; give a positive"),
        (float("inf"), r"axis 'x': the chunk size inf"),
        (((37.0,), (float("nan"),)), r"axis 'y'.* nan"),
        # Sizes that add up to more or fewer points, however large.
        (((10**30, -(10**30) + 37), (23,)), r"axis 'x'.* positive"),
        (((37,), (10**30,)), r"axis 'y'.* add up to 10{30}, not to the axis's 23 points: give sizes that add up to 23"),
        (((-1, 38), (23,)), r"axis 'x'.* positive, got -1"),
        (((37,), (None, 23)), r"axis 'y'.* not None"),
        # Byte sizes that are not positive.
        ("-5MiB", r"axis 'x': the byte size '-5MiB' is not positive; give one such as '64MiB'"),
        ("0B", r"'0B' is not positive"),
        ((10, "-1"), r"axis 'y': the byte size '-1'"),
        (("1KiB", "2KiB"), "consistent"),
        # Not numbers.
        ((complex(5), 7), r"axis 'x'.* not \(5\+0j\)"),
        ((10, b"5"), r"axis 'y'.* not b'5'"),
        ((np.bool_(True), 7), r"axis 'x'.* not True"),
        # Dicts name the grid's axes, by name or index, each once.
        ({"z": 3}, r"no axis 'z'; its axes are x, y"),
        ({2: 3}, r"no axis 2; its axes are indexed 0 to 1"),
        ({"x": 3, -2: 4}, r"both name axis 'x'"),
        ({1.0: 3}, r"axis name or index, got 1\.0"),
        ({"y": 0}, r"axis 'y'.* positive"),
        ((5, 7, 1), r"3 entries for a grid of 2 dimensions \(x, y\)"),
    ],
)
def test_invalid_chunks_are_value_errors_that_name_the_problem(chunks, message):
    with pytest.raises(ValueError, match=message):
        rg.to_dask("x", GRID_2D, chunks)


@pytest.mark.parametrize(
    ("chunks", "sizes"),
    [
        # Whole numbers as floats, NumPy scalars and arrays.
        (10.0, ((10, 10, 10, 7), (10, 10, 3))),
        ((np.int64(10), np.float32(20.0)), ((10, 10, 10, 7), (20, 3))),
        (((5.0, 32.0), (23.0,)), ((5, 32), (23,))),
        (np.array([10, 20]), ((10, 10, 10, 7), (20, 3))),
        (np.array(10), ((10, 10, 10, 7), (10, 10, 3))),
        ((np.array(10.0), np.array([20, 3])), ((10, 10, 10, 7), (20, 3))),
        ([[5, 32], [20, 3]], ((5, 32), (20, 3))),
        # A size beyond the axis is the whole axis, however large.
        (10**30, ((37,), (23,))),
        ((2**63, 10**30), ((37,), (23,))),
        (1e300, ((37,), (23,))),
        ((-1.0, None), ((37,), (23,))),
        # Dicts by name or index (negative from the end); an axis left out is whole.
        ({"x": 10}, ((10, 10, 10, 7), (23,))),
        ({"y": 10, 0: 20}, ((20, 17), (10, 10, 3))),
        ({-1: 10}, ((37,), (10, 10, 3))),
        ({}, ((37,), (23,))),
    ],
)
def test_chunk_forms_dask_reads_otherwise(chunks, sizes):
    array = rg.to_dask(EXPR_2D, GRID_2D, chunks)
    assert array.chunks == sizes
    assert_bitwise_equal(array.compute(scheduler="sync"), rg.evaluate(EXPR_2D, GRID_2D))


@pytest.mark.parametrize("chunks", ["auto", 10, (10, 5), (None, -1), ("auto", 4), "1KiB", ("1KiB", 7), "5", {0: 9}])
def test_chunk_forms_as_dask_reads_them(chunks):
    normalize_chunks = pytest.importorskip("dask.array.core").normalize_chunks
    assert rg.to_dask("x", GRID_2D, chunks).chunks == normalize_chunks(chunks, GRID_2D.shape, dtype=np.float64)


@pytest.mark.parametrize(
    "call",
    [
        lambda chunks, path: rg.to_dask("x", GRID_2D, chunks),
        lambda chunks, path: rg.to_zarr("x", GRID_2D, path, chunks),
        lambda chunks, path: rg.sum("x", GRID_2D, chunks=chunks),
        lambda chunks, path: rg.max("x", GRID_2D, axis="y", chunks=chunks),
    ],
)
def test_every_chunked_call_refuses_sizes_that_are_not_whole(call, tmp_path):
    with pytest.raises(ValueError, match=r"axis 'y'.* 11\.5; give 11 or 12"):
        call(((37,), (11.5, 11.5)), tmp_path / "f.zarr")
    assert os.listdir(tmp_path) == []


def test_an_axis_the_grid_lacks_is_refused_before_any_graph():
    with pytest.raises(ValueError, match="'z'"):
        rg.to_dask(rg.Axis("z") + 1, GRID_2D)


# ---- Zarr ----------------------------------------------------------------------------------------------------


def test_zarr_store_holds_the_values_the_axes_and_the_formula(tmp_path):
    path = tmp_path / "f.zarr"
    stored = rg.to_zarr(EXPR_2D, GRID_2D, path, chunks=(10, 7))
    assert_bitwise_equal(stored[...], rg.evaluate(EXPR_2D, GRID_2D))
    group = zarr.open_group(path, mode="r")
    assert sorted(group.array_keys()) == ["f", "x", "y"]
    reopened = group["f"]
    assert reopened.chunks == (10, 7)
    assert tuple(reopened.metadata.dimension_names) == ("x", "y")
    assert rg.parse(reopened.attrs["expression"]) == rg.parse(EXPR_2D)
    assert_bitwise_equal(reopened[...], rg.evaluate(EXPR_2D, GRID_2D))
    for axis in GRID_2D.names:
        assert tuple(group[axis].metadata.dimension_names) == (axis,)
        assert_bitwise_equal(group[axis][...], GRID_2D.coords(axis))
    assert os.listdir(tmp_path) == ["f.zarr"]


def test_zarr_without_compute_writes_when_the_delayed_runs(tmp_path):
    path = tmp_path / "f.zarr"
    delayed = rg.to_zarr(EXPR_2D, GRID_2D, str(path), chunks=10, compute=False)
    assert not path.exists()  # the store is written beside it, and moved there once complete
    delayed.compute()
    assert_bitwise_equal(zarr.open_array(path, path="f", mode="r")[...], rg.evaluate(EXPR_2D, GRID_2D))
    assert os.listdir(tmp_path) == ["f.zarr"]


@pytest.mark.parametrize("existing", ["file", "store", "empty directory"])
def test_existing_targets_are_refused_unless_overwrite(tmp_path, existing):
    path = tmp_path / "f.zarr"
    if existing == "file":
        path.write_text("not a store")
    elif existing == "store":
        rg.to_zarr("x", GRID_2D, path)
    else:
        path.mkdir()
    with pytest.raises(FileExistsError, match="overwrite=True"):
        rg.to_zarr("y", GRID_2D, path)
    rg.to_zarr("y", GRID_2D, path, chunks=(20, 20), overwrite=True)
    assert_bitwise_equal(zarr.open_array(path, path="f", mode="r")[...], rg.evaluate("y", GRID_2D))
    assert os.listdir(tmp_path) == ["f.zarr"]


def test_a_directory_that_is_not_a_store_is_never_replaced(tmp_path):
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "notes.txt").write_text("keep me")
    with pytest.raises(FileExistsError, match="not a Zarr store"):
        rg.to_zarr("x", GRID_2D, tmp_path / "data", overwrite=True)
    assert (tmp_path / "data" / "notes.txt").read_text() == "keep me"


def test_zarr_needs_one_chunk_size_per_axis(tmp_path):
    with pytest.raises(ValueError, match="one size along each axis"):
        rg.to_zarr("x", GRID_2D, tmp_path / "f.zarr", chunks=((5, 32), (23,)))
    assert not (tmp_path / "f.zarr").exists()


# ---- missing optional dependencies --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("function", "hidden", "extra"),
    [("to_dask", "dask", "dask"), ("to_zarr", "dask", "dask"), ("to_zarr", "zarr", "zarr")],
)
def test_missing_dependency_names_the_extra(monkeypatch, tmp_path, function, hidden, extra):
    for module in [name for name in sys.modules if name == hidden or name.startswith(hidden + ".")]:
        monkeypatch.setitem(sys.modules, module, None)
    monkeypatch.setitem(sys.modules, hidden, None)
    arguments = ("x", GRID_2D) + ((tmp_path / "f.zarr",) if function == "to_zarr" else ())
    with pytest.raises(ImportError, match=rf"pip install 'ravelin-grid\[{extra}\]'"):
        getattr(rg, function)(*arguments)


@pytest.mark.parametrize(
    ("call", "hidden", "message"),
    [
        (
            lambda path: rg.to_zarr("x", GRID_2D, path),
            ["dask", "zarr"],
            "to_zarr needs Dask and Zarr: pip install 'ravelin-grid[dask,zarr]'",
        ),
        (
            lambda path: rg.to_xarray("x", GRID_2D, chunks=5),
            ["xarray", "dask"],
            "to_xarray needs xarray and Dask: pip install 'ravelin-grid[xarray,dask]'",
        ),
        (
            lambda path: rg.to_xarray("x", GRID_2D),
            ["xarray", "dask"],  # no chunks: Dask is not needed
            "to_xarray needs xarray: pip install 'ravelin-grid[xarray]'",
        ),
    ],
)
def test_every_missing_dependency_is_named_at_once(monkeypatch, tmp_path, call, hidden, message):
    for top in hidden:
        for module in [name for name in sys.modules if name == top or name.startswith(top + ".")]:
            monkeypatch.setitem(sys.modules, module, None)
        monkeypatch.setitem(sys.modules, top, None)
    with pytest.raises(ImportError) as caught:
        call(tmp_path / "f.zarr")
    assert str(caught.value) == message
    assert not (tmp_path / "f.zarr").exists()


@pytest.mark.parametrize(
    "call",
    [
        lambda grid, path: rg.to_dask("x", grid),
        lambda grid, path: rg.to_zarr("x", grid, path),
        lambda grid, path: rg.to_xarray("x", grid),
        lambda grid, path: rg.to_xarray("x", grid, chunks=5),
        lambda grid, path: rg.plot("x", grid, path),
    ],
    ids=["to_dask", "to_zarr", "to_xarray", "to_xarray-chunks", "plot"],
)
@pytest.mark.parametrize(
    ("grid", "name"), [(None, "NoneType"), ({"x": (0.0, 1.0, 5)}, "dict"), ("x=0:1:5", "str"), (GRID_2D.shape, "tuple")]
)
def test_a_grid_that_is_not_a_grid_is_a_type_error(tmp_path, call, grid, name):
    with pytest.raises(TypeError, match=rf"^grid must be a Grid, got {name}$"):
        call(grid, tmp_path / "out")
    assert not (tmp_path / "out").exists()


# ---- a cluster of two worker processes ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("grid", "expr", "chunks"),
    [
        (GRID_2D, EXPR_2D, ((5, 32), (1, 2, 20))),
        (rg.Grid(a=(0.0, 1.0, 9), b=(2.0, -2.0, 8), c=(0.0, 6.0, 7)), "cos(a * b) + c**2", (4, 3, 5)),
    ],
)
def test_values_on_a_cluster_equal_evaluate(cluster_client, grid, expr, chunks):
    array = rg.to_dask(expr, grid, chunks)
    assert_bitwise_equal(cluster_client.compute(array).result(), rg.evaluate(expr, grid))


@pytest.mark.parametrize("compute", [True, False])
def test_zarr_through_a_cluster(cluster_client, tmp_path, compute):
    with cluster_client.as_current():
        written = rg.to_zarr(EXPR_2D, GRID_2D, tmp_path / "f.zarr", chunks=(9, 9), compute=compute)
        if not compute:
            # A worker moves the store into place, from the pickled staging.
            cluster_client.compute(written).result()
    assert_bitwise_equal(zarr.open_array(tmp_path / "f.zarr", path="f", mode="r")[...], rg.evaluate(EXPR_2D, GRID_2D))
    assert os.listdir(tmp_path) == ["f.zarr"]


class ResidentMemoryPeaks:
    """The largest memory of their own (unique set size) of some processes, sampled every few milliseconds
    while in use. (A process's own peak from getrusage, and its resident size, include pages it still
    shares with the process that started it, which can be large when the tests before made it so.)"""

    def __init__(self, pids):
        self.processes = [psutil.Process(pid) for pid in pids]
        self.peaks = dict.fromkeys(pids, 0)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._sample)

    def _sample(self):
        while not self.stop.is_set():
            for process in self.processes:
                self.peaks[process.pid] = max(self.peaks[process.pid], process.memory_full_info().uss)
            self.stop.wait(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc_info):
        self.stop.set()
        self.thread.join()


@pytest.mark.slow
def test_a_grid_larger_than_the_cluster_memory_is_written_chunk_by_chunk(cluster_client, tmp_path):
    grid = rg.Grid(x=(0.0, 10.0, 16384), y=(-1.0, 1.0, 32768))  # 4 GiB of values; the workers have 1 GB each
    expr = "sin(x) * exp(-y**2) + x * y"
    workers = cluster_client.run(os.getpid)
    with ResidentMemoryPeaks(workers.values()) as memory, cluster_client.as_current():
        rg.to_zarr(expr, grid, tmp_path / "big.zarr")
    assert cluster_client.run(os.getpid) == workers, "a worker was restarted"
    assert max(memory.peaks.values()) < 1e9, memory.peaks
    stored = zarr.open_array(tmp_path / "big.zarr", path="f", mode="r")
    assert stored.shape == grid.shape
    rows, columns = stored.chunks
    for lo in [(0, 0), (grid.shape[0] - rows, grid.shape[1] - columns), (rows, 3 * columns)]:
        hi = (lo[0] + rows, lo[1] + columns)
        assert_bitwise_equal(stored[lo[0] : hi[0], lo[1] : hi[1]], rg.evaluate_box(expr, grid, lo, hi))
