"""Several formulas on the command line, each NAME=FORMULA: evaluated together, summarised, written to a
.npz file or a .zarr store with an array of each name, reduced together, and the usage errors."""

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import cli

xr = pytest.importorskip("xarray")
pytest.importorskip("zarr")
pytest.importorskip("dask")

AXES = ("x=-2:2:37", "y=0:1:1100")
GRID = rg.Grid(x=(-2.0, 2.0, 37), y=(0.0, 1.0, 1100))
FORMULAS = {"f": "exp(-(x**2 + y**2)) * cos(5*x)", "g": "x * y - 1", "up": "y > 0.5"}
NAMED = [f"{name}={text}" for name, text in FORMULAS.items()]


def run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def alone(name):
    return rg.evaluate(FORMULAS[name], GRID)


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("chunks", [[], ["--chunks", "10,300"]])
def test_the_formulas_are_written_together_to_a_npz_file(in_tmp, capsys, chunks):
    code, out, err = run(capsys, *NAMED, *AXES, "-o", "fields.npz", *chunks)
    assert code == 0, err
    assert out.splitlines()[1].startswith("f          min ") and "written    fields.npz" in out
    with np.load(in_tmp / "fields.npz") as stored:
        assert list(stored) == list(FORMULAS)
        for name in FORMULAS:
            assert stored[name].dtype == alone(name).dtype
            assert stored[name].tobytes() == alone(name).tobytes(), name


def test_the_formulas_are_written_together_to_a_store(in_tmp, capsys):
    code, _, err = run(capsys, *NAMED, *AXES, "-o", "fields.zarr", "--chunks", "10,300")
    assert code == 0, err
    opened = xr.open_zarr(in_tmp / "fields.zarr")
    assert list(opened.data_vars) == list(FORMULAS)
    for name in FORMULAS:
        assert opened[name].values.tobytes() == alone(name).tobytes(), name


def test_the_formulas_are_reduced_together(in_tmp, capsys):
    code, out, err = run(capsys, *NAMED[:2], *AXES, "--reduce", "sum", "--axis", "y")
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0] == "f" and "g" in lines and lines[1].startswith("[")
    code, _, err = run(capsys, *NAMED[:2], *AXES, "--reduce", "max", "-o", "peaks.npz")
    assert code == 0, err
    with np.load(in_tmp / "peaks.npz") as stored:
        assert float(stored["f"]) == rg.max(FORMULAS["f"], GRID) and float(stored["g"]) == rg.max("x*y - 1", GRID)
    code, out, _ = run(capsys, *NAMED[:2], *AXES, "--reduce", "argmax")
    assert out.splitlines()[0] == "f" and out.splitlines()[1] == repr(rg.argmax(FORMULAS["f"], GRID))


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["f=x", "f=y", *AXES], "the formula 'f' is given twice"),
        (["f=x", "x=y", *AXES], "the formula 'x' has the name of an axis"),
        (["f=x", "g=y", *AXES, "-o", "out.npy"], "to a .npz file or a .zarr store"),
        (["f=x", "g=y", *AXES, "--plot", "p.png"], "--plot draws one formula"),
        (["f=x", "g=y", *AXES, "--reduce", "sum", "--chunks", "10"], "runs in this process"),
    ],
)
def test_usage_errors(in_tmp, capsys, argv, message):
    code, _, err = run(capsys, *argv)
    assert code == 2 and message in err
    assert list(in_tmp.iterdir()) == []


def test_a_comparison_alone_is_no_named_formula(in_tmp, capsys):
    code, out, err = run(capsys, "x==0", "x=-1:1:3")
    assert code == 0, err
    assert out.splitlines()[1] == "min        0"
