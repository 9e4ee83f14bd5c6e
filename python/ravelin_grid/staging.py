"""Outputs written beside their targets and moved into place only once complete.

A run writes its output under a hidden name in the target's directory, and holds a lock file beside it
for as long as it runs (TOKEN is the writer's pid and a random part; a name too long to take these
additions is shortened in them, with a digest of the whole):

    .out.zarr.TOKEN.partial.zarr    the output being written
    .out.zarr.TOKEN.lock            locked (flock) by the run that writes; holds its pid and host
    .out.zarr.TOKEN.old.zarr        the previous output, moved aside while the new one moves in

A directory output replaces an existing one by swapping the two in one step (renameat2 with
RENAME_EXCHANGE), so that its path always holds a complete output; the previous one, now under the
partial name, is removed. Only where the system cannot swap is the previous output moved aside first.
A previous directory is replaced only once every directory in it is seen to be writable, so that one
whose files may not be removed stays whole at its path and the run fails saying so. A directory is
never replaced by a file.

The kernel releases the lock when its process ends, however it ends, so the next run on the same output
recognises a killed run's leftovers by their names and their unlocked lock file, removes them and puts
back a previous output that was moved aside; a live run's files are left alone.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import fcntl
import functools
import hashlib
import os
import re
import secrets
import shutil
import signal
import socket
import sys
import threading
from collections.abc import Callable, Iterator
from typing import Any, NoReturn, TypeAlias

OutputPath: TypeAlias = "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
# How often one commit moves aside outputs that concurrent runs keep moving in before it gives up.
_COMMIT_ATTEMPTS = 100
_TOKEN = r"\d+-[0-9a-f]{8}"
# A rename over an existing target fails in these ways when the target is a non-empty directory or of
# the other kind (file or directory) than the source.
_TARGET_IN_THE_WAY = (errno.ENOTEMPTY, errno.EEXIST, errno.EISDIR, errno.ENOTDIR)
# renameat2's arguments for paths relative to the working directory, and its flag that swaps two paths.
_AT_FDCWD = -100
_RENAME_EXCHANGE = 2
# The ways renameat2 says that the system or the file system cannot swap.
_CANNOT_EXCHANGE = frozenset({errno.ENOSYS, errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP})
# The longest name a file system takes, in bytes, and what the hidden names add to an output's name besides
# its suffix: two dots, the token (a pid of up to 7 digits, '-' and 8 digits) and ".partial" or ".old<n>".
_NAME_MAX = 255
_HIDDEN_ADDS = 2 + 16 + len(".partial")


class StagedOutput:
    """A temporary path beside `target`, moved over it by `commit` or removed by `discard`.

    `replaceable(path)` says whether an existing target may be replaced (with `overwrite`). The object
    pickles without its lock, so that a Dask task elsewhere can commit it; the lock stays with the process
    that made it and is released when the object there is committed, discarded or collected.
    """

    def __init__(self, target: OutputPath, *, overwrite: bool, replaceable: Callable[[str], bool]) -> None:
        self.target = output_path(target)
        self.overwrite = overwrite
        self.replaceable = replaceable
        directory = os.path.dirname(self.target)
        token = f"{os.getpid()}-{secrets.token_hex(4)}"
        suffix = output_suffix(self.target)
        stem = _hidden_stem(self.target)
        self.temporary = os.path.join(directory, f".{stem}.{token}.partial{suffix}")
        self.lock = os.path.join(directory, f".{stem}.{token}.lock")
        self._aside = os.path.join(directory, f".{stem}.{token}.old{{}}{suffix}")
        remove_leftovers(self.target)
        try:
            self._lock_fd: int | None = _take_lock(self.lock)
        except OSError as error:
            # The lock file is the first thing written: its failure is the target's (a missing or read-only
            # directory, a name too long).
            raise OSError(error.errno, f"cannot write {self.target}: {error.strerror}") from None

    def __getstate__(self) -> dict[str, object]:
        state = dict(self.__dict__)
        state["_lock_fd"] = None
        return state

    def __del__(self) -> None:
        # Dropped without a commit or a discard (a Delayed never run, or failed): the next run on the
        # target sees the lock released and removes what is left.
        fd = self.__dict__.get("_lock_fd")
        if fd is not None:
            os.close(fd)

    def commit(self) -> None:
        """Move the temporary over the target. An existing target (when `overwrite`) is swapped with the
        new output in one step where the system can swap, else moved aside, and removed only once the
        new output is in place; on any failure the old one stays or is put back."""
        try:
            if self.overwrite:
                self._move_in_replacing()
            else:
                self._move_in_new()
        except BaseException:
            self.discard()
            raise
        self._release()

    def discard(self) -> None:
        """Remove the temporary. The lock file goes first: writers that see it gone write nothing more."""
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.lock)
        remove_path(self.temporary)
        self._release()

    def explained(self, error: OSError) -> OSError:
        """`error` naming the target when it names the temporary (or a file in it), else `error` itself."""
        if error.filename is None or not os.fspath(error.filename).startswith(self.temporary):
            return error
        if error.errno is None:
            return OSError(f"cannot write {self.target}: {error.strerror or error}")
        return OSError(error.errno, f"cannot write {self.target}: {error.strerror}")

    def _release(self) -> None:
        with contextlib.suppress(FileNotFoundError):
            os.remove(self.lock)
        fd, self._lock_fd = self._lock_fd, None
        if fd is not None:
            os.close(fd)

    def _move_in_new(self) -> None:
        if os.path.lexists(self.target):
            raise FileExistsError(f"{self.target} appeared while it was being written: not replacing it")
        if os.path.isdir(self.temporary):
            os.rename(self.temporary, self.target)
            return
        try:
            # A hard link never replaces a file that appeared meanwhile, where a rename would.
            os.link(self.temporary, self.target)
        except FileExistsError:
            raise FileExistsError(f"{self.target} appeared while it was being written: not replacing it") from None
        except OSError:
            os.rename(self.temporary, self.target)  # a file system without hard links
        else:
            os.remove(self.temporary)

    def _move_in_replacing(self) -> None:
        asides: list[str] = []
        try:
            for _ in range(_COMMIT_ATTEMPTS):
                if self._try_rename_over():
                    break
                # The target is in the way; a concurrent run may move it (or another) in or aside meanwhile.
                if _is_directory(self.target) and not os.path.isdir(self.temporary):
                    raise FileExistsError(f"{self.target} is a directory: not replacing it with a file")
                if not self.replaceable(self.target):
                    raise FileExistsError(f"{self.target} is a directory that is not a Zarr store: not replacing it")
                check_removable(self.target)
                if self._try_exchange():
                    break
                aside = self._aside.format(len(asides) or "")
                try:
                    os.rename(self.target, aside)
                except FileNotFoundError:
                    continue
                asides.append(aside)
            else:
                raise OSError(f"cannot move the new {self.target} into place: other runs keep replacing it")
        except BaseException:
            if asides and not os.path.lexists(self.target):
                with contextlib.suppress(OSError):
                    os.rename(asides.pop(), self.target)
            raise
        finally:
            for aside in asides:
                self._remove_previous(aside)

    def _remove_previous(self, path: str) -> None:
        """Remove the previous output, moved to `path` once the new one is in place."""
        remove_path(path)
        if os.path.lexists(path):
            # Only something that changed since check_removable gets here (a file made immutable, say).
            raise OSError(
                errno.EACCES,
                f"{self.target} is written, but its previous version, moved to {path}, could not be removed "
                "entirely: remove that yourself",
            )

    def _try_rename_over(self) -> bool:
        if _is_directory(self.target) and not os.path.isdir(self.temporary):
            return False
        try:
            os.replace(self.temporary, self.target)
        except OSError as error:
            if error.errno in _TARGET_IN_THE_WAY:
                return False
            raise
        return True

    def _try_exchange(self) -> bool:
        """Swap the new output and the one at the target in one step, then remove the old one (now under
        the temporary's name); False when the target has gone meanwhile or the system cannot swap."""
        try:
            if not exchange(self.temporary, self.target):
                return False
        except FileNotFoundError:
            return False
        self._remove_previous(self.temporary)
        return True


def output_path(path: OutputPath) -> str:
    """`path` as an absolute str that names the same place for the system: '.' components and repeated
    or trailing separators are dropped, but '..' is kept, since after a symbolic link it leads to the
    link's target's parent, not to the directory that holds the link. Bytes are decoded as the system
    decodes names (os.fsdecode); the path is never read as a URL."""
    text = os.fsdecode(os.fspath(path))
    if "\0" in text:
        raise ValueError(f"{text!r} cannot be a path: it holds a NUL character, which no file name may")
    if not text:
        raise ValueError("the output path is empty: give the name of the file or store to write")
    absolute = text if os.path.isabs(text) else os.path.join(os.getcwd(), text)
    parts = [part for part in absolute.split(os.sep) if part not in ("", ".")]
    if not parts or parts[-1] == "..":
        raise ValueError(f"{text!r} names a directory by its place, not an output: end it with the output's name")
    return os.sep + os.sep.join(parts)


def output_suffix(path: str) -> str:
    """The suffix that names an output's kind: its name from the last '.' on, unless that '.' starts the
    name. Unlike os.path.splitext, a name that starts with dots keeps its suffix ('....npy' is a .npy)."""
    base = os.path.basename(path)
    dot = base.rfind(".")
    return base[dot:] if dot > 0 else ""


def _hidden_stem(target: str) -> str:
    """The target's name as its hidden names hold it: whole, or shortened and followed by a digest of the
    whole where they would pass the longest name a file system takes."""
    base = os.path.basename(target)
    room = _NAME_MAX - _HIDDEN_ADDS - len(os.fsencode(output_suffix(base)))
    if len(os.fsencode(base)) <= room:
        return base
    digest = "~" + hashlib.sha256(os.fsencode(base)).hexdigest()[:16]
    kept = base[: max(room - len(digest), 0)]
    while len(os.fsencode(kept + digest)) > room and kept:
        kept = kept[:-1]
    return kept + digest


def check_removable(path: str) -> None:
    """PermissionError unless this process may remove the directory tree `path` (every directory in it
    readable, writable and searchable): a tree it cannot remove would otherwise be removed in part."""
    if not _is_directory(path):
        return

    def refuse(directory: str) -> NoReturn:
        raise PermissionError(
            errno.EACCES,
            f"cannot replace {path}: this process may not remove its files ({directory} is not writable or "
            "not readable by it); make it writable (chmod -R u+rwx) or remove it yourself, then write again",
        )

    def unlisted(error: OSError) -> None:
        if not isinstance(error, FileNotFoundError):  # a part removed meanwhile needs no removing
            refuse(os.fspath(error.filename))

    for directory, _, _ in os.walk(path, onerror=unlisted):
        if not os.access(directory, os.R_OK | os.W_OK | os.X_OK, **_EFFECTIVE_IDS):
            refuse(directory)


# Permissions as the removal will meet them: the effective ids and capabilities, not the real ones.
_EFFECTIVE_IDS = {"effective_ids": True} if os.access in os.supports_effective_ids else {}


def _is_directory(path: str) -> bool:
    return os.path.isdir(path) and not os.path.islink(path)


@contextlib.contextmanager
def signals_deferred() -> Iterator[None]:
    """SIGINT and SIGTERM that arrive meanwhile are handled once the block ends, by the handlers it found.
    For work that another thread carries on when the calling one is interrupted (zarr writes from its own
    event loop), which would otherwise write again into an output removed by then."""
    signals: tuple[int, ...] = (signal.SIGINT, signal.SIGTERM)
    # Only the main thread receives signals; a handler set outside Python could not be put back.
    if threading.current_thread() is not threading.main_thread() or None in map(signal.getsignal, signals):
        yield
        return
    received: list[int] = []
    previous: dict[int, Any] = {}
    try:
        for deferred in signals:
            previous[deferred] = signal.signal(deferred, lambda signum, frame: received.append(signum))
        yield
    finally:
        for deferred, handler in previous.items():
            signal.signal(deferred, handler)
        for first in received[:1]:
            if callable(previous[first]):
                previous[first](first, None)
            elif previous[first] == signal.SIG_DFL:
                os.kill(os.getpid(), first)


def exchange(first: str, second: str) -> bool:
    """Swap the paths `first` and `second` (files or directories) in one step; False where the system or
    the file system cannot (anything but Linux, and a few file systems), OSError when the swap fails."""
    renameat2 = _renameat2()
    if renameat2 is None:
        return False
    if renameat2(_AT_FDCWD, os.fsencode(first), _AT_FDCWD, os.fsencode(second), _RENAME_EXCHANGE) == 0:
        return True
    code = ctypes.get_errno()
    if code in _CANNOT_EXCHANGE:
        return False
    raise OSError(code, os.strerror(code), first, None, second)


@functools.cache
def _renameat2() -> Any:
    if not sys.platform.startswith("linux"):
        return None
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (OSError, AttributeError):  # a C library without it (glibc before 2.28)
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    function.restype = ctypes.c_int
    return function


def _take_lock(path: str) -> int:
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        # Written only once locked: an empty lock file belongs to a run just starting, never to a dead one.
        os.write(fd, f"{os.getpid()} {socket.gethostname()}\n".encode())
    except BaseException:
        os.close(fd)
        with contextlib.suppress(OSError):
            os.remove(path)
        raise
    return fd


def remove_leftovers(target: OutputPath) -> None:
    """Remove what killed runs on `target` left beside it; put back a previous output they had moved aside
    when the target is missing. Files of live runs are left alone."""
    target = output_path(target)
    directory = os.path.dirname(target)
    stem = _hidden_stem(target)
    pattern = re.compile(rf"\.{re.escape(stem)}\.({_TOKEN})\.(partial|old\d*|lock)")
    try:
        entries = os.listdir(directory)
    except OSError:
        return
    partials: dict[str, list[str]] = {}
    asides: dict[str, list[str]] = {}
    for entry in entries:
        match = pattern.match(entry)
        if match:
            token, kind = match.groups()
            partials.setdefault(token, [])
            asides.setdefault(token, [])
            if kind == "partial":
                partials[token].append(entry)
            elif kind != "lock":
                asides[token].append(entry)
    for token in partials:
        lock = os.path.join(directory, f".{stem}.{token}.lock")
        ended, fd = _run_ended(lock)
        if not ended:
            continue
        try:
            for name in partials[token]:
                remove_path(os.path.join(directory, name))
            moved_aside = sorted(asides[token])
            if moved_aside and not os.path.lexists(target):
                with contextlib.suppress(OSError):
                    os.rename(os.path.join(directory, moved_aside.pop()), target)
            for name in moved_aside:
                remove_path(os.path.join(directory, name))
            with contextlib.suppress(FileNotFoundError):
                os.remove(lock)
        finally:
            if fd is not None:
                os.close(fd)


def _run_ended(lock: str) -> tuple[bool, int | None]:
    """Whether the run of this lock file has ended, and the file's descriptor, locked, when there is one.
    A missing lock file means its run ended (a run removes it last)."""
    try:
        fd = os.open(lock, os.O_RDWR)
    except FileNotFoundError:
        return True, None
    except OSError:
        return False, None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if os.fstat(fd).st_size > 0:
            return True, fd
    except OSError:
        pass
    os.close(fd)
    return False, None


def remove_path(path: str) -> None:
    """Remove a file, link or directory tree; nothing when it is already gone.

    A tree that another thread removes or writes into at the same time (a chunk finishing after its run
    failed) can survive one walk, each walk skipping what the other changed under it: it is walked again
    while it is still there, a few times at most."""
    for _ in range(5):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            with contextlib.suppress(FileNotFoundError):
                os.remove(path)
        if not os.path.lexists(path):
            return
