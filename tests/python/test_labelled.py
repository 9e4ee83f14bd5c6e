"""to_xarray: dimensions, coordinates and attributes from the grid and the formula; eager or lazy."""

import sys

import numpy as np
import pytest

import ravelin_grid as rg

xr = pytest.importorskip("xarray")
da = pytest.importorskip("dask.array")

GRIDS = [
    rg.Grid(t=(-2.0, 2.0, 41)),
    rg.Grid(x=(0.0, 3.0, 13), y=np.linspace(-1.0, 1.0, 7)),
    rg.Grid(a=(0.0, 1.0, 3), b=(2.0, -2.0, 4), c=(0.0, 6.0, 5)),
]
EXPRS = ["exp(-t**2) * cos(3 * t)", "sin(x) * exp(-y**2)", "(a + b + c)**2"]


@pytest.mark.parametrize(("grid", "expr"), list(zip(GRIDS, EXPRS)))
@pytest.mark.parametrize("chunks", [None, 2])
def test_dims_coords_attrs_and_values(grid, expr, chunks):
    array = rg.to_xarray(expr, grid, chunks)
    assert array.dims == grid.names
    assert array.name == "f"
    assert rg.parse(array.attrs["expression"]) == rg.parse(expr)
    for name in grid.names:
        np.testing.assert_array_equal(array.coords[name].values, grid.coords(name))
    assert isinstance(array.data, da.Array) == (chunks is not None)
    np.testing.assert_array_equal(array.values, rg.evaluate(expr, grid))


def test_lazy_array_keeps_the_chunks_and_selects_by_coordinate():
    grid = rg.Grid(x=(0.0, 3.0, 31), y=(-1.0, 1.0, 21))
    array = rg.to_xarray("x * y", grid, chunks=(10, 7), name="product")
    assert array.name == "product"
    assert array.chunks == ((10, 10, 10, 1), (7, 7, 7))
    point = array.sel(x=1.5, y=0.5, method="nearest")
    assert float(point) == pytest.approx(0.75)
    # Chunked sums add in another order: equal to rounding.
    np.testing.assert_allclose(array.mean("y").values, rg.evaluate("x * y", grid).mean(axis=1), atol=1e-15)


def test_missing_xarray_names_the_extra(monkeypatch):
    for module in [name for name in sys.modules if name == "xarray" or name.startswith("xarray.")]:
        monkeypatch.setitem(sys.modules, module, None)
    monkeypatch.setitem(sys.modules, "xarray", None)
    with pytest.raises(ImportError, match=r"pip install 'ravelin-grid\[xarray\]'"):
        rg.to_xarray("x", rg.Grid(x=(0.0, 1.0, 3)))
