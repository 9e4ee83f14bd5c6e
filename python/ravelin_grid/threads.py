"""How many threads an evaluation uses when the call does not say.

In order: the count given to `set_num_threads`, then the environment variable RAVELIN_NUM_THREADS (read
afresh at every call), then the processors this process may run on: its CPU affinity, capped by the CPU
quota of its cgroup (cgroup v2 `cpu.max`, or cgroup v1 `cpu.cfs_quota_us` per `cpu.cfs_period_us`), so
that a container limited to two processors' worth of time does not start one thread per processor of the
host.
"""

from __future__ import annotations

import math
import operator
import os
import re
import time

import numpy as np

ENVIRONMENT_VARIABLE = "RAVELIN_NUM_THREADS"
# The native pool takes the count as a C int.
MAX_THREADS = 2**31 - 1
CGROUP_ROOT = "/sys/fs/cgroup"
SELF_CGROUP = "/proc/self/cgroup"
# Where cgroup v1 hierarchies are mounted: each mount's directory and the group at its root.
SELF_MOUNTINFO = "/proc/self/mountinfo"
# The quota is read again at most this often: a call on a small grid costs microseconds, reading the
# cgroup's files tens of them.
_QUOTA_TTL_SECONDS = 1.0

_chosen: int | None = None
_quota_cache: tuple[float, int | None] | None = None


def checked_count(value: object, name: str) -> int:
    """`value` as a thread count, or TypeError / ValueError naming `name`."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an int or None, got a bool")
    try:
        count = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an int or None, got {type(value).__name__}") from None
    if count < 1:
        raise ValueError(f"{name} must be at least 1, got {count}")
    if count > MAX_THREADS:
        raise ValueError(f"{name} must be below 2**31, got {count}")
    return count


def set_num_threads(n: int | None) -> None:
    """Make `n` threads the default of every later call in this process that does not name a count;
    None returns to the default of RAVELIN_NUM_THREADS or the processors available."""
    global _chosen
    _chosen = None if n is None else checked_count(n, "n")


def get_num_threads() -> int:
    """The threads a call that does not name a count uses now."""
    return _default_count(one_useful=False)


def thread_count(threads: object, one_useful: bool = False) -> int:
    """`threads` checked, or the default when it is None. `one_useful`: the call cannot use a second
    thread (its box is too small), so a default of the processors available is 1, which is not read:
    that takes microseconds, as long as a small call's work."""
    return _default_count(one_useful) if threads is None else checked_count(threads, "threads")


def _default_count(one_useful: bool) -> int:
    chosen = _chosen
    if chosen is not None:
        return chosen
    from_environment = environment_count()
    if from_environment is not None:
        return from_environment
    return 1 if one_useful else available_cpus()


def environment_count() -> int | None:
    """The count RAVELIN_NUM_THREADS asks for, None when it is unset or empty, or ValueError."""
    raw = os.environ.get(ENVIRONMENT_VARIABLE)
    if raw is None or not raw.strip():
        return None
    text = raw.strip()
    if not re.fullmatch(r"[0-9]+", text) or not 1 <= int(text) <= MAX_THREADS:
        raise ValueError(
            f"the environment variable {ENVIRONMENT_VARIABLE} must be a whole number of threads from 1 to "
            f"2**31 - 1, got {raw!r}"
        )
    return int(text)


def available_cpus() -> int:
    """The processors this process may run on (its affinity), capped by its cgroup's CPU quota."""
    global _quota_cache
    if hasattr(os, "sched_getaffinity"):
        count = len(os.sched_getaffinity(0))
    else:
        count = os.cpu_count() or 1
    now = time.monotonic()
    cached = _quota_cache
    if cached is None or now - cached[0] >= _QUOTA_TTL_SECONDS:
        cached = _quota_cache = (now, cgroup_cpu_limit())
    quota = cached[1]
    return max(1, min(count, quota) if quota is not None else count)


def _processors(quota: int, period: int) -> int | None:
    """The processors a quota of `quota` microseconds per `period` allows: rounded up, at least 1; None
    for no limit (a quota or period that is not positive)."""
    if quota <= 0 or period <= 0:
        return None
    return max(1, math.ceil(quota / period))


def parse_cpu_max(text: str) -> int | None:
    """The processors a cgroup v2 `cpu.max` text allows ("QUOTA PERIOD" in microseconds, or "max
    PERIOD" for no limit): QUOTA / PERIOD rounded up, at least 1; None without a limit or for a text
    that is not of that form."""
    match = re.fullmatch(r"\s*([0-9]+)\s+([0-9]+)\s*", text)
    if match is None:
        return None
    return _processors(int(match[1]), int(match[2]))


def parse_cfs_quota(quota: str, period: str) -> int | None:
    """The processors the cgroup v1 texts of `cpu.cfs_quota_us` and `cpu.cfs_period_us` allow (a quota
    of -1 is no limit); None without a limit or for texts that are not whole numbers."""
    if re.fullmatch(r"\s*-?[0-9]+\s*", quota) is None or re.fullmatch(r"\s*[0-9]+\s*", period) is None:
        return None
    return _processors(int(quota), int(period))


def cgroup_cpu_limit(
    root: str | None = None, self_cgroup: str | None = None, mountinfo: str | None = None
) -> int | None:
    """The tightest CPU quota, in processors, of the groups this process is in and of the groups above
    them: its cgroup v2 up to `root`, and its group of the cgroup v1 cpu controller up to where that
    hierarchy is mounted (found in `mountinfo`); None when none of them sets one. The paths default to
    CGROUP_ROOT, SELF_CGROUP and SELF_MOUNTINFO as they are at the call."""
    root = CGROUP_ROOT if root is None else root
    self_cgroup = SELF_CGROUP if self_cgroup is None else self_cgroup
    mountinfo = SELF_MOUNTINFO if mountinfo is None else mountinfo
    limits = []
    for directory in _cgroup_directories(root, _own_group(self_cgroup, None)):
        limit = parse_cpu_max(_read(os.path.join(directory, "cpu.max")))
        if limit is not None:
            limits.append(limit)
    for directory in _cpu_controller_directories(self_cgroup, mountinfo):
        quota = _read(os.path.join(directory, "cpu.cfs_quota_us"))
        limit = parse_cfs_quota(quota, _read(os.path.join(directory, "cpu.cfs_period_us")))
        if limit is not None:
            limits.append(limit)
    return min(limits) if limits else None


def _read(path: str) -> str:
    """The text of the file, empty when it cannot be read."""
    try:
        with open(path, encoding="ascii") as file:
            return file.read()
    except (OSError, ValueError):
        return ""


def _own_group(self_cgroup: str, controller: str | None) -> str | None:
    """This process's group in the hierarchy of `controller` (a cgroup v1 controller such as "cpu"), or
    in the unified cgroup v2 hierarchy when it is None; None when `self_cgroup` names no such group."""
    for line in _read(self_cgroup).splitlines():
        try:
            hierarchy, controllers, group = line.split(":", 2)
        except ValueError:
            continue
        if controller is None and hierarchy == "0" and controllers == "":
            return group
        if controller is not None and controller in controllers.split(","):
            return group
    return None


def _cgroup_directories(top: str, group: str | None) -> list[str]:
    """The directories of `group` (a path from the root of a hierarchy mounted at `top`) and of the groups
    above it, its own first and `top` last; `top` alone without a group."""
    parts = _path_parts(group or "")
    return [os.path.join(top, *parts[:depth]) for depth in range(len(parts), -1, -1)]


def _unescaped(field: str) -> str:
    """A path of /proc/self/mountinfo, whose spaces, tabs, newlines and backslashes are octal escapes."""
    return re.sub(r"\\([0-7]{3})", lambda match: chr(int(match[1], 8)), field)


def _cpu_controller_directories(self_cgroup: str, mountinfo: str) -> list[str]:
    """The directories of this process's group of the cgroup v1 cpu controller and of the groups above
    it, up to where the hierarchy is mounted; none when the controller is not mounted as cgroup v1.

    The group is a path from the hierarchy's root; a mount shows the hierarchy from a group of its own (a
    container's, say), its root. The directory is the mount's plus the rest of the path below that root,
    from a mount whose root is the group or above it; else the first mount's own (a process in a cgroup
    namespace of its own sees its group as "/", wherever the mount's root is)."""
    group = _own_group(self_cgroup, "cpu")
    if group is None:
        return []
    fallback: list[str] = []
    for line in _read(mountinfo).splitlines():
        fields = line.split()
        separator = fields.index("-") if "-" in fields else -1
        if separator < 6 or len(fields) < separator + 4 or fields[separator + 1] != "cgroup":
            continue
        if "cpu" not in fields[separator + 3].split(","):
            continue
        mount_root, mount_point = _path_parts(_unescaped(fields[3])), _unescaped(fields[4])
        parts = _path_parts(group)
        if parts[: len(mount_root)] == mount_root:
            return _cgroup_directories(mount_point, "/".join(parts[len(mount_root) :]))
        fallback = fallback or [mount_point]
    return fallback


def _path_parts(path: str) -> list[str]:
    """The names of a group's path from the root of its hierarchy."""
    return [part for part in path.split("/") if part and part not in (".", "..")]
