"""Several formulas on the command line, each NAME=FORMULA: evaluated together, summarised, written to a
.npz file or a .zarr store with an array of each name, reduced together (in this process or through Dask,
of arrays too), a progress bar on a terminal, and the usage errors."""

import importlib
import io
import sys
import time

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import cli

reduction = importlib.import_module("ravelin_grid.reduce")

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
    "options",
    [
        ["--chunks", "10,300", "-p", "a=0.75"],
        ["--array", "a=profile.npy"],
        ["--array", "a=profile.npy", "--chunks", "9,500"],
    ],
)
def test_the_formulas_are_reduced_together_through_dask_and_of_arrays(in_tmp, capsys, options):
    profile = np.linspace(0.5, 1.5, GRID.shape[1])
    np.save(in_tmp / "profile.npy", profile)
    formulas = {"f": FORMULAS["f"] + " * a", "g": "x * y - a"}
    given = {"arrays": {"a": profile}} if "--array" in options else {"params": {"a": 0.75}}
    argv = [*(f"{k}={v}" for k, v in formulas.items()), *AXES, "--reduce", "mean", "--axis", "x", "-o", "m.npz"]
    code, _, err = run(capsys, *argv, *options)
    assert code == 0, err
    with np.load(in_tmp / "m.npz") as stored:
        for name, text in formulas.items():
            want = rg.mean(text, GRID, axis="x", **given)
            assert stored[name].tobytes() == np.asarray(want).tobytes(), name


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("reduce", [[], ["--reduce", "max"], ["--reduce", "sum", "--axis", "y"]])
def test_a_progress_bar_on_a_terminal(in_tmp, monkeypatch, reduce):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(cli, "_PROGRESS_POINTS", 1)
    # The bar shows once the run has lasted a second: each of the 100 blocks of rows waits a tenth of a
    # second until it does, and no longer.
    grid = rg.Grid(x=(0.0, 1.0, 200), y=(-1.0, 1.0, 50))

    def slowed(function):
        def slow(*args, **kwargs):
            if "%" not in terminal.getvalue():
                time.sleep(0.1)
            return function(*args, **kwargs)

        return slow

    if reduce:
        monkeypatch.setattr(reduction._Together, "states", slowed(reduction._Together.states))
    else:
        monkeypatch.setattr(cli, "evaluate_box", slowed(cli.evaluate_box))
    argv = [*NAMED, "x=0:1:200", "y=-1:1:50", *reduce, "-o", "out.npz"]
    assert cli.main(argv) == 0
    shown = terminal.getvalue()
    assert "%" in shown and "pt" in shown and "shape" not in shown
    with np.load(in_tmp / "out.npz") as stored:
        for name, text in FORMULAS.items():
            if reduce:
                want = np.asarray(getattr(rg, reduce[1])(text, grid, axis=reduce[3] if len(reduce) > 2 else None))
            else:
                want = rg.evaluate(text, grid)
            assert stored[name].dtype == want.dtype and stored[name].tobytes() == want.tobytes(), name


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["f=x", "f=y", *AXES], "the formula 'f' is given twice"),
        (["f=x", "x=y", *AXES], "the formula 'x' has the name of an axis"),
        (["f=x", "g=y", *AXES, "-o", "out.npy"], "to a .npz file or a .zarr store"),
        (["f=x", "g=y", *AXES, "--plot", "p.png"], "--plot draws one formula"),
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
