"""Several expressions as lazy Dask arrays, an xarray Dataset and one Zarr store: the values of each are
those it has alone, one task computes a chunk of all of them, and a store of several is written whole or
not at all."""

import errno
import threading

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import lazy

dask = pytest.importorskip("dask")
pytest.importorskip("dask.array")
zarr = pytest.importorskip("zarr")
xr = pytest.importorskip("xarray")

GRID = rg.Grid(x=(0.0, 3.0, 37), y=(-1.0, 2.0, 23))
F = rg.parse("sin(x) * exp(-y**2) + x * y")
GRADIENT = rg.grad(F)
FIELDS = {"f": F, "fx": GRADIENT["x"], "fy": GRADIENT["y"], "up": rg.parse("y > 0.5")}


def alone(name):
    return rg.evaluate(FIELDS[name], GRID)


def counting_chunks(monkeypatch):
    """Counts the chunk tasks that compute the fields (not the coordinates' chunks of a store)."""
    counted = [0]
    lock = threading.Lock()
    evaluate_chunk = lazy._evaluate_chunk

    def counting(source, box):
        if len(source.exprs) == len(FIELDS):
            with lock:
                counted[0] += 1
        return evaluate_chunk(source, box)

    monkeypatch.setattr(lazy, "_evaluate_chunk", counting)
    return counted


def test_lazy_arrays_of_several_compute_each_chunk_once(monkeypatch):
    counted = counting_chunks(monkeypatch)
    arrays = rg.to_dask(FIELDS, GRID, chunks=(10, 8))
    assert list(arrays) == list(FIELDS)
    assert arrays["up"].dtype == np.bool_ and all(array.chunks == arrays["f"].chunks for array in arrays.values())
    with dask.config.set(scheduler="threads", num_workers=4):
        computed = dask.compute(*arrays.values())
    assert counted[0] == 4 * 3  # chunks of the grid, not four times as many
    for name, values in zip(FIELDS, computed):
        assert values.tobytes() == alone(name).tobytes(), name
    listed = rg.to_dask([F, "x"], GRID, chunks=5)
    assert isinstance(listed, list) and listed[1].compute().tobytes() == rg.evaluate("x", GRID).tobytes()


@pytest.mark.parametrize("chunks", [None, (10, 8)])
def test_a_dataset_has_a_variable_per_expression(chunks):
    data = rg.to_xarray(FIELDS, GRID, chunks, params=None)
    assert isinstance(data, xr.Dataset) and list(data.data_vars) == list(FIELDS)
    for name in FIELDS:
        single = rg.to_xarray(FIELDS[name], GRID, name=name)
        xr.testing.assert_identical(data[name].compute(), single)
        assert data[name].values.tobytes() == alone(name).tobytes()
    # A list or tuple names no variable: the error says how to name them.
    for unnamed in ([F, F], (F,)):
        with pytest.raises(TypeError, match=r"names none: give a mapping of names to expressions, such as \{'f'"):
            rg.to_xarray(unnamed, GRID, chunks)


def test_a_store_of_several_opens_as_the_dataset(tmp_path, monkeypatch):
    counted = counting_chunks(monkeypatch)
    path = tmp_path / "fields.zarr"
    stored = rg.to_zarr(FIELDS, GRID, path, chunks=(10, 8))
    assert set(stored) == set(FIELDS) and counted[0] == 4 * 3
    opened = xr.open_zarr(path)
    xr.testing.assert_identical(opened.compute(), rg.to_xarray(FIELDS, GRID))
    for name in FIELDS:
        assert stored[name][...].tobytes() == alone(name).tobytes()


@pytest.mark.parametrize(
    ("fields", "error", "match"),
    [
        ([F, F], TypeError, r"a list names none: give a mapping of array names to expressions, such as \{'f'"),
        ((F,), TypeError, "a tuple names none"),
        ({"x": F}, ValueError, "also an axis"),
        ({"a/b": F}, ValueError, "without '/'"),
        ({}, ValueError, "no expression"),
    ],
)
def test_stores_of_several_are_refused_before_any_work(tmp_path, fields, error, match):
    with pytest.raises(error, match=match):
        rg.to_zarr(fields, GRID, tmp_path / "s.zarr")
    assert list(tmp_path.iterdir()) == []


def test_a_failed_write_of_several_leaves_the_previous_store(tmp_path, monkeypatch):
    path = tmp_path / "fields.zarr"
    rg.to_zarr({"g": "x + y"}, GRID, path, chunks=(10, 8))
    calls = [0]
    evaluate_chunk = lazy._evaluate_chunk

    def failing(source, box):
        calls[0] += 1
        if calls[0] > 3:
            raise OSError(errno.EIO, "I/O")
        return evaluate_chunk(source, box)

    monkeypatch.setattr(lazy, "_evaluate_chunk", failing)
    with pytest.raises(OSError, match="I/O"):
        rg.to_zarr(FIELDS, GRID, path, chunks=(10, 8), overwrite=True)
    assert sorted(item.name for item in tmp_path.iterdir()) == ["fields.zarr"]
    assert list(xr.open_zarr(path).data_vars) == ["g"]


def test_lazy_arrays_of_several_read_arrays_chunk_by_chunk(tmp_path):
    profile = np.linspace(0.5, 1.5, GRID.shape[1])
    exprs = {"f": "a * sin(x)", "g": "a * y"}
    arrays = rg.to_dask(exprs, GRID, chunks=(10, 8), arrays={"a": profile})
    for name, values in zip(exprs, dask.compute(*arrays.values())):
        assert values.tobytes() == rg.evaluate(exprs[name], GRID, arrays={"a": profile}).tobytes(), name
    rg.to_zarr(exprs, GRID, tmp_path / "s.zarr", chunks=(10, 8), arrays={"a": profile})
    opened = xr.open_zarr(tmp_path / "s.zarr")
    assert opened["g"].values.tobytes() == rg.evaluate("a * y", GRID, arrays={"a": profile}).tobytes()
