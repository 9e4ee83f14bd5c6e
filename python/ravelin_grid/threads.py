"""How many threads an evaluation uses when the call does not say.

In order: the count given to `set_num_threads`, then the environment variable RAVELIN_NUM_THREADS (read
afresh at every call), then the processors this process may run on: its CPU affinity, capped by the CPU
quota of its cgroup (cgroup v2 `cpu.max`), so that a container limited to two processors' worth of
time does not start one thread per processor of the host.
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
    chosen = _chosen
    if chosen is not None:
        return chosen
    from_environment = environment_count()
    return from_environment if from_environment is not None else available_cpus()


def thread_count(threads: object) -> int:
    """`threads` checked, or the default when it is None."""
    return get_num_threads() if threads is None else checked_count(threads, "threads")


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


def parse_cpu_max(text: str) -> int | None:
    """The processors a cgroup v2 `cpu.max` text allows ("QUOTA PERIOD" in microseconds, or "max
    PERIOD" for no limit): QUOTA / PERIOD rounded up, at least 1; None without a limit or for a text
    that is not of that form."""
    match = re.fullmatch(r"\s*([0-9]+)\s+([0-9]+)\s*", text)
    if match is None:
        return None
    quota, period = int(match[1]), int(match[2])
    if quota <= 0 or period <= 0:
        return None
    return max(1, math.ceil(quota / period))


def cgroup_cpu_limit(root: str = CGROUP_ROOT, self_cgroup: str = SELF_CGROUP) -> int | None:
    """The tightest CPU quota, in processors, of the cgroup v2 this process is in and of the groups above
    it up to `root`; None when none of them sets one (or there is no cgroup v2)."""
    limits = []
    for directory in _cgroup_directories(root, self_cgroup):
        try:
            with open(os.path.join(directory, "cpu.max"), encoding="ascii") as file:
                text = file.read()
        except (OSError, ValueError):
            continue
        limit = parse_cpu_max(text)
        if limit is not None:
            limits.append(limit)
    return min(limits) if limits else None


def _cgroup_directories(root: str, self_cgroup: str) -> list[str]:
    """The directories of this process's cgroup v2 and of its ancestors, the process's own first and
    `root` last. The path is relative to the root of the cgroup namespace, which is `root` in a container
    with its own namespace."""
    path = ""
    try:
        with open(self_cgroup, encoding="utf-8") as file:
            for line in file:
                hierarchy, controllers, group = line.rstrip("\n").split(":", 2)
                if hierarchy == "0" and controllers == "":
                    path = group
                    break
    except (OSError, ValueError):
        pass
    parts = [part for part in path.split("/") if part and part not in (".", "..")]
    return [os.path.join(root, *parts[:depth]) for depth in range(len(parts), -1, -1)]
