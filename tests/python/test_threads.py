"""The default thread count: set_num_threads, then RAVELIN_NUM_THREADS, then the processors available
(affinity capped by the cgroup's CPU quota); an explicit threads= above all; bad values refused."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import system, threads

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


def test_a_call_too_small_for_a_second_thread_does_not_count_the_processors(monkeypatch):
    counted = []
    monkeypatch.setattr(threads, "available_cpus", lambda: counted.append(1) or 7)
    rg.evaluate("sin(x) * y", GRID)
    assert counted == []
    rg.evaluate("x", x=(0.0, 1.0, 2**17))
    assert counted == [1]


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
    assert system.parse_cpu_max(text) == expected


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
    # No cgroup v1 mounts: the host's own quota stays out of it.
    assert system.cgroup_cpu_limit(str(root), str(self_cgroup), str(tmp_path / "no-mountinfo")) == expected


@pytest.mark.parametrize(
    ("quota", "period", "expected"),
    [
        ("-1\n", "100000\n", None),  # no limit
        ("200000\n", "100000\n", 2),
        ("150000", "100000", 2),  # rounded up
        ("1000", "100000", 1),  # at least 1
        ("0", "100000", None),
        ("200000", "0", None),
        ("", "100000", None),
        ("200000", "", None),
        ("max", "100000", None),
        ("2e5", "100000", None),
    ],
)
def test_cfs_quota_texts(quota, period, expected):
    assert system.parse_cfs_quota(quota, period) == expected


def cgroup_v1_host(tmp_path, own, mounts, quotas):
    """A fake /proc/self/cgroup, /proc/self/mountinfo and cgroup v1 mounts under tmp_path: `mounts` are
    (root group, directory below tmp_path, super options), `quotas` (directory, quota, period) texts."""
    (tmp_path / "self-cgroup").write_text(own)
    lines = [
        f"{20 + i} 1 0:{30 + i} {root} {tmp_path / directory} rw,relatime shared:{i} - cgroup cgroup {options}"
        for i, (root, directory, options) in enumerate(mounts)
    ]
    lines.insert(0, "19 1 0:29 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw")
    (tmp_path / "mountinfo").write_text("\n".join(lines) + "\n")
    for directory, quota, period in quotas:
        group = tmp_path / directory
        group.mkdir(parents=True, exist_ok=True)
        (group / "cpu.cfs_quota_us").write_text(quota)
        (group / "cpu.cfs_period_us").write_text(period)
    return str(tmp_path / "no-cgroup2"), str(tmp_path / "self-cgroup"), str(tmp_path / "mountinfo")


CPU = [("/", "cpu", "rw,cpu")]
CPU_CPUACCT = [("/", "cpu,cpuacct", "rw,cpu,cpuacct")]
V1_OWN = "4:memory:/m\n3:cpuset:/c\n2:cpu,cpuacct:/a/b\n1:name=systemd:/s\n0::/\n"


@pytest.mark.parametrize(
    ("own", "mounts", "quotas", "expected"),
    [
        # The process's own group, two processors' worth of time.
        ("2:cpu:/a/b\n0::/\n", CPU, [("cpu/a/b", "200000\n", "100000\n")], 2),
        ("2:cpu:/\n", CPU, [("cpu", "200000", "100000")], 2),
        # The tightest of the group and those above it.
        (V1_OWN, CPU_CPUACCT, [("cpu,cpuacct/a", "300000", "100000"), ("cpu,cpuacct/a/b", "-1", "100000")], 3),
        (V1_OWN, CPU_CPUACCT, [("cpu,cpuacct", "800000", "100000"), ("cpu,cpuacct/a/b", "250000", "100000")], 3),
        (V1_OWN, CPU_CPUACCT, [("cpu,cpuacct/a/b", "-1", "100000")], None),
        # Other controllers' groups and mounts are not the cpu controller's.
        (
            V1_OWN,
            [("/", "cpuset", "rw,cpuset"), ("/", "cpuacct", "rw,cpuacct")],
            [("cpuset/a/b", "100000", "100000"), ("cpuacct/a/b", "100000", "100000")],
            None,
        ),
        ("2:cpuacct:/a\n3:cpuset:/a\n", CPU, [("cpu/a", "100000", "100000")], None),
        # A mount whose root is the container's group shows the path below it.
        ("2:cpu:/docker/c1/w\n", [("/docker/c1", "cpu", "rw,cpu")], [("cpu/w", "400000", "100000")], 4),
        # A group of a cgroup namespace of its own, "/": the mount's own directory.
        ("2:cpu:/\n", [("/docker/c1", "cpu", "rw,cpu")], [("cpu", "100000", "100000")], 1),
        # The mount that holds the group wins over an earlier one that does not.
        (
            "2:cpu:/x/y\n",
            [("/other", "first", "rw,cpu"), ("/x", "second", "rw,cpu")],
            [("first/y", "100000", "100000"), ("second/y", "500000", "100000")],
            5,
        ),
        # A mount point with a space, written as an octal escape.
        ("2:cpu:/a\n", [("/", "with\\040space", "rw,cpu")], [("with space/a", "200000", "100000")], 2),
        # A group written without its leading "/", or empty.
        ("2:cpu:a\n", CPU, [("cpu/a", "300000", "100000")], 3),
        ("2:cpu:\n", [("/docker/c1", "cpu", "rw,cpu")], [("cpu", "300000", "100000")], 3),
        # No cpu controller mounted, or no group in it.
        ("2:cpu:/a\n", [], [("cpu/a", "100000", "100000")], None),
        ("0::/a\n", CPU, [("cpu/a", "100000", "100000")], None),
    ],
)
def test_cgroup_v1_quota_of_the_cpu_controller(tmp_path, own, mounts, quotas, expected):
    assert system.cgroup_cpu_limit(*cgroup_v1_host(tmp_path, own, mounts, quotas)) == expected


def test_a_cgroup_v1_quota_caps_the_default(tmp_path, monkeypatch):
    root, self_cgroup, mountinfo = cgroup_v1_host(tmp_path, "2:cpu:/a\n", CPU, [("cpu/a", "200000", "100000")])
    monkeypatch.setattr(system, "CGROUP_ROOT", root)
    monkeypatch.setattr(system, "SELF_CGROUP", self_cgroup)
    monkeypatch.setattr(system, "SELF_MOUNTINFO", mountinfo)
    monkeypatch.setattr(system, "_quota_cache", None)
    assert rg.get_num_threads() == min(2, len(os.sched_getaffinity(0)))


def test_available_cpus_is_the_affinity_capped_by_the_quota(monkeypatch):
    affinity = len(os.sched_getaffinity(0))
    for quota, expected in [(None, affinity), (1, 1), (affinity + 5, affinity)]:
        monkeypatch.setattr(system, "cgroup_cpu_limit", lambda quota=quota: quota)
        monkeypatch.setattr(system, "_quota_cache", None)
        assert system.available_cpus() == expected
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
