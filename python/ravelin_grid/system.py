"""What this process may use of the machine: the processors it may run on and the memory it can still
allocate, each the tighter of what the system has and what this process's cgroups allow.

Processors: the process's CPU affinity, capped by the CPU quota of its cgroup (cgroup v2 `cpu.max`, or
cgroup v1 `cpu.cfs_quota_us` per `cpu.cfs_period_us`). Memory: the system's available memory
(/proc/meminfo's MemAvailable), capped by what the memory limits of its cgroups leave.
"""

from __future__ import annotations

import math
import os
import re
import time

CGROUP_ROOT = "/sys/fs/cgroup"
SELF_CGROUP = "/proc/self/cgroup"
# Where cgroup v1 hierarchies are mounted: each mount's directory and the group at its root.
SELF_MOUNTINFO = "/proc/self/mountinfo"
# The quota is read again at most this often: a call on a small grid costs microseconds, reading the
# cgroup's files tens of them.
_QUOTA_TTL_SECONDS = 1.0

_quota_cache: tuple[float, int | None] | None = None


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
    for directory in _controller_directories("cpu", self_cgroup, mountinfo):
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


def _controller_directories(controller: str, self_cgroup: str, mountinfo: str) -> list[str]:
    """The directories of this process's group of the cgroup v1 `controller` ("cpu", "memory") and of
    the groups above it, up to where the hierarchy is mounted; none when the controller is not mounted as
    cgroup v1.

    The group is a path from the hierarchy's root; a mount shows the hierarchy from a group of its own (a
    container's, say), its root. The directory is the mount's plus the rest of the path below that root,
    from a mount whose root is the group or above it; else the first mount's own (a process in a cgroup
    namespace of its own sees its group as "/", wherever the mount's root is)."""
    group = _own_group(self_cgroup, controller)
    if group is None:
        return []
    fallback: list[str] = []
    for line in _read(mountinfo).splitlines():
        fields = line.split()
        separator = fields.index("-") if "-" in fields else -1
        if separator < 6 or len(fields) < separator + 4 or fields[separator + 1] != "cgroup":
            continue
        if controller not in fields[separator + 3].split(","):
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


# ---- memory -------------------------------------------------------------------------------------------


def _read_int(path: str) -> int | None:
    """The whole number the file holds, None when it cannot be read or holds something else."""
    text = _read(path).strip()
    return int(text) if text.isdigit() else None


def _cgroup_files() -> list[tuple[str, str]]:
    """(limit, usage) file pairs of this process's memory cgroups and of the groups above them (a parent's
    limit bounds its children), found as for the CPU quota: cgroup v2 (memory.max, memory.current) up to
    CGROUP_ROOT, and the cgroup v1 memory controller (memory.limit_in_bytes, memory.usage_in_bytes) up to
    where it is mounted."""
    v2 = _cgroup_directories(CGROUP_ROOT, _own_group(SELF_CGROUP, None))
    v1 = _controller_directories("memory", SELF_CGROUP, SELF_MOUNTINFO)
    return [(os.path.join(d, "memory.max"), os.path.join(d, "memory.current")) for d in v2] + [
        (os.path.join(d, "memory.limit_in_bytes"), os.path.join(d, "memory.usage_in_bytes")) for d in v1
    ]


def _cgroup_available() -> int | None:
    """What the tightest memory limit of this process's cgroups still allows, or None without a limit."""
    room: list[int] = []
    for limit_file, usage_file in _cgroup_files():
        limit = _read_int(limit_file)  # v2 writes "max" for no limit, which reads as None
        usage = _read_int(usage_file)
        if limit is not None and usage is not None:
            room.append(max(limit - usage, 0))
    return min(room) if room else None


def available_memory() -> int | None:
    """The bytes this process can still allocate without swapping or hitting its cgroup limit, or None
    when the system does not say."""
    bounds: list[int] = []
    try:
        with open("/proc/meminfo", encoding="ascii") as file:
            for line in file:
                if line.startswith("MemAvailable:"):
                    bounds.append(int(line.split()[1]) * 1024)
                    break
    except (OSError, ValueError, IndexError):
        pass
    cgroup = _cgroup_available()
    if cgroup is not None:
        bounds.append(cgroup)
    return min(bounds) if bounds else None
