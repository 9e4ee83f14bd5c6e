"""The command line: summaries, .npy and .zarr outputs, plots, Dask runs local and on a scheduler, progress
bars only on terminals, one-line errors with exit status 2, and Ctrl-C leaving no output behind."""

import io
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import cli

zarr = pytest.importorskip("zarr")
distributed = pytest.importorskip("distributed")

PACKAGE_PARENT = str(Path(rg.__file__).resolve().parents[1])
GRID = rg.Grid(x=(0.0, 10.0, 120), y=(0.0, 1.0, 50))
EXPR = "sin(x)*exp(-y)"
AXES = ["x=0:10:120", "y=0:1:50"]
# Each point costs the core dozens of library calls: long runs on small grids, for the Ctrl-C tests.
SLOW_EXPR = "sin(" * 40 + "x*y" + ")" * 40


def bits(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.int64)


def run(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture(scope="module")
def scheduler_address():
    """A scheduler with one worker of two threads in this process."""
    cluster = distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=False, protocol="tcp", dashboard_address=":0"
    )
    try:
        yield cluster.scheduler_address
    finally:
        cluster.close()


def child_environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_PARENT, env.get("PYTHONPATH")) if p)
    return env


# ---- results ------------------------------------------------------------------------------------------------


def test_summary_without_output(in_tmp, capsys):
    code, out, err = run(capsys, EXPR, *AXES)
    expected = rg.evaluate(EXPR, GRID)
    assert code == 0 and err == ""
    fields = dict(line.split(None, 1) for line in out.replace("per point", "per_point").splitlines())
    assert fields["shape"] == "120 x 50"
    assert float(fields["min"]) == pytest.approx(expected.min(), rel=1e-9)
    assert float(fields["max"]) == pytest.approx(expected.max(), rel=1e-9)
    assert float(fields["mean"]) == pytest.approx(expected.mean(), rel=1e-9)
    assert fields["time"].endswith(" s") and fields["per_point"].endswith(" ns")
    assert os.listdir(in_tmp) == []


def test_npy_output_and_plot(in_tmp, capsys):
    code, out, err = run(capsys, EXPR, *AXES, "-o", "out.npy", "--plot", "out.png", "--threads", "3")
    assert code == 0 and err == ""
    assert "out.npy" in out
    np.testing.assert_array_equal(bits(np.load("out.npy")), bits(rg.evaluate(EXPR, GRID)))
    assert sorted(os.listdir(in_tmp)) == ["out.npy", "out.png"]
    assert (in_tmp / "out.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("chunks", ["auto", "7", "7,5", "-1,9"])
def test_zarr_output_through_dask(in_tmp, capsys, chunks):
    code, _, err = run(capsys, EXPR, *AXES, "-o", "out.zarr", f"--chunks={chunks}", "--threads", "2")
    assert code == 0 and err == ""
    stored = zarr.open_array("out.zarr", mode="r")
    np.testing.assert_array_equal(bits(stored[...]), bits(rg.evaluate(EXPR, GRID)))
    assert os.listdir(in_tmp) == ["out.zarr"]


def test_dask_summary_and_npy_agree_with_the_plain_run(in_tmp, capsys):
    _, plain, _ = run(capsys, EXPR, *AXES)
    code, chunked, err = run(capsys, EXPR, *AXES, "--chunks", "16,16", "-o", "out.npy")
    assert code == 0 and err == ""
    assert plain.splitlines()[:3] == chunked.splitlines()[:3]  # shape, min and max
    np.testing.assert_array_equal(bits(np.load("out.npy")), bits(rg.evaluate(EXPR, GRID)))


@pytest.mark.parametrize("output", [None, "out.zarr", "out.npy"])
def test_run_on_a_scheduler(in_tmp, capsys, scheduler_address, output):
    argv = [EXPR, *AXES, "--scheduler", scheduler_address] + (["-o", output] if output else [])
    code, out, err = run(capsys, *argv)
    assert code == 0 and err == ""
    assert out.startswith("shape      120 x 50")
    if output == "out.zarr":
        np.testing.assert_array_equal(bits(zarr.open_array(output, mode="r")[...]), bits(rg.evaluate(EXPR, GRID)))
    elif output == "out.npy":
        np.testing.assert_array_equal(bits(np.load(output)), bits(rg.evaluate(EXPR, GRID)))


def test_quiet_prints_nothing_and_bounds_may_be_constant_formulas(in_tmp, capsys):
    code, out, err = run(capsys, "x", "x=-pi:2*pi:7", "-o", "x.npy", "--quiet")
    assert (code, out, err) == (0, "", "")
    np.testing.assert_array_equal(np.load("x.npy"), np.linspace(-np.pi, 2 * np.pi, 7))


@pytest.mark.parametrize(
    ("name", "make"),
    [
        ("out.npy", lambda path: np.save(path, np.zeros(3))),
        ("out.zarr", lambda path: rg.to_zarr("x", rg.Grid(x=(0.0, 1.0, 3)), path)),
        ("out.png", lambda path: path.write_bytes(b"old")),
    ],
)
def test_existing_output_needs_force(in_tmp, capsys, name, make):
    make(in_tmp / name)
    option = "--plot" if name.endswith(".png") else "-o"
    code, _, err = run(capsys, EXPR, *AXES, option, name)
    assert code == 2 and "already exists" in err and "--force" in err
    code, _, err = run(capsys, EXPR, *AXES, option, name, "--force")
    assert code == 0 and err == ""
    if name == "out.npy":
        np.testing.assert_array_equal(np.load(name), rg.evaluate(EXPR, GRID))
    elif name == "out.zarr":
        np.testing.assert_array_equal(zarr.open_array(name, mode="r")[...], rg.evaluate(EXPR, GRID))
    else:
        assert (in_tmp / name).read_bytes()[:4] == b"\x89PNG"
    assert os.listdir(in_tmp) == [name]


def test_force_never_replaces_a_directory_that_is_not_a_store(in_tmp, capsys):
    (in_tmp / "out.zarr").mkdir()
    (in_tmp / "out.zarr" / "notes.txt").write_text("keep me")
    code, _, err = run(capsys, EXPR, *AXES, "-o", "out.zarr", "--force")
    assert code == 2 and "not a Zarr store" in err
    assert (in_tmp / "out.zarr" / "notes.txt").read_text() == "keep me"


# ---- progress bars ---------------------------------------------------------------------------------------------


class Terminal(io.StringIO):
    def isatty(self):
        return True


def slowed(function, seconds):
    def slow(*args, **kwargs):
        time.sleep(seconds)
        return function(*args, **kwargs)

    return slow


@pytest.mark.parametrize("runner", ["plain", "dask", "scheduler"])
def test_progress_bar_on_a_terminal_for_runs_over_a_second(in_tmp, monkeypatch, capsys, request, runner):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    if runner == "plain":
        monkeypatch.setattr(cli, "_PROGRESS_POINTS", 1)
        monkeypatch.setattr(cli, "evaluate_box", slowed(cli.evaluate_box, 0.02))  # 100 blocks
        argv = [EXPR, *AXES, "-o", "out.npy"]
    else:
        lazy = sys.modules["ravelin_grid.lazy"]
        monkeypatch.setattr(lazy, "_evaluate_chunk", slowed(lazy._evaluate_chunk, 0.4))
        # Chunks of 0.4 s each: 4 on one thread, or 8 on the scheduler's worker of two threads.
        if runner == "dask":
            argv = [EXPR, *AXES, "--chunks", "30,50", "--threads", "1", "-o", "out.npy"]
        else:
            argv = [EXPR, *AXES, "--chunks", "15,50", "--scheduler", request.getfixturevalue("scheduler_address")]
            argv += ["-o", "out.npy"]
    assert cli.main(argv) == 0
    shown = terminal.getvalue()
    assert "%" in shown and ("pt" in shown or "Completed" in shown)
    assert "shape" not in shown  # the summary goes to standard output
    np.testing.assert_array_equal(bits(np.load("out.npy")), bits(rg.evaluate(EXPR, GRID)))


# ---- errors ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["x", "x=0:1"], "NAME=START:STOP:NUM"),
        (["x", "x=a:1:5"], "START must be a number"),
        (["x", "x=0:1:0"], "at least 1"),
        (["x", "x=0:1:2.5"], "whole number"),
        (["x", "x=0:inf:5"], "finite"),
        (["x", "1x=0:1:5"], "identifier"),
        (["x", "x=0:1:5", "x=0:2:5"], "given twice"),
        (["sin(x", "x=0:1:5"], "bad expression"),
        (["x + z", "x=0:1:5"], "'z'"),
        (["x", "x=0:1:5", "-o", "out.csv"], ".npy file or a .zarr store"),
        (["x", "x=0:1:5", "--plot", "out.xyz"], "image format"),
        (["1", "--plot", "out.png"], "1, 2 or 3 axes"),
        (["x", "x=0:1:5", "-o", "missing/out.npy"], "not a directory"),
        (["x", "x=0:1:5", "-o", "file.txt/out.npy"], "not a directory"),
        (["x", "x=0:1:5", "--threads", "0"], "at least 1"),
        (["x", "x=0:1:5", "--threads", "two"], "invalid int"),
        (["x", "x=0:1:5", "--chunks", "0"], "positive"),
        (["x", "x=0:1:5", "--chunks", "-3"], "positive"),
        (["x", "x=0:1:5", "--chunks", "2,2"], "1 axis"),
        (["x", "x=0:1:5", "--chunks", "lots"], "chunks"),
        (["x", "x=0:1:5", "--scheduler", "tcp://127.0.0.1:9", "--threads", "2"], "own threads"),
        ([], "required"),
        (["x", "x=0:1:5", "--bogus"], "unrecognized"),
        (["x * y", "x=0:1:1000000", "y=0:1:1000000"], "write them to a .zarr store"),  # 8 TB
    ],
)
def test_errors_are_one_line_with_status_2(in_tmp, capsys, argv, message):
    (in_tmp / "file.txt").write_text("")
    code, out, err = run(capsys, *argv)
    assert code == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("ravelin-grid: error: "), err
    assert re.search(message, err), err
    assert os.listdir(in_tmp) == ["file.txt"]


def test_a_scheduler_nothing_listens_on_fails_within_seconds(in_tmp, capsys):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    started = time.monotonic()
    code, _, err = run(capsys, "x", "x=0:1:5", "--scheduler", f"tcp://127.0.0.1:{port}")
    # About 3 s (the connection attempt's own timeout); hanging until CI's limit is the fault caught.
    assert time.monotonic() - started < 60
    assert code == 2 and err.count("\n") == 1 and f"cannot reach the Dask scheduler at tcp://127.0.0.1:{port}" in err


@pytest.mark.parametrize(
    ("options", "hidden", "extra"),
    [
        (["--chunks", "2"], "dask", "dask"),
        (["-o", "out.zarr"], "zarr", "zarr"),
        (["--plot", "out.png"], "matplotlib", "plot"),
        (["--scheduler", "tcp://127.0.0.1:9"], "distributed", "dask"),
    ],
)
def test_missing_dependency_names_the_extra(in_tmp, capsys, monkeypatch, options, hidden, extra):
    for module in [name for name in sys.modules if name == hidden or name.startswith(hidden + ".")]:
        monkeypatch.setitem(sys.modules, module, None)
    monkeypatch.setitem(sys.modules, hidden, None)
    code, _, err = run(capsys, "x", "x=0:1:5", *options)
    assert code == 2 and err.count("\n") == 1 and f"pip install 'ravelin-grid[{extra}]'" in err
    assert os.listdir(in_tmp) == []


def test_every_missing_dependency_is_named_in_one_line(in_tmp, capsys, monkeypatch):
    for hidden in ("zarr", "matplotlib"):
        for module in [name for name in sys.modules if name == hidden or name.startswith(hidden + ".")]:
            monkeypatch.setitem(sys.modules, module, None)
        monkeypatch.setitem(sys.modules, hidden, None)
    code, _, err = run(capsys, "x", "x=0:1:5", "-o", "out.zarr", "--plot", "out.png")
    assert code == 2
    assert err == (
        "ravelin-grid: error: -o with a .zarr store and --plot need Zarr and matplotlib: "
        "pip install 'ravelin-grid[zarr,plot]'\n"
    )
    assert os.listdir(in_tmp) == []


@pytest.mark.parametrize("value", ["many", "0"])
def test_a_bad_thread_variable_is_refused_unless_threads_are_given(in_tmp, capsys, monkeypatch, value):
    expected = rg.evaluate(EXPR, GRID)
    monkeypatch.setenv("RAVELIN_NUM_THREADS", value)
    code, out, err = run(capsys, EXPR, *AXES, "-o", "out.npy")
    assert code == 2 and out == "" and err.count("\n") == 1 and "RAVELIN_NUM_THREADS" in err, err
    assert os.listdir(in_tmp) == []
    code, _, err = run(capsys, EXPR, *AXES, "-o", "out.npy", "--threads", "2")
    assert code == 0, err
    assert np.array_equal(bits(np.load(in_tmp / "out.npy")), bits(expected))


COMMANDS = {
    "python -m ravelin_grid": [sys.executable, "-m", "ravelin_grid"],
    "ravelin-grid": [str(Path(sys.executable).with_name("ravelin-grid"))],
}


@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
def test_version_and_runs_of_both_commands(tmp_path, command):
    if not os.access(command[0], os.X_OK):
        pytest.skip(f"{command[0]} is not installed")

    def call(*argv):
        return subprocess.run(
            [*command, *argv], cwd=tmp_path, env=child_environment(), capture_output=True, text=True, timeout=120
        )

    version = call("--version")
    assert (version.returncode, version.stdout, version.stderr) == (0, f"ravelin-grid {rg.__version__}\n", "")
    summary = call(EXPR, *AXES)
    assert summary.returncode == 0 and summary.stdout.startswith("shape      120 x 50\n"), summary.stderr
    failed = call("x +", "x=0:1:5")
    assert failed.returncode == 2 and failed.stderr.startswith("ravelin-grid: error: bad expression"), failed.stderr


# ---- Ctrl-C -----------------------------------------------------------------------------------------------------


def start(tmp_path, *argv):
    return subprocess.Popen(
        [sys.executable, "-m", "ravelin_grid.cli", *argv],
        cwd=tmp_path,
        env=child_environment(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def interrupt(process, tmp_path, wait_for_partial_output):
    deadline = time.monotonic() + 30
    if wait_for_partial_output:
        while not os.listdir(tmp_path) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)
    else:
        time.sleep(1.5)
    assert process.poll() is None, "the run ended before it was interrupted: make it longer"
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=30)
    return process.returncode, time.monotonic() - sent, out, err


@pytest.mark.parametrize(
    ("options", "wait_for_partial_output"),
    [
        (["x=0:10:7000", "y=0:1:7000", "--threads", "1", "-o", "out.npy"], False),
        (["x=0:10:5000", "y=0:1:5000", "--threads", "1", "--chunks", "500", "-o", "out.zarr"], True),
    ],
)
def test_ctrl_c_exits_130_and_leaves_no_output(tmp_path, options, wait_for_partial_output):
    process = start(tmp_path, SLOW_EXPR, *options)
    code, delay, out, err = interrupt(process, tmp_path, wait_for_partial_output)
    assert code == 130, err
    assert delay < 10
    # Not a terminal: no progress bar, only the one line.
    assert (out, err) == ("", "ravelin-grid: interrupted\n")
    assert os.listdir(tmp_path) == []


def test_ctrl_c_on_a_scheduler_cancels_and_leaves_no_output(tmp_path, scheduler_address):
    process = start(
        tmp_path,
        SLOW_EXPR,
        "x=0:10:5000",
        "y=0:1:5000",
        "--chunks",
        "500",
        "-o",
        "out.zarr",
        "--scheduler",
        scheduler_address,
    )
    code, delay, _, err = interrupt(process, tmp_path, wait_for_partial_output=True)
    assert code == 130, err
    assert delay < 15
    assert err == "ravelin-grid: interrupted\n"
    assert os.listdir(tmp_path) == []
