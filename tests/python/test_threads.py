"""The default thread count: set_num_threads, then RAVELIN_NUM_THREADS, then the processors available
(affinity capped by the cgroup's CPU quota); an explicit threads= above all; bad values refused."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import threads

GRID = rg.Grid(x=(0.0, 1.0, 50), y=(0.0, 2.0, 40))
VARIABLE = "RAVELIN_NUM_THREADS"


@pytest.fixture(autouse=True)
def clean_default(monkeypatch):
    monkeypatch.delenv(VARIABLE, raising=False)
    rg.set_num_threads(None)
    yield
    rg.set_num_threads(None)


@pytest.mark.parametrize(
    ("chosen", "environment", "expected"),
    [
        (None, None, 7),  # the processors available
        (None, "", 7),  # empty: no preference
        (None, "3", 3),
        (None, " 12\n", 12),
        (5, "3", 5),  # set_num_threads over the variable
        (5, None, 5),
        (5, "not a number", 5),  # the variable is not read then
    ],
)
def test_precedence_of_the_default(monkeypatch, chosen, environment, expected):
    monkeypatch.setattr(threads, "available_cpus", lambda: 7)
    if environment is not None:
        monkeypatch.setenv(VARIABLE, environment)
    rg.set_num_threads(chosen)
    assert rg.get_num_threads() == expected
    assert threads.thread_count(None) == expected
    assert threads.thread_count(2) == 2  # an explicit count over everything


def test_the_variable_is_read_when_each_call_starts(monkeypatch):
    monkeypatch.setenv(VARIABLE, "3")
    assert rg.get_num_threads() == 3
    monkeypatch.setenv(VARIABLE, "6")
    assert rg.get_num_threads() == 6
    rg.set_num_threads(2)
    assert rg.get_num_threads() == 2
    rg.set_num_threads(None)
    assert rg.get_num_threads() == 6


@pytest.mark.parametrize("value", ["0", "-2", "+3", "2.5", "four", "4 threads", "1e3", "1_000", "2147483648"])
def test_bad_variable_is_a_value_error_naming_it(monkeypatch, value):
    monkeypatch.setenv(VARIABLE, value)
    with pytest.raises(ValueError, match=rf"{VARIABLE} must be a whole number.*{re.escape(repr(value))}"):
        rg.get_num_threads()


def test_evaluate_takes_its_default_from_here(monkeypatch):
    expected = rg.evaluate("sin(x) * y", GRID, threads=1)
    monkeypatch.setenv(VARIABLE, "lots")
    with pytest.raises(ValueError, match=VARIABLE):
        rg.evaluate("sin(x) * y", GRID)
    # An explicit count, or one set in the process, does not read the variable.
    np.testing.assert_array_equal(rg.evaluate("sin(x) * y", GRID, threads=3), expected)
    rg.set_num_threads(3)
    np.testing.assert_array_equal(rg.evaluate("sin(x) * y", GRID), expected)


@pytest.mark.parametrize(
    ("n", "error", "message"),
    [
        (0, ValueError, "at least 1"),
        (-1, ValueError, "at least 1"),
        (2**31, ValueError, "below 2\\*\\*31"),
        (True, TypeError, "bool"),
        (2.0, TypeError, "float"),
        ("4", TypeError, "str"),
    ],
)
def test_set_num_threads_refuses_bad_counts(n, error, message):
    rg.set_num_threads(4)
    with pytest.raises(error, match=message):
        rg.set_num_threads(n)
    assert rg.get_num_threads() == 4  # the refused call changed nothing


def test_set_num_threads_takes_integer_types():
    rg.set_num_threads(np.int64(3))
    assert rg.get_num_threads() == 3 and type(rg.get_num_threads()) is int


# ---- the processors available -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("max 100000\n", None),
        ("max", None),
        ("200000 100000\n", 2),
        ("150000 100000", 2),  # rounded up
        ("50000 100000", 1),
        ("1000 100000", 1),  # at least 1
        ("1600000 100000", 16),
        ("", None),
        ("garbage", None),
        ("100000", None),
        ("-1 100000", None),
        ("100000 0", None),
        ("\u00b2 100000", None),
    ],
)
def test_cpu_max_text(text, expected):
    assert threads.parse_cpu_max(text) == expected


def write_groups(root, limits):
    for group, text in limits.items():
        directory = root / group if group else root
        directory.mkdir(parents=True, exist_ok=True)
        if text is not None:
            (directory / "cpu.max").write_text(text)


@pytest.mark.parametrize(
    ("own", "limits", "expected"),
    [
        ("0::/\n", {"": "max 100000\n"}, None),
        ("0::/\n", {"": "300000 100000\n"}, 3),
        # The tightest of the process's group and those above it, wherever it is.
        ("0::/a/b\n", {"": "max 100000", "a": "250000 100000", "a/b": "max 100000"}, 3),
        ("0::/a/b\n", {"": "800000 100000", "a": "max 100000", "a/b": "200000 100000"}, 2),
        ("0::/a/b\n", {"a/b": None}, None),  # no cpu.max anywhere: no limit
        # A host with both hierarchies: the v1 lines are not the unified group.
        ("4:memory:/x\n1:cpu:/y\n0::/z\n", {"x": "100000 100000", "y": "100000 100000", "z": "400000 100000"}, 4),
        (None, {"": "200000 100000", "a": "100000 100000"}, 2),  # no /proc/self/cgroup: the root only
    ],
)
def test_cgroup_limit_walks_up_from_the_process_group(tmp_path, own, limits, expected):
    root = tmp_path / "cgroup"
    write_groups(root, limits)
    self_cgroup = tmp_path / "self-cgroup"
    if own is not None:
        self_cgroup.write_text(own)
    assert threads.cgroup_cpu_limit(str(root), str(self_cgroup)) == expected


def test_available_cpus_is_the_affinity_capped_by_the_quota(monkeypatch):
    affinity = len(os.sched_getaffinity(0))
    for quota, expected in [(None, affinity), (1, 1), (affinity + 5, affinity)]:
        monkeypatch.setattr(threads, "cgroup_cpu_limit", lambda quota=quota: quota)
        monkeypatch.setattr(threads, "_quota_cache", None)
        assert threads.available_cpus() == expected
    assert rg.get_num_threads() == expected


def test_a_forked_child_walks_on_threads_of_its_own():
    # The parent's pool of threads is not in the child: the child's walks start threads of their own,
    # and give the parent's bits.
    code = """
import os, sys, numpy as np, ravelin_grid as rg
g = rg.Grid(x=(0.0, 1.0, 2000), y=(0.0, 1.0, 2000))
parent = rg.evaluate("sin(x) * cos(y)", g, threads=4)
pid = os.fork()
if pid == 0:
    child = rg.evaluate("sin(x) * cos(y)", g, threads=4)
    os._exit(0 if np.array_equal(parent, child) else 3)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""
    result = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", code], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
