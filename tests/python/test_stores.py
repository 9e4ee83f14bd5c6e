"""Zarr stores as xarray opens them, and writes that never leave one looking complete: what to_zarr writes
opens as to_xarray gives it; a failure or an interruption leaves nothing at the target (and the previous
store when overwriting); a killed writer's leftovers are removed by the next write, a live writer's files
are left alone; a process holds a bounded number of bytes of chunks at once; float32 on every output."""

import errno
import gc
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import lazy, staging

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
zarr = pytest.importorskip("zarr")
xr = pytest.importorskip("xarray")

PACKAGE_PARENT = str(Path(rg.__file__).resolve().parents[1])
GRID = rg.Grid(x=(0.0, 3.0, 37), y=(-1.0, 2.0, 23))
EXPR = "sin(x) * exp(-y**2) + x * y"


def bits(values):
    values = np.asarray(values)
    return np.ascontiguousarray(values).view(np.int64 if values.dtype == np.float64 else np.int32)


def read(path, name="f"):
    return zarr.open_array(path, path=name, mode="r")[...]


def child_environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_PARENT, env.get("PYTHONPATH")) if p)
    return env


def run_child(tmp_path, code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=tmp_path,
        env=child_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )


def failing_after(function, calls, error):
    """`function`, raising `error` from its call number `calls` on."""
    count = iter(range(1, 1 << 62))

    def fail(*args, **kwargs):
        if next(count) >= calls:
            raise error
        return function(*args, **kwargs)

    return fail


# ---- what xarray and zarr see -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("grid", "expr", "params", "dtype"),
    [
        (rg.Grid(x=(0.0, 3.0, 37), y=np.linspace(-1.0, 1.0, 23)), "a * sin(x) * y + b", {"a": 2.0, "b": -0.5}, None),
        (rg.Grid(t=(-2.0, 2.0, 1001)), "exp(-t**2) * cos(3 * t)", None, np.float32),
        (rg.Grid(a=(0.0, 1.0, 9), b=(2.0, -2.0, 8), c=(0.0, 6.0, 7)), "(a + b + c)**2", None, None),
    ],
)
def test_xarray_opens_the_store_as_to_xarray_gives_it(tmp_path, grid, expr, params, dtype):
    path = tmp_path / "f.zarr"
    rg.to_zarr(expr, grid, path, chunks=5, params=params, dtype=dtype)
    expected = rg.to_xarray(expr, grid, params=params, dtype=dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # consolidated metadata: no warning from xarray
        opened = xr.open_dataarray(path, engine="zarr").load()
        dataset = xr.open_zarr(path)
    xr.testing.assert_identical(opened, expected)
    assert opened.dtype == np.dtype(dtype or np.float64)
    np.testing.assert_array_equal(bits(opened.values), bits(rg.evaluate(expr, grid, params=params, dtype=dtype)))
    for axis in grid.names:
        assert opened[axis].dtype == np.float64
        np.testing.assert_array_equal(bits(opened[axis].values), bits(grid.coords(axis)))
    assert list(dataset.data_vars) == ["f"] and list(dataset.coords) == list(grid.names)
    # The attributes and coordinates give the grid back.
    axes = {
        axis: opened[axis].values if spec == "points" else (spec["start"], spec["stop"], spec["num"])
        for axis, spec in opened.attrs["grid"].items()
    }
    assert rg.Grid(**axes) == grid
    assert rg.parse(opened.attrs["expression"], params=list(params or ())) == rg.parse(expr, params=list(params or ()))


def test_the_values_name_is_chosen_and_never_an_axis(tmp_path):
    grid = rg.Grid(f=(0.0, 1.0, 5))
    with pytest.raises(ValueError, match="'f' is also an axis"):
        rg.to_zarr("f", grid, tmp_path / "a.zarr")
    with pytest.raises(ValueError, match="name must be"):
        rg.to_zarr("f", grid, tmp_path / "a.zarr", name="a/b")
    rg.to_zarr("f", grid, tmp_path / "a.zarr", name="g")
    np.testing.assert_array_equal(xr.open_dataarray(tmp_path / "a.zarr", engine="zarr").values, grid.coords("f"))
    assert os.listdir(tmp_path) == ["a.zarr"]


# ---- paths ---------------------------------------------------------------------------------------------------

# Paths that a URL parser, a shell or a careless join reads as something else: (directory made first, name).
ODD_PATHS = [
    ("run#2", "out.zarr"),
    ("", "q?x=1.zarr"),
    ("", "a\nb.zarr"),
    ("", "p%41%2F.zarr"),
    ("", " two  spaces .zarr"),
    ("", "caf\u00e9 \u2603.zarr"),
    ("", "-lead.zarr"),
    ("", "~.zarr"),
    ("", "..x.zarr"),
    ("", "....zarr"),
    ("", "n" * 250 + ".zarr"),  # the longest name a file system takes, too long for the hidden names
    ("", "file:x.zarr"),
    ("memory:", "x.zarr"),
    ("", b"caf\xe9.zarr"),  # bytes that are not UTF-8, as the system names files
]


@pytest.mark.parametrize(("directory", "name"), ODD_PATHS)
def test_a_store_lands_at_its_path_whatever_characters_it_holds(tmp_path, monkeypatch, directory, name):
    place = tmp_path / directory
    place.mkdir(exist_ok=True)
    name_text = os.fsdecode(name)
    path = os.fsencode(place) + b"/" + name if isinstance(name, bytes) else place / name
    rg.to_zarr("x + y", GRID, path)
    rg.to_zarr(EXPR, GRID, path, overwrite=True)
    monkeypatch.setattr(lazy, "_evaluate_chunk", failing_after(lazy._evaluate_chunk, 2, OSError(errno.EIO, "I/O")))
    with dask.config.set(scheduler="sync"), pytest.raises(OSError, match="I/O"):
        rg.to_zarr("x", GRID, path, chunks=10, overwrite=True)
    # Nothing anywhere but the store, at its path, holding the second write's values.
    assert os.listdir(tmp_path) == [directory or name_text]
    assert os.listdir(place) == [name_text]
    np.testing.assert_array_equal(bits(read(place / name_text)), bits(rg.evaluate(EXPR, GRID)))


def test_dot_dot_after_a_link_leads_where_the_system_says(tmp_path):
    (tmp_path / "real" / "sub").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "real" / "sub")
    rg.to_zarr(EXPR, GRID, f"{tmp_path}/link/../f.zarr")
    assert sorted(os.listdir(tmp_path / "real")) == ["f.zarr", "sub"]
    assert sorted(os.listdir(tmp_path)) == ["link", "real"]


@pytest.mark.parametrize(
    ("path", "error", "message"),
    [
        ("a\0b.zarr", ValueError, "NUL"),
        ("", ValueError, "empty"),
        ("..", ValueError, "names a directory"),
        (3, TypeError, "str, bytes or os.PathLike"),
        ("missing/f.zarr", FileNotFoundError, r"cannot write .*/missing/f\.zarr: No such file or directory"),
        ("n" * 251 + ".zarr", OSError, r"cannot write .*/n+\.zarr: File name too long"),
    ],
)
def test_a_path_that_cannot_be_a_store_is_refused(tmp_path, monkeypatch, path, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=message):
        rg.to_zarr(EXPR, GRID, path)
    assert os.listdir(tmp_path) == []


# ---- failures leave nothing that looks complete -------------------------------------------------------------


@pytest.mark.parametrize("existing", [False, True])
@pytest.mark.parametrize(
    "error", [OSError(errno.ENOSPC, "No space left on device"), KeyboardInterrupt()], ids=["disk-full", "ctrl-c"]
)
def test_a_failure_mid_write_leaves_no_store_and_keeps_the_old_one(tmp_path, monkeypatch, existing, error):
    path = tmp_path / "f.zarr"
    if existing:
        rg.to_zarr("x + y", GRID, path)
    monkeypatch.setattr(lazy, "_evaluate_chunk", failing_after(lazy._evaluate_chunk, 4, error))
    with dask.config.set(scheduler="sync"), pytest.raises(type(error)):
        rg.to_zarr(EXPR, GRID, path, chunks=10, overwrite=True)
    assert os.listdir(tmp_path) == (["f.zarr"] if existing else [])
    if existing:
        np.testing.assert_array_equal(bits(read(path)), bits(rg.evaluate("x + y", GRID)))


def test_chunks_still_running_after_a_failure_leave_nothing(tmp_path, monkeypatch):
    evaluate_chunk = lazy._evaluate_chunk

    def slow_then_failing(source, box):
        time.sleep(0.05)
        if box[0].start == 20:
            raise OSError(errno.ENOSPC, "No space left on device")
        return evaluate_chunk(source, box)

    # The chunk writers still running when the call fails, counted so that the test waits for them:
    # one may make the store's directories again before it removes them.
    write_chunk = lazy._write_chunk
    running = [0]
    counting = threading.Lock()

    def counted(*args):
        with counting:
            running[0] += 1
        try:
            return write_chunk(*args)
        finally:
            with counting:
                running[0] -= 1

    monkeypatch.setattr(lazy, "_evaluate_chunk", slow_then_failing)
    monkeypatch.setattr(lazy, "_write_chunk", counted)
    with dask.config.set(scheduler="threads", num_workers=6), pytest.raises(OSError, match="No space"):
        rg.to_zarr(EXPR, GRID, tmp_path / "f.zarr", chunks=(5, 2))
    # The other threads finish the chunks they were writing, and write nothing more.
    deadline = time.monotonic() + 30
    while running[0] > 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert running[0] == 0
    assert os.listdir(tmp_path) == []


def skip_unless_swapping(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    swapped = staging.exchange(str(tmp_path / "a"), str(tmp_path / "b"))
    (tmp_path / "a").rmdir()
    (tmp_path / "b").rmdir()
    if not swapped:
        pytest.skip("the system or the file system cannot swap two paths in one step")


def test_an_overwrite_always_leaves_a_complete_store_at_its_path(tmp_path, monkeypatch):
    skip_unless_swapping(tmp_path)
    path = tmp_path / "f.zarr"
    rg.to_zarr("x + y", GRID, path)
    seen = []

    def checked(function):
        def call(*args):
            result = function(*args)
            # After every step of moving the new store in, a reader finds a complete store at the path.
            if any(os.path.dirname(os.fspath(arg)) == str(tmp_path) for arg in args):
                try:
                    seen.append(bits(read(path)))
                except FileNotFoundError:
                    seen.append(None)
            return result

        return call

    for name in ("rename", "replace"):
        monkeypatch.setattr(staging.os, name, checked(getattr(os, name)))
    monkeypatch.setattr(staging, "exchange", checked(staging.exchange))
    monkeypatch.setattr(staging, "remove_path", checked(staging.remove_path))
    rg.to_zarr(EXPR, GRID, path, overwrite=True)
    old, new = bits(rg.evaluate("x + y", GRID)), bits(rg.evaluate(EXPR, GRID))
    assert seen and all(values is not None for values in seen), "the path held no store for a moment"
    assert all(np.array_equal(values, old) or np.array_equal(values, new) for values in seen)
    np.testing.assert_array_equal(seen[-1], new)
    assert os.listdir(tmp_path) == ["f.zarr"]


@pytest.mark.parametrize("swaps", [True, False], ids=["swapping", "moving-aside"])
def test_an_overwrite_that_fails_to_move_in_puts_the_old_store_back(tmp_path, monkeypatch, swaps):
    path = tmp_path / "f.zarr"
    rg.to_zarr("x + y", GRID, path)
    calls = []
    replace = os.replace

    def failing_replace(source, destination):
        calls.append(source) if str(source).endswith(".partial.zarr") else None
        if len(calls) == 2:  # the first finds the old store in the way; the second moves the new one in
            raise OSError(errno.EIO, "Input/output error")
        replace(source, destination)

    def failing_exchange(first, second):
        raise OSError(errno.EIO, "Input/output error")

    monkeypatch.setattr(staging.os, "replace", failing_replace)
    monkeypatch.setattr(staging, "exchange", failing_exchange if swaps else lambda first, second: False)
    with pytest.raises(OSError, match="Input/output"):
        rg.to_zarr(EXPR, GRID, path, overwrite=True)
    assert len(calls) == (1 if swaps else 2)
    assert os.listdir(tmp_path) == ["f.zarr"]
    np.testing.assert_array_equal(bits(read(path)), bits(rg.evaluate("x + y", GRID)))


def deny_writes_in(store):
    """os.access as a process may see it that may not remove files of `store`'s values (root without
    CAP_DAC_OVERRIDE, or another user's store), whoever runs the test."""
    access = os.access
    values = str(store / "f")

    def denying(path, mode, **kwargs):
        if str(path).startswith(values) and mode & os.W_OK:
            return False
        return access(path, mode, **kwargs)

    return denying


@pytest.mark.parametrize(
    ("moment", "swaps"), [("before any work", True), ("at the commit", True), ("at the commit", False)]
)
def test_a_store_that_may_not_be_removed_is_kept_whole_and_the_overwrite_fails(tmp_path, monkeypatch, moment, swaps):
    path = tmp_path / "f.zarr"
    rg.to_zarr("x + y", GRID, path)
    if not swaps:
        monkeypatch.setattr(staging, "exchange", lambda first, second: False)
    if moment == "at the commit":
        delayed = rg.to_zarr(EXPR, GRID, path, overwrite=True, compute=False)
    monkeypatch.setattr(staging.os, "access", deny_writes_in(path))
    with pytest.raises(PermissionError, match=r"cannot replace .*f\.zarr: this process may not remove its files"):
        if moment == "at the commit":
            delayed.compute()
        else:
            monkeypatch.setattr(lazy, "_evaluate_chunk", None)  # refused before any chunk is computed
            rg.to_zarr(EXPR, GRID, path, overwrite=True)
    assert os.listdir(tmp_path) == ["f.zarr"]
    np.testing.assert_array_equal(bits(read(path)), bits(rg.evaluate("x + y", GRID)))


# Overwrites of f.zarr through the API and the command line, each reported on a line.
OVERWRITES = """
import ravelin_grid as rg
from ravelin_grid import cli
try:
    rg.to_zarr("x * y", rg.Grid(x=(0.0, 3.0, 37), y=(-1.0, 2.0, 23)), "f.zarr", overwrite=True)
    print("api wrote it")
except PermissionError as error:
    print("api", error)
print("cli", cli.main(["x * y", "x=0:3:37", "y=-1:2:23", "-o", "f.zarr", "--force"]))
"""


def test_real_permissions_that_forbid_removing_a_store_keep_it_whole(tmp_path):
    command = [sys.executable, "-c", OVERWRITES]
    if os.geteuid() == 0:
        # Root removes whatever the permissions say, unless it runs without the capabilities for that.
        drop = "-dac_override,-dac_read_search,-fowner"
        command = ["setpriv", f"--inh-caps={drop}", f"--bounding-set={drop}", *command]
        try:
            dropped = subprocess.run(command[:3] + ["true"], capture_output=True, timeout=60).returncode == 0
        except FileNotFoundError:
            dropped = False
        if not dropped:
            pytest.skip("running as root, which no permission stops, and setpriv cannot drop that power")
    path = tmp_path / "f.zarr"
    rg.to_zarr("x + y", GRID, path, chunks=10)
    read_only = [directory for directory, _, _ in os.walk(path / "f" / "c")]
    for directory in read_only:
        os.chmod(directory, 0o555)
    try:
        child = subprocess.run(
            command, cwd=tmp_path, env=child_environment(), capture_output=True, text=True, timeout=120
        )
    finally:
        for directory in read_only:
            os.chmod(directory, 0o755)
    assert child.returncode == 0, child.stderr
    api, cli_status = child.stdout.splitlines()
    assert re.match(r"api \[Errno 13\] cannot replace .*f\.zarr: this process may not remove its files", api), api
    assert cli_status == "cli 2" and "may not remove its files" in child.stderr, child.stderr
    assert os.listdir(tmp_path) == ["f.zarr"]
    np.testing.assert_array_equal(bits(read(path)), bits(rg.evaluate("x + y", GRID)))


def test_a_previous_store_that_resists_removal_after_the_swap_is_named(tmp_path, monkeypatch):
    skip_unless_swapping(tmp_path)
    path = tmp_path / "f.zarr"
    rg.to_zarr("x + y", GRID, path)
    remove_path = staging.remove_path
    monkeypatch.setattr(staging, "remove_path", lambda target: None if "partial" in target else remove_path(target))
    with pytest.raises(OSError, match=r"f\.zarr is written, but its previous version, moved to .*partial.*remove"):
        rg.to_zarr(EXPR, GRID, path, overwrite=True)
    np.testing.assert_array_equal(bits(read(path)), bits(rg.evaluate(EXPR, GRID)))


@pytest.mark.parametrize(
    ("error", "message"),
    [
        (MemoryError(), r"out of memory writing .*f\.zarr: pass smaller chunks.*ulimit -v"),
        (
            MemoryError("Unable to allocate 7.5 MiB for an array"),
            r"out of memory writing .*f\.zarr \(Unable to allocate 7\.5 MiB for an array\): pass smaller chunks",
        ),
        (RuntimeError("can't start new thread"), r"could not start a thread writing .*fewer threads.*ulimit -u"),
    ],
    ids=["bare", "numpy", "threads"],
)
def test_running_out_of_memory_or_threads_says_so_and_what_to_do(tmp_path, monkeypatch, error, message):
    monkeypatch.setattr(lazy, "_evaluate_chunk", failing_after(lazy._evaluate_chunk, 3, error))
    with dask.config.set(scheduler="sync"), pytest.raises(type(error), match=message):
        rg.to_zarr(EXPR, GRID, tmp_path / "f.zarr", chunks=10)
    assert os.listdir(tmp_path) == []


def test_an_interrupt_while_the_store_is_made_takes_effect_once_zarr_is_done(tmp_path, monkeypatch):
    # Zarr writes from its own thread: a caller stopped in mid-call would leave it writing on into the
    # store removed meanwhile.
    events = []
    store_set = zarr.storage.LocalStore.set

    async def interrupting_set(self, key, value):
        if not events:
            events.append("interrupted")
            os.kill(os.getpid(), signal.SIGINT)
        return await store_set(self, key, value)

    create_store = lazy._create_store

    def creating(*args):
        create_store(*args)
        events.append("made")

    monkeypatch.setattr(zarr.storage.LocalStore, "set", interrupting_set)
    monkeypatch.setattr(lazy, "_create_store", creating)
    with pytest.raises(KeyboardInterrupt):
        rg.to_zarr(EXPR, GRID, tmp_path / "f.zarr")
    assert events == ["interrupted", "made"]
    assert os.listdir(tmp_path) == []


def test_a_store_that_appears_meanwhile_is_not_replaced_without_overwrite(tmp_path):
    path = tmp_path / "f.zarr"
    delayed = rg.to_zarr(EXPR, GRID, path, compute=False)
    rg.to_zarr("x", GRID, path)
    with pytest.raises(FileExistsError, match="appeared while it was being written"):
        delayed.compute()
    np.testing.assert_array_equal(bits(read(path)), bits(rg.evaluate("x", GRID)))
    assert os.listdir(tmp_path) == ["f.zarr"]


# ---- leftovers of killed writers ------------------------------------------------------------------------------

KILLED_WRITER = """
import os, signal, dask
import ravelin_grid as rg
from ravelin_grid import lazy, staging

calls = []

def dying_on_call(function, number, staged_only=False):
    def call(*args):
        if not staged_only or str(args[0]).endswith(".partial.zarr"):
            calls.append(args)
        if len(calls) == number:
            os.kill(os.getpid(), signal.SIGKILL)
        return function(*args)
    return call

{patch}
grid = rg.Grid(x=(0.0, 3.0, 37), y=(-1.0, 2.0, 23))
with dask.config.set(scheduler="sync"):
    rg.to_zarr("x * y", grid, "f.zarr", chunks=10, overwrite=True)
"""
KILLED_MID_CHUNKS = "lazy._evaluate_chunk = dying_on_call(lazy._evaluate_chunk, 3)"
# The first rename finds the old store in the way, which is then moved aside; the second would move the new in.
KILLED_MOVING_IN = (
    "staging.exchange = lambda first, second: False  # a file system that cannot swap: the old store moves aside\n"
    "staging.os.replace = dying_on_call(os.replace, 2, staged_only=True)"
)


@pytest.mark.parametrize(
    ("existing", "patch", "leftovers"),
    [
        (False, KILLED_MID_CHUNKS, {"partial", "lock"}),
        (True, KILLED_MID_CHUNKS, {"partial", "lock"}),
        (True, KILLED_MOVING_IN, {"partial", "old", "lock"}),  # and no store at the target
    ],
)
def test_a_killed_writers_leftovers_are_removed_by_the_next_write(tmp_path, existing, patch, leftovers):
    path = tmp_path / "f.zarr"
    if existing:
        rg.to_zarr("x + y", GRID, path)
    child = run_child(tmp_path, KILLED_WRITER.format(patch=patch))
    assert child.returncode == -signal.SIGKILL, child.stderr
    hidden = [name for name in os.listdir(tmp_path) if name.startswith(".f.zarr.")]
    assert {name.split(".")[4] for name in hidden} == leftovers, hidden
    assert os.path.exists(path) == (patch == KILLED_MID_CHUNKS and existing)
    # The next write on that output removes them, and first puts back the old store it finds moved aside.
    staging.remove_leftovers(path)
    assert os.listdir(tmp_path) == (["f.zarr"] if existing else [])
    if existing:
        np.testing.assert_array_equal(bits(read(path)), bits(rg.evaluate("x + y", GRID)))
    rg.to_zarr(EXPR, GRID, path, overwrite=True)
    assert os.listdir(tmp_path) == ["f.zarr"]


def test_a_live_writers_files_are_left_alone(tmp_path):
    path = tmp_path / "f.zarr"
    live = staging.StagedOutput(path, overwrite=True, replaceable=lazy.replaceable)
    os.mkdir(live.temporary)
    rg.to_zarr(EXPR, GRID, path, overwrite=True)
    assert os.path.isdir(live.temporary) and os.path.exists(live.lock)
    live.discard()
    assert os.listdir(tmp_path) == ["f.zarr"]


def test_a_dropped_delayed_leaves_what_the_next_write_removes(tmp_path):
    path = tmp_path / "f.zarr"
    delayed = rg.to_zarr(EXPR, GRID, path, compute=False)
    del delayed
    gc.collect()
    assert len(os.listdir(tmp_path)) == 2  # the store begun and its lock file, now released
    rg.to_zarr(EXPR, GRID, path)
    assert os.listdir(tmp_path) == ["f.zarr"]


# ---- memory ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("budget_chunks", "most"), [(3, 3), (0.5, 1)])
def test_the_chunks_written_at_once_stay_within_the_budget(tmp_path, monkeypatch, budget_chunks, most):
    grid = rg.Grid(x=(0.0, 3.0, 40), y=(-1.0, 2.0, 25))  # chunks of one size
    chunk_bytes = 10 * 5 * 8
    monkeypatch.setattr(lazy, "_WRITE_BUDGET_BYTES", int(budget_chunks * chunk_bytes))
    evaluate_chunk = lazy._evaluate_chunk
    counting = threading.Condition()
    running = [0]
    peak = [0]
    deadline = time.monotonic() + 30

    def counted(source, box):
        if source.exprs != (rg.parse(EXPR),):
            return evaluate_chunk(source, box)  # the coordinates' chunks
        with counting:
            running[0] += 1
            peak[0] = max(peak[0], running[0])
            counting.notify_all()
            # The first chunks wait for each other until as many as the budget allows run at once.
            counting.wait_for(lambda: peak[0] >= most, timeout=max(0.0, deadline - time.monotonic()))
        values = evaluate_chunk(source, box)
        with counting:
            running[0] -= 1
        return values

    monkeypatch.setattr(lazy, "_evaluate_chunk", counted)
    with dask.config.set(scheduler="threads", num_workers=8):
        rg.to_zarr(EXPR, grid, tmp_path / "f.zarr", chunks=(10, 5))
    assert peak[0] == most
    np.testing.assert_array_equal(bits(read(tmp_path / "f.zarr")), bits(rg.evaluate(EXPR, grid)))


@pytest.mark.slow
def test_writing_large_chunks_on_many_threads_holds_few_of_them(tmp_path):
    # 12 chunks of 128 MB on 12 threads: all at once would hold 3 GB and more; the budget of 2 chunks
    # (set below for the test) holds about twice that while compressing.
    child = run_child(
        tmp_path,
        """
        import resource, dask
        import ravelin_grid as rg
        from ravelin_grid import lazy

        lazy._WRITE_BUDGET_BYTES = 2 * 4000 * 4000 * 8
        grid = rg.Grid(x=(0.0, 1.0, 12000), y=(0.0, 1.0, 16000))
        rg.to_zarr("sin(x) * cos(y)", rg.Grid(x=(0.0, 1.0, 100), y=(0.0, 1.0, 100)), "warm.zarr")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        with dask.config.set(scheduler="threads", num_workers=12):
            rg.to_zarr("sin(x) * cos(y)", grid, "big.zarr", chunks=4000)
        print(before, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        """,
    )
    assert child.returncode == 0, child.stderr
    before, after = (int(kib) * 1024 for kib in child.stdout.split())
    chunk = 4000 * 4000 * 8
    assert after - before < 5 * chunk, (before, after)
    stored = zarr.open_array(tmp_path / "big.zarr", path="f", mode="r")
    grid = rg.Grid(x=(0.0, 1.0, 12000), y=(0.0, 1.0, 16000))
    np.testing.assert_array_equal(
        bits(stored[8000:, 12000:]), bits(rg.evaluate_box("sin(x) * cos(y)", grid, (8000, 12000), (12000, 16000)))
    )


def test_default_chunks_are_bounded():
    grid = rg.Grid(x=(0.0, 1.0, 100_000), y=(0.0, 1.0, 100_000))
    for dtype in (np.float64, np.float32):
        array = rg.to_dask("x * y", grid, dtype=dtype)
        assert max(np.prod([sizes[0] for sizes in array.chunks]) * array.dtype.itemsize, 1) <= 128 * 2**20


# ---- float32 on every output ------------------------------------------------------------------------------------


def test_float32_on_every_output_rounds_the_float64_values_once(tmp_path):
    expected = rg.evaluate(EXPR, GRID).astype(np.float32)
    outputs = {
        "to_dask": rg.to_dask(EXPR, GRID, (10, 7), dtype=np.float32).compute(),
        "to_zarr": rg.to_zarr(EXPR, GRID, tmp_path / "f.zarr", (10, 7), dtype="float32")[...],
        "to_xarray": rg.to_xarray(EXPR, GRID, dtype=np.float32).values,
        "to_xarray chunked": rg.to_xarray(EXPR, GRID, (10, 7), dtype=np.dtype(np.float32)).values,
    }
    for name, values in outputs.items():
        assert values.dtype == np.float32, name
        np.testing.assert_array_equal(bits(values), bits(expected), err_msg=name)
    assert rg.to_dask(EXPR, GRID, dtype=np.float32).name != rg.to_dask(EXPR, GRID).name


@pytest.mark.parametrize("dtype", [np.int32, "float16", ">f8", "double precision"])
def test_other_dtypes_are_refused_before_any_work(tmp_path, dtype):
    calls = [
        lambda: rg.to_dask(EXPR, GRID, dtype=dtype),
        lambda: rg.to_zarr(EXPR, GRID, tmp_path / "f.zarr", dtype=dtype),
        lambda: rg.to_xarray(EXPR, GRID, dtype=dtype),
    ]
    for call in calls:
        with pytest.raises(TypeError, match="dtype must be float64 or float32"):
            call()
    assert os.listdir(tmp_path) == []
