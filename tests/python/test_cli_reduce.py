"""The command line's --reduce: the value printed exactly as the package computes it, on this machine, in
chunks and on a scheduler; the reduced array written to -o; the options it refuses, in one line."""

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import cli

EXPR = "sin(x)*exp(-y)"
AXES = ["x=0:10:120", "y=0:1:50"]
GRID = rg.Grid(x=(0.0, 10.0, 120), y=(0.0, 1.0, 50))


def run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


@pytest.mark.parametrize(
    "kind,call",
    [
        ("sum", lambda: rg.sum(EXPR, GRID)),
        ("mean", lambda: rg.mean(EXPR, GRID)),
        ("min", lambda: rg.min(EXPR, GRID)),
        ("argmax", lambda: rg.argmax(EXPR, GRID)),
        ("trapezoid", lambda: rg.integrate(EXPR, GRID)),
        ("simpson", lambda: rg.integrate(EXPR, GRID, method="simpson")),
    ],
)
@pytest.mark.parametrize("options", [[], ["--chunks", "50,20"], ["--threads", "3"]])
def test_the_value_is_printed_in_full(capsys, kind, call, options):
    code, out, err = run(capsys, EXPR, *AXES, "--reduce", kind, *options)
    assert (code, err) == (0, "")
    # An index is followed by the point's indices and coordinates.
    assert out.splitlines()[0] == f"{call()!r}" and (kind == "argmax" or out.count("\n") == 1)


@pytest.mark.parametrize("kind,call", [("argmax", rg.argmax), ("argmin", rg.argmin)])
def test_an_index_is_printed_with_the_points_indices_and_coordinates(capsys, kind, call):
    code, out, err = run(capsys, EXPR, *AXES, "--reduce", kind)
    assert (code, err) == (0, "")
    flat = call(EXPR, GRID)
    i, j = np.unravel_index(flat, GRID.shape)
    x, y = GRID.coords("x")[i], GRID.coords("y")[j]
    assert out == f"{flat}\nindex      ({i}, {j})\nx          {float(x)!r}\ny          {float(y)!r}\n"


@pytest.mark.parametrize(
    "options,axis",
    [
        (["--axis", "0"], "x"),
        (["--axis=-1"], "y"),
        (["--axis", "x,y"], ("x", "y")),
        (["--axis", "1, 0"], ("x", "y")),
        (["--axis", "y", "--axis", "0"], ("x", "y")),
    ],
)
def test_axes_are_names_or_indices_repeated_or_separated_by_commas(capsys, options, axis):
    code, out, err = run(capsys, EXPR, *AXES, "--reduce", "sum", *options)
    assert (code, err) == (0, "")
    expected = rg.sum(EXPR, GRID, axis=axis)
    if isinstance(expected, float):
        assert out == f"{expected!r}\n"
    else:
        assert out == np.array2string(expected, separator=" ", floatmode="unique", threshold=10**6) + "\n"


def test_on_a_scheduler(capsys):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0") as c:
        code, out, err = run(capsys, EXPR, *AXES, "--reduce", "max", "--scheduler", c.scheduler_address)
    assert (code, out) == (0, f"{rg.max(EXPR, GRID)!r}\n"), err


def test_the_reduced_array_goes_to_npy(tmp_path, capsys):
    target = tmp_path / "means.npy"
    code, out, err = run(capsys, EXPR, *AXES, "--reduce", "mean", "--axis", "x", "-o", str(target), "-q")
    assert (code, out, err) == (0, "", "")
    np.testing.assert_array_equal(np.load(target), rg.mean(EXPR, GRID, axis="x"))
    code, out, _ = run(capsys, EXPR, *AXES, "--reduce", "argmin", "--axis", "y")
    assert code == 0 and [int(i) for i in out.strip(" []\n").split()] == list(rg.argmin(EXPR, GRID, axis="y"))


@pytest.mark.parametrize(
    "argv,message",
    [
        (["--reduce", "sum", "--axis", "z"], "--axis: the grid has no axis 'z'"),
        (["--axis", "x"], "--axis applies to --reduce"),
        (["--reduce", "argmin", "--axis", "x", "--axis", "y"], "one axis"),
        (["--reduce", "argmin", "--axis", "x,y"], "one axis"),
        (["--reduce", "sum", "--axis", "2"], "--axis: axis 2 is out of bounds"),
        (["--reduce", "sum", "--axis", "x,x"], "names an axis more than once"),
        (["--reduce", "median"], "invalid choice: 'median'"),
        (["--reduce", "sum", "-o", "out.zarr"], "not a .zarr store"),
        (["--reduce", "sum", "--dtype", "float32"], "--dtype does not apply"),
    ],
)
def test_refused_options_are_one_line_with_status_2(tmp_path, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(tmp_path)
    code, out, err = run(capsys, EXPR, *AXES, *argv)
    assert code == 2 and out == ""
    assert err.count("\n") == 1 and message in err
    assert list(tmp_path.iterdir()) == []
