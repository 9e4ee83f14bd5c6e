"""How many threads an evaluation uses when the call does not say.

In order: the count given to `set_num_threads`, then the environment variable RAVELIN_NUM_THREADS (read
afresh at every call), then the processors this process may run on (system.available_cpus: its CPU
affinity capped by its cgroup's CPU quota, so that a container limited to two processors' worth of time
does not start one thread per processor of the host).
"""

from __future__ import annotations

import operator
import os
import re

import numpy as np

from .system import available_cpus

ENVIRONMENT_VARIABLE = "RAVELIN_NUM_THREADS"
# The native pool takes the count as a C int.
MAX_THREADS = 2**31 - 1

_chosen: int | None = None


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


def _environment_value() -> str | None:
    """os.environ.get(RAVELIN_NUM_THREADS). Where os.environ keeps its encoded names and values in a dict
    (CPython's, which its setters keep in step), that dict is asked: os.environ.get raises and catches a
    KeyError for an unset name, which costs as much as the other checks of a small call."""
    environ = os.environ
    data = getattr(environ, "_data", None)
    encodekey = getattr(environ, "encodekey", None)
    decodevalue = getattr(environ, "decodevalue", None)
    if not isinstance(data, dict) or encodekey is None or decodevalue is None:
        return environ.get(ENVIRONMENT_VARIABLE)
    raw = data.get(encodekey(ENVIRONMENT_VARIABLE))
    return None if raw is None else str(decodevalue(raw))


def environment_count() -> int | None:
    """The count RAVELIN_NUM_THREADS asks for, None when it is unset or empty, or ValueError."""
    raw = _environment_value()
    if raw is None or not raw.strip():
        return None
    text = raw.strip()
    if not re.fullmatch(r"[0-9]+", text) or not 1 <= int(text) <= MAX_THREADS:
        raise ValueError(
            f"the environment variable {ENVIRONMENT_VARIABLE} must be a whole number of threads from 1 to "
            f"2**31 - 1, got {raw!r}"
        )
    return int(text)
