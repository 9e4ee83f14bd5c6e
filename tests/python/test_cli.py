"""The command line: summaries, .npy and .zarr outputs, plots, Dask runs local and on a scheduler, progress
bars only on terminals, one-line errors with exit status 2, and Ctrl-C leaving no output behind."""

import contextlib
import errno
import io
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from types import SimpleNamespace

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
    stored = zarr.open_array("out.zarr", path="f", mode="r")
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
        stored = zarr.open_array(output, path="f", mode="r")
        np.testing.assert_array_equal(bits(stored[...]), bits(rg.evaluate(EXPR, GRID)))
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
        np.testing.assert_array_equal(zarr.open_array(name, path="f", mode="r")[...], rg.evaluate(EXPR, GRID))
    else:
        assert (in_tmp / name).read_bytes()[:4] == b"\x89PNG"
    assert os.listdir(in_tmp) == [name]


def test_force_never_replaces_a_directory_that_is_not_a_store(in_tmp, capsys):
    (in_tmp / "out.zarr").mkdir()
    (in_tmp / "out.zarr" / "notes.txt").write_text("keep me")
    code, _, err = run(capsys, EXPR, *AXES, "-o", "out.zarr", "--force")
    assert code == 2 and "not a Zarr store" in err
    assert (in_tmp / "out.zarr" / "notes.txt").read_text() == "keep me"


@pytest.mark.parametrize("option", ["-o", "--plot"])
@pytest.mark.parametrize("content", [None, "notes.txt"], ids=["empty", "not-empty"])
def test_a_directory_is_never_replaced_by_a_file(in_tmp, capsys, option, content):
    name = "x.npy" if option == "-o" else "x.png"
    (in_tmp / name).mkdir()
    if content:
        (in_tmp / name / content).write_text("keep me")
    for force in ([], ["--force"]):
        code, _, err = run(capsys, EXPR, *AXES, option, name, *force)
        assert (
            code == 2
            and err
            == f"ravelin-grid: error: {name} is a directory: {option} writes a file, which never replaces a directory\n"
        )
    assert os.listdir(in_tmp) == [name] and os.listdir(in_tmp / name) == ([content] if content else [])


# The names of outputs that a URL parser, a shell or a careless join reads as something else: each gets the
# suffix of an output kind. The last is what Python makes of a command-line name that is not UTF-8.
ODD_STEMS = [
    "run#2/out",
    "q?x=1",
    "a\nb",
    "p%41%2F",
    " two  spaces ",
    "caf\u00e9 \u2603",
    "-lead",
    "~",
    "..x",
    "...",
    "n" * 250,
    "file:x",
    "memory:/x",
    "caf\udce9",
]


@pytest.mark.parametrize("suffix", [".npy", ".zarr", ".png"])
@pytest.mark.parametrize("stem", ODD_STEMS)
def test_outputs_land_at_their_paths_whatever_characters_they_hold(in_tmp, capsys, stem, suffix):
    name = stem + suffix
    top = name.split("/")[0]
    if "/" in name:
        (in_tmp / top).mkdir()
    option = "--plot" if suffix == ".png" else "-o"
    for force in ([], ["--force"]):
        code, _, err = run(capsys, EXPR, *AXES, f"{option}={name}", *force)
        assert (code, err) == (0, "")
        assert os.listdir(in_tmp) == [top]
        if "/" in name:
            assert os.listdir(in_tmp / top) == [name.split("/")[1]]
    if suffix == ".npy":
        np.testing.assert_array_equal(bits(np.load(name)), bits(rg.evaluate(EXPR, GRID)))
    elif suffix == ".zarr":
        np.testing.assert_array_equal(bits(zarr.open_array(Path(name), path="f")[...]), bits(rg.evaluate(EXPR, GRID)))
    else:
        assert Path(name).read_bytes()[:4] == b"\x89PNG"


# ---- progress bars ---------------------------------------------------------------------------------------------


class Terminal(io.StringIO):
    def isatty(self):
        return True


def slowed(function, seconds):
    def slow(*args, **kwargs):
        time.sleep(seconds)
        return function(*args, **kwargs)

    return slow


@pytest.mark.parametrize("runner", ["plain", "reduce", "dask", "scheduler"])
def test_progress_bar_on_a_terminal_for_runs_over_a_second(in_tmp, monkeypatch, capsys, request, runner):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    expected = rg.evaluate(EXPR, GRID)
    if runner == "plain":
        monkeypatch.setattr(cli, "_PROGRESS_POINTS", 1)
        monkeypatch.setattr(cli, "evaluate_box", slowed(cli.evaluate_box, 0.02))  # 100 blocks
        argv = [EXPR, *AXES, "-o", "out.npy"]
    elif runner == "reduce":
        monkeypatch.setattr(cli, "_PROGRESS_POINTS", 1)
        reducing = sys.modules["ravelin_grid.reduce"]._Reducing
        monkeypatch.setattr(reducing, "states", slowed(reducing.states, 0.04))  # 60 blocks of 2 rows
        argv = [EXPR, *AXES, "--reduce", "sum", "-o", "out.npy"]
        expected = np.asarray(rg.sum(EXPR, GRID))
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
    np.testing.assert_array_equal(bits(np.load("out.npy")), bits(expected))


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
        (["x", "x=0:1:5", "--bogus"], r"unrecognized arguments: --bogus \(see"),
        (["-x**2", "x=0:1:5"], r"unrecognized arguments: -x\*\*2; a formula that starts with '-' goes after --"),
        (["x", "x=0:1:5", "-2*x"], "a formula that starts with '-' goes after --"),
        (["x", "x=0:1:5", "-o", "-x.npy"], "expected one argument; write a value that starts with '-' as OPTION=VALUE"),
        (["x", "x=0:1:5", "-o", "a.npy", "-o", "b.npy"], r"-o/--output: given twice \('a.npy', then 'b.npy'\)"),
        (["x", "x=0:1:5", "--plot", "a.png", "--output=a.npy", "--plot=b.png"], r"--plot: given twice"),
        (["x", "x=0:1:5", "--plot", "out.png/.."], "--plot: .out.png/... names a directory"),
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


@pytest.mark.parametrize("argv", [["--", "-x**2", "x=-1:1:5"], [" -x**2", "x=-1:1:5"]], ids=["dashes", "space"])
def test_a_formula_that_starts_with_a_minus_is_read_as_the_hint_says(capsys, argv):
    code, out, err = run(capsys, *argv)
    assert (code, err) == (0, "")
    assert "min        -1\nmax        -0\n" in out


@pytest.mark.parametrize("options", [[], ["-o", "out.npy"], ["--chunks", "7", "-o", "out.npy"]])
def test_values_that_cannot_fit_in_memory_are_refused_before_any_work(in_tmp, capsys, monkeypatch, options):
    monkeypatch.setattr(cli, "available_memory", lambda: GRID.size * 8 - 1)
    monkeypatch.setattr(cli, "to_dask", None)  # no chunk is computed
    code, out, err = run(capsys, EXPR, *AXES, *options)
    assert (code, out) == (2, "")
    assert err.count("\n") == 1 and re.search(r"error: the values need .* write them to a \.zarr store", err), err
    assert os.listdir(in_tmp) == []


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


@pytest.mark.parametrize("options", [[], ["--chunks", "10"]])
def test_a_summary_of_both_infinities_warns_of_nothing(tmp_path, options):
    run = subprocess.run(
        [sys.executable, "-m", "ravelin_grid", "(x - 5) / 0", *AXES, *options],
        cwd=tmp_path,
        env=child_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines()[1:4] == ["min        -inf", "max        inf", "mean       nan"]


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


def wait_for_a_chunk(tmp_path, process):
    """Until the run has written a chunk of its store (a file named by its indices, as 0.1 or 3) under
    tmp_path: partial output on disk."""
    deadline = time.monotonic() + 60
    while not any(re.fullmatch(r"[0-9.]+", name) for _, _, files in os.walk(tmp_path) for name in files):
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, list(os.walk(tmp_path))
        time.sleep(0.02)


def interrupt(process, tmp_path, wait_for_partial_output):
    """SIGINT once the run is under way: it has written a chunk, or (started with EVALUATING) it has
    begun the evaluation."""
    if wait_for_partial_output:
        wait_for_a_chunk(tmp_path, process)
    else:
        wait_until_stuck(tmp_path, process)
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
    if wait_for_partial_output:
        process = start(tmp_path, SLOW_EXPR, *options)
    else:
        process = start_patched(tmp_path, EVALUATING, SLOW_EXPR, *options)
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


# ---- SIGTERM, killed runs, concurrent runs, failures of every kind -------------------------------------------------


def start_patched(tmp_path, patch, *argv):
    """The command in a child process, after the Python statements `patch`."""
    code = f"import sys, time\nfrom ravelin_grid import cli, lazy\n{patch}\nsys.exit(cli.main({list(argv)!r}))"
    return subprocess.Popen(
        [sys.executable, "-c", code],
        cwd=tmp_path,
        env=child_environment(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def wait_until_stuck(tmp_path, process):
    """Until the patched run has reached its slow part (see STUCK)."""
    deadline = time.monotonic() + 60
    while not (tmp_path.parent / f"{tmp_path.name}.stuck").exists():
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, os.listdir(tmp_path)
        time.sleep(0.02)


def wait_for(tmp_path, pattern, process):
    deadline = time.monotonic() + 60
    while not any(re.search(pattern, name) for name in os.listdir(tmp_path)):
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, os.listdir(tmp_path)
        time.sleep(0.02)


# Saving stops halfway through, or the third chunk takes seconds: a run caught with its partial output on disk.
# A signalled run waits for the chunks its threads are writing, so the slow chunk ends well within the
# tests' timeouts.
# Each says when it reaches its slow part by a file beside the run's directory (not in it, where the tests
# count the files left), so that a signal is sent while the run is surely there, however busy the machine.
STUCK = """
import os
def stuck():
    here = os.getcwd()
    open(os.path.join(os.path.dirname(here), os.path.basename(here) + ".stuck"), "w").close()
"""
HALF_SAVED = (
    STUCK
    + """
def half_saved(path, values):
    with open(path, "wb") as file:
        file.write(b"x" * 1000)
        file.flush()
        stuck()
        time.sleep(60)
cli._save = half_saved
"""
)
# The evaluation in this process says when it begins (seconds of it follow).
EVALUATING = (
    STUCK
    + """
evaluate = cli.evaluate
def evaluating(*args, **kwargs):
    stuck()
    return evaluate(*args, **kwargs)
cli.evaluate = evaluating
"""
)
STUCK_CHUNK = (
    STUCK
    + """
evaluate_chunk, calls = lazy._evaluate_chunk, []
def slow(source, box):
    calls.append(box)
    if len(calls) == 3:
        stuck()
        time.sleep(5)
    return evaluate_chunk(source, box)
lazy._evaluate_chunk = slow
"""
)
NPY_RUN = [EXPR, *AXES, "-o", "out.npy", "--force"]
ZARR_RUN = [EXPR, *AXES, "-o", "out.zarr", "--chunks", "10", "--threads", "1", "--force"]


@pytest.mark.parametrize(("patch", "argv"), [(HALF_SAVED, NPY_RUN), (STUCK_CHUNK, ZARR_RUN)], ids=["npy", "zarr"])
@pytest.mark.parametrize("existing", [False, True])
def test_sigterm_exits_143_and_leaves_nothing_but_the_old_output(tmp_path, patch, argv, existing):
    output = argv[argv.index("-o") + 1]
    if existing:
        process = start(tmp_path, "x + y", *AXES, *argv[3:], "--quiet")
        assert process.wait(timeout=60) == 0
    process = start_patched(tmp_path, patch, *argv)
    wait_until_stuck(tmp_path, process)
    process.send_signal(signal.SIGTERM)
    out, err = process.communicate(timeout=30)
    assert (process.returncode, out, err) == (143, "", "ravelin-grid: terminated\n")
    assert os.listdir(tmp_path) == ([output] if existing else [])
    if existing:
        expected = rg.evaluate("x + y", GRID)
        stored = np.load(tmp_path / output) if output.endswith(".npy") else zarr.open_array(tmp_path / output, path="f")
        np.testing.assert_array_equal(bits(stored[...]), bits(expected))


# The command as the process's own, which signals itself at one point of its run.
SELF_SIGNALLED = """
import builtins, os, signal, sys
from ravelin_grid import cli

point = sys.argv[1]
def hit():
    os.kill(os.getpid(), signal.{signal})
if point == "while saving":
    save = cli._save
    def saving(path, values):
        hit()
        save(path, values)
    cli._save = saving
elif point == "while printing the summary":
    def printing(*args, **kwargs):
        hit()
        builtins.print(*args, **kwargs)
    cli.print = printing
sys.argv = ["ravelin-grid", *{argv!r}]
status = cli.main()
if point == "after the run":
    hit()
sys.exit(status)
"""


@pytest.mark.parametrize(
    ("point", "done"), [("while saving", False), ("while printing the summary", True), ("after the run", True)]
)
@pytest.mark.parametrize(("sent", "interrupted"), [("SIGINT", 130), ("SIGTERM", 143)])
def test_the_status_says_whether_the_output_is_in_place_whenever_a_signal_comes(
    tmp_path, point, done, sent, interrupted
):
    code = SELF_SIGNALLED.format(signal=sent, argv=[EXPR, *AXES, "-o", "out.npy"])
    child = subprocess.run(
        [sys.executable, "-c", code, point],
        cwd=tmp_path,
        env=child_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    if done:
        assert (child.returncode, child.stderr) == (0, ""), child.stderr
        assert child.stdout.startswith("shape      120 x 50")
        np.testing.assert_array_equal(bits(np.load(tmp_path / "out.npy")), bits(rg.evaluate(EXPR, GRID)))
    else:
        assert (child.returncode, child.stdout) == (interrupted, ""), child.stderr
        assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("argv", [NPY_RUN, ZARR_RUN], ids=["npy", "zarr"])
def test_a_sigkilled_runs_leftovers_are_removed_by_the_next_run(tmp_path, argv):
    process = start_patched(tmp_path, HALF_SAVED if argv is NPY_RUN else STUCK_CHUNK, *argv)
    wait_until_stuck(tmp_path, process)
    process.kill()
    process.communicate(timeout=30)
    left = sorted(os.listdir(tmp_path))
    assert len(left) == 2 and all(name.startswith(".out.") for name in left), left  # the partial output, its lock
    rerun = start(tmp_path, *argv)
    out, err = rerun.communicate(timeout=120)
    assert rerun.returncode == 0, err
    output = argv[argv.index("-o") + 1]
    assert os.listdir(tmp_path) == [output]


@pytest.mark.parametrize("output", ["out.npy", "out.zarr"])
def test_concurrent_forced_runs_on_one_output_leave_one_complete_output(tmp_path, output):
    argv = ["x * y", "x=0:10:1500", "y=0:1:1500", "-o", output, "--force", "--quiet"]
    argv += ["--chunks", "300", "--threads", "2"] if output.endswith(".zarr") else []
    expected = rg.evaluate("x * y", rg.Grid(x=(0.0, 10.0, 1500), y=(0.0, 1.0, 1500)))
    for _ in range(3):
        runs = [start(tmp_path, *argv) for _ in range(3)]
        results = [(run.wait(timeout=120), *run.communicate()) for run in runs]
        for code, _, err in results:
            # Each succeeds, or fails with one clean line.
            assert code == 0 or (code == 2 and err.count("\n") == 1 and err.startswith("ravelin-grid: error: ")), err
        assert any(code == 0 for code, _, _ in results)
        assert os.listdir(tmp_path) == [output]
        stored = np.load(tmp_path / output) if output.endswith(".npy") else zarr.open_array(tmp_path / output, path="f")
        np.testing.assert_array_equal(bits(stored[...]), bits(expected))


class FailingRunner:
    """A local runner whose compute raises `error`, as a cluster's would."""

    def __init__(self, error):
        self.error = error

    def __call__(self, threads):
        return contextlib.nullcontext(self.compute)

    def compute(self, things, show_progress):
        raise self.error


@pytest.mark.parametrize(
    ("error", "message"),
    [
        (
            distributed.KilledWorker(("ravelin-grid-write-abc", 0, 0), SimpleNamespace(address="tcp://127.0.0.1:9"), 3),
            r"a Dask worker died while running this run's tasks .*ravelin-grid-write-abc",
        ),
        (RuntimeError("something broke\n  in two lines"), "RuntimeError: something broke in two lines"),
        (OSError(errno.ENOSPC, "No space left on device"), "No space left on device"),
        (MemoryError(), r"out of memory: use fewer --threads or smaller --chunks .*ulimit -v"),
        (RuntimeError("can't start new thread"), r"could not start a thread, for want of memory or of threads: .*"),
    ],
)
@pytest.mark.parametrize("output", ["out.zarr", "out.npy"])
def test_every_failure_of_a_run_is_one_line_with_status_2(in_tmp, capsys, monkeypatch, error, message, output):
    monkeypatch.setattr(cli, "_local_runner", FailingRunner(error))
    code, out, err = run(capsys, EXPR, *AXES, "--chunks", "10", "-o", output)
    assert code == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("ravelin-grid: error: "), err
    assert re.search(message, err), err
    assert os.listdir(in_tmp) == []


def test_a_scheduler_lost_during_the_run_is_one_line_and_leaves_nothing(tmp_path):
    # A scheduler without workers: the run waits on it until it is killed.
    cluster = tmp_path / "cluster"
    cluster.mkdir()
    output = tmp_path / "out"
    output.mkdir()
    scheduler = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--port", "0", "--no-dashboard"]
        + ["--scheduler-file", str(cluster / "scheduler.json")],
        cwd=cluster,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 60
        address = None
        while address is None:
            assert scheduler.poll() is None and time.monotonic() < deadline
            with contextlib.suppress(OSError, ValueError, KeyError):  # not written yet, or not completely
                address = json.loads((cluster / "scheduler.json").read_text())["address"]
            time.sleep(0.05)
        process = start(output, EXPR, *AXES, "--chunks", "10", "-o", "out.zarr", "--scheduler", address)
        wait_for(output, r"\.partial", process)
        scheduler.kill()
        out, err = process.communicate(timeout=60)
    finally:
        scheduler.kill()
        scheduler.wait()
    assert (process.returncode, out) == (2, ""), err
    assert err == f"ravelin-grid: error: lost the connection to the Dask scheduler at {address} during the run\n"
    assert os.listdir(output) == []


def limited_file_size(limit):
    def limit_files():
        # Writes beyond the limit fail with EFBIG, as a full disk fails them with ENOSPC.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return limit_files


@pytest.mark.parametrize(
    "options",
    [["-o", "out.npy"], ["-o", "out.zarr", "--chunks", "60,50"], ["-o", "out.zarr", "--chunks", "60,50", "--force"]],
)
def test_a_write_the_file_system_refuses_is_one_line_and_leaves_nothing(tmp_path, options):
    if "--force" in options:
        rg.to_zarr("x + y", GRID, tmp_path / "out.zarr")
    process = subprocess.Popen(
        [sys.executable, "-m", "ravelin_grid", "sin(1000 * x * y)", *AXES, *options],
        cwd=tmp_path,
        env=child_environment(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=limited_file_size(16 * 1024),
    )
    out, err = process.communicate(timeout=120)
    assert process.returncode == 2 and out == "", err
    assert err.count("\n") == 1 and re.search(r"cannot write .*out\.(npy|zarr).*(File too large|file sizes)", err), err
    assert "Errno None" not in err
    assert os.listdir(tmp_path) == (["out.zarr"] if "--force" in options else [])
    if "--force" in options:
        np.testing.assert_array_equal(zarr.open_array(tmp_path / "out.zarr", path="f")[...], rg.evaluate("x + y", GRID))


@pytest.mark.parametrize("options", [[], ["-o", "out.npy"], ["-o", "out.zarr"], ["--chunks", "7", "-o", "out.npy"]])
def test_dtype_float32_rounds_each_value_once(in_tmp, capsys, options):
    code, out, err = run(capsys, EXPR, *AXES, "--dtype", "float32", *options)
    assert code == 0 and err == ""
    expected = rg.evaluate(EXPR, GRID).astype(np.float32)
    if options:
        path = options[-1]
        stored = np.load(path) if path.endswith(".npy") else zarr.open_array(path, path="f", mode="r")[...]
        assert stored.dtype == np.float32
        np.testing.assert_array_equal(stored.view(np.int32), expected.view(np.int32))
    else:
        fields = dict(line.split(None, 1) for line in out.splitlines() if not line.startswith("per"))
        assert float(fields["min"]) == pytest.approx(float(expected.min()), rel=1e-9)
        assert float(fields["mean"]) == pytest.approx(float(expected.mean(dtype=np.float64)), rel=1e-9)
    code, _, err = run(capsys, EXPR, *AXES, "--dtype", "int8")
    assert code == 2 and "invalid choice" in err
