"""The command line `ravelin-grid`: evaluate a formula on a grid, summarise it, write it, plot it.

    ravelin-grid "sin(x)*exp(-y)" x=0:10:1000 y=0:1:500 -o out.npy --plot out.png
    ravelin-grid "a*exp(-b*x**2)" x=-3:3:1000 -p a=2 -p b=0.5
    ravelin-grid "1/(1+f**2)" f=0.01:100:1000:log
    ravelin-grid "a*exp(-x)" x=0:1:300 y=0:1:400 --array a=a.npy
    ravelin-grid "f=exp(-x**2-y**2)" "fx=-2*x*exp(-x**2-y**2)" x=-2:2:500 y=-2:2:500 -o fields.npz

Every failure is one line on standard error and exit status 2; Ctrl-C exits 130 and SIGTERM 143. Outputs
are written under hidden names beside them and moved into place only once everything succeeded (see
staging.py), so an interrupted or failed run leaves no partial output behind, and a killed run's leftovers
are removed by the next run on the same output. Once the outputs start moving into place (or a first
signal or failure has decided the run's end) signals are ignored: status 0 says the outputs are in place.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import logging
import math
import os
import re
import signal
import sys
import threading
import time
import warnings
import zipfile
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, NoReturn, TextIO

import numpy as np
import numpy.typing as npt

from . import __version__
from ._optional import require, require_all
from .complexvalues import real_values, with_complex_params
from .errors import ExpressionError, OutOfMemory, UnknownName
from .evaluate import evaluate, evaluate_box, result_dtype
from .expr import Expr, check_param_name
from .grid import Geomspace, Grid, geomspace
from .lazy import check_store_chunks, normalized_chunks, replaceable, resource_failure, store_writes, to_dask
from .lower import check_axes
from .operands import arrays_of
from .parse import parse
from .plot import plot
from .reduce import KINDS as REDUCTIONS
from .reduce import reduce as rg_reduce
from .reduce import reduce_in_rows, reduce_several_in_rows, reduced_axes, reduction
from .staging import StagedOutput, check_removable, output_path, output_suffix, remove_leftovers
from .system import available_memory
from .threads import ENVIRONMENT_VARIABLE, get_num_threads

PROGRAM = "ravelin-grid"
EXIT_ERROR = 2
EXIT_INTERRUPTED = 130
EXIT_TERMINATED = 128 + signal.SIGTERM
OUTPUT_SUFFIXES = (".npy", ".zarr")
_SIGNALS = (signal.SIGINT, signal.SIGTERM)
# What to do when a run runs out of memory or threads.
_RESOURCE_ADVICE = "use fewer --threads or smaller --chunks (a .zarr output is written chunk by chunk)"
# Runs of fewer points finish well within a second: no progress bar, and the plain path in one call.
_PROGRESS_POINTS = 1 << 24
_PROGRESS_BLOCKS = 100
# How long to wait for a cluster to finish the tasks it is running once a run is cancelled.
_CANCEL_WAIT_SECONDS = 10.0


class UsageError(Exception):
    """A mistake in the command: reported as one line, exit status 2."""


class RunError(Exception):
    """A failure during the run whose message says what happened: reported as it is."""


class Terminated(KeyboardInterrupt):
    """SIGTERM, raised where Ctrl-C would raise KeyboardInterrupt so that a run stops and cleans up alike."""


# An option's name, which a formula starting with '-' is not: -x**2 and -2*x are formulas, --bogus is not.
_OPTION_WORD = re.compile(r"--[A-Za-z][\w-]*(=.*)?")


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        if message.endswith("expected one argument"):
            # The value may be there, starting with '-', which makes it look like an option.
            message += "; write a value that starts with '-' as OPTION=VALUE (e.g. -o=-out.npy)"
        elif message.startswith("unrecognized arguments:") and any(
            not _OPTION_WORD.fullmatch(word) for word in message.split()[2:]
        ):
            # A formula that starts with '-' reads as an option.
            message += (
                "; a formula that starts with '-' goes after --, which ends the options "
                "(e.g. -- '-x**2' x=0:1:100), or is written with a leading space (' -x**2')"
            )
        raise UsageError(f"{message} (see {PROGRAM} --help)")


class _Once(argparse.Action):
    """An option given at most once: a second value would silently take the place of the first."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: str | None = None,
    ) -> None:
        first = getattr(namespace, self.dest)
        if first is not None:
            raise argparse.ArgumentError(
                self, f"given twice ({first!r}, then {values!r}): a run writes one; run again for another"
            )
        setattr(namespace, self.dest, values)


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROGRAM,
        description="Evaluate a formula at every point of a regular grid.",
        epilog=(
            "Without -o a summary is printed: shape, min, max, mean, time and nanoseconds per point. "
            "Put -- before a formula that starts with '-'. Several formulas, each NAME=FORMULA before the "
            "axes, are evaluated together in one pass and written together to a .npz file or a .zarr store, "
            "an array of each name."
        ),
    )
    parser.add_argument(
        "expression", help='the formula, e.g. "sin(x)*exp(-y**2)", or NAME=FORMULA, then any more of those'
    )
    parser.add_argument(
        "axes",
        nargs="*",
        metavar="NAME=START:STOP:NUM[:log]",
        help="an axis of NUM evenly spaced points from START to STOP inclusive (START and STOP may be "
        "constant formulas such as 2*pi), dimension 0 first; with :log, NUM points a constant factor apart "
        "(numpy.geomspace)",
    )
    parser.add_argument(
        "-p",
        "--param",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="the value of a parameter of the formula (a number or a constant formula such as 2*pi); repeatable",
    )
    parser.add_argument(
        "--array",
        action="append",
        default=[],
        metavar="NAME=FILE.npy",
        help="an array the formula reads by its name, from a .npy file (memory-mapped, never read whole), of "
        "a shape that broadcasts against the grid's; repeatable",
    )
    parser.add_argument(
        "-o",
        "--output",
        action=_Once,
        metavar="PATH",
        help="write the values to a .npy file or a .zarr store (several formulas: a .npz file or a .zarr store)",
    )
    parser.add_argument(
        "--plot", action=_Once, metavar="PATH", help="draw the values to an image file (.png, .pdf, .svg, ...)"
    )
    parser.add_argument(
        "--dtype",
        choices=("float64", "float32", "complex128", "complex64"),
        help="the values' type: float64 (the default, bool for a condition), or float32, each value computed in "
        "double and rounded once; complex128 (the default for complex values) or complex64",
    )
    parser.add_argument(
        "--threads",
        metavar="N",
        type=int,
        help=f"threads to use (default: ${ENVIRONMENT_VARIABLE} when set, else every core this process may use)",
    )
    parser.add_argument(
        "--chunks",
        metavar="SIZES",
        help="evaluate through Dask in chunks: 'auto', one size for every axis, or one size per axis "
        "separated by commas (e.g. 1000,500; -1 for a whole axis, written --chunks=-1,500 when first)",
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the dask.distributed scheduler at ADDRESS (implies --chunks auto)",
    )
    parser.add_argument(
        "--reduce",
        choices=REDUCTIONS,
        help="print the sum, mean, min, max, argmin, argmax or integral (trapezoid, simpson) of the values instead, "
        "computed without them in memory (with -o, write the reduced array to a .npy file)",
    )
    parser.add_argument(
        "--axis",
        action="append",
        metavar="NAME",
        help="with --reduce: reduce along this axis only, keeping the others; repeatable",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="print nothing, show no progress bar")
    parser.add_argument("-f", "--force", action="store_true", help="replace existing output files")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


# Failures whose message says what to fix by itself; any other is reported with its type's name.
_PLAIN_ERRORS = (UsageError, RunError, ExpressionError, ValueError, TypeError, OSError, MemoryError, ImportError)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with `argv` (default: sys.argv[1:]) and return its exit status.

    Without `argv` it runs as this process's own command: signals stay ignored once the status is
    decided, to the process's end, so that one arriving after the outputs are in place cannot end the
    process by the signal instead. Called with `argv`, it gives the caller its signal handlers back."""
    own_process = argv is None
    with _interruptible(to_the_end=own_process):
        try:
            try:
                arguments = _parser().parse_args(argv)
                return _run(arguments)
            except Exception as error:  # every failure is one line and status 2, a dead worker included
                _hold_signals_off()
                _say(f"{PROGRAM}: error: {_one_line(error)}", sys.stderr)
                return EXIT_ERROR
        except Terminated:
            print(f"{PROGRAM}: terminated", file=sys.stderr)
            return _signalled_end(EXIT_TERMINATED, own_process)
        except KeyboardInterrupt:
            print(f"{PROGRAM}: interrupted", file=sys.stderr)
            return _signalled_end(EXIT_INTERRUPTED, own_process)


def _signalled_end(status: int, own_process: bool) -> int:
    """`status` after a signal, the outputs removed; as the process's own command, the process ends with it
    here. CPython ends a process by SIGINT, whatever its status, when a KeyboardInterrupt passed through
    certain code on its way (seen for one landing in an import that extension code ran), even if caught."""
    if own_process:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    return status


def _say(text: str, stream: TextIO) -> None:
    """Print `text` on `stream`; what the stream's encoding cannot write (a file name that is not UTF-8, on a
    stream that takes only text) is shown escaped, as a failure there would belie the run."""
    try:
        print(text, file=stream)
    except UnicodeEncodeError:
        encoding = stream.encoding or "utf-8"
        print(text.encode(encoding, "backslashreplace").decode(encoding), file=stream)


def _one_line(error: BaseException) -> str:
    if isinstance(error, ExpressionError):
        # The caret lines under the text do not fit one line; the problem names the column.
        return f"bad expression: {str(error).splitlines()[0]}"
    explained = resource_failure(error, "", _RESOURCE_ADVICE)
    if explained is not None:
        return str(explained)
    text = " ".join(str(error).split())
    if type(error).__name__ == "KilledWorker":
        return f"a Dask worker died while running this run's tasks (out of memory, or killed): {text}"
    if not isinstance(error, _PLAIN_ERRORS):
        return f"{type(error).__name__}: {text}" if text else type(error).__name__
    return text or type(error).__name__


@contextlib.contextmanager
def _interruptible(*, to_the_end: bool) -> Iterator[None]:
    """Ctrl-C raises KeyboardInterrupt even where the shell started this process with SIGINT ignored, and
    SIGTERM raises Terminated; either holds both off from then on. On the way out the previous handlers
    are put back, or with `to_the_end` both signals stay ignored."""
    if not _in_main_thread():
        yield
        return
    previous = {signum: signal.getsignal(signum) for signum in _SIGNALS}
    try:
        signal.signal(signal.SIGINT, _interrupt)
        signal.signal(signal.SIGTERM, _terminate)
        yield
    finally:
        for signum, handler in previous.items():
            # A handler set outside Python (None) cannot be put back: the default stands in for it.
            signal.signal(signum, signal.SIG_IGN if to_the_end else signal.SIG_DFL if handler is None else handler)


def _interrupt(signum: int, frame: object) -> NoReturn:
    _hold_signals_off()
    raise KeyboardInterrupt


def _terminate(signum: int, frame: object) -> NoReturn:
    _hold_signals_off()
    raise Terminated


def _hold_signals_off() -> None:
    """Ignore Ctrl-C and SIGTERM until `_interruptible` ends: the run's end is decided, and the outputs are
    moved into place or removed whole."""
    if _in_main_thread():
        for signum in _SIGNALS:
            signal.signal(signum, signal.SIG_IGN)


def _in_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


# ---- the command's parts ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class _Command:
    expression: Expr
    grid: Grid
    params: dict[str, float] | None
    dtype: np.dtype[Any]
    output: str | None
    # The arrays the formula reads, memory-mapped from their files, by name.
    arrays: dict[str, Any]
    plot: str | None
    threads: int | None
    chunks: object | None
    scheduler: str | None
    quiet: bool
    force: bool
    reduce: str | None = None
    # One axis (a name or an index), several, or None for every axis.
    axis: str | int | tuple[str | int, ...] | None = None
    # Formulas given by name (NAME=FORMULA), evaluated together; None for a formula alone (`expression`).
    formulas: dict[str, Expr] | None = None
    # The --dtype asked for, which each of several formulas takes as `dtype` is the first's.
    asked_dtype: str | None = None

    @property
    def through_dask(self) -> bool:
        return self.chunks is not None


def _run(arguments: argparse.Namespace) -> int:
    command = _command(arguments)
    show_progress = not command.quiet and sys.stderr.isatty()
    outputs = _Outputs(command.force)
    try:
        if command.formulas is not None:
            summary = _run_several(command, outputs, show_progress)
        elif command.reduce is not None:
            summary = _run_reduce(command, outputs, show_progress)
        elif command.through_dask:
            summary = _run_dask(command, outputs, show_progress)
        else:
            summary = _run_plain(command, outputs, show_progress)
        if command.plot is not None:
            plot(
                command.expression,
                command.grid,
                outputs.stage(command.plot).temporary,
                params=command.params,
                arrays=command.arrays,
            )
        _hold_signals_off()
        outputs.commit()
    except OSError as error:
        raise outputs.explained(error) from None
    finally:
        try:
            _hold_signals_off()
        finally:
            outputs.discard()
    if not command.quiet:
        _say(summary, sys.stdout)
    return 0


def _command(arguments: argparse.Namespace) -> _Command:
    named, axis_specs = _named_formulas([arguments.expression, *arguments.axes])
    grid = _grid(axis_specs)
    given = _params(arguments.param, grid)
    arrays = _arrays(arguments.array, grid, given)
    # Complex parameters become constants of the formulas; the real ones stay parameters.
    params = real_values(given)
    formulas = None
    if named is None:
        expression = with_complex_params(_expression(arguments.expression, grid, [*given, *arrays]), given)
    else:
        formulas = {
            name: with_complex_params(_expression(text, grid, [*given, *arrays]), given) for name, text in named.items()
        }
        _check_several(arguments, formulas, grid)
        expression = next(iter(formulas.values()))
    for each in formulas.values() if formulas is not None else [expression]:
        check_axes(each, grid)
    if arguments.threads is not None and arguments.threads < 1:
        raise UsageError(f"--threads must be at least 1, got {arguments.threads}")
    if arguments.scheduler is not None and arguments.threads is not None:
        raise UsageError("--threads applies to runs on this machine; a cluster's workers have their own threads")
    threads = arguments.threads
    if threads is None and arguments.scheduler is None:
        threads = get_num_threads()  # a bad RAVELIN_NUM_THREADS is refused here, before any work
    writes_zarr = _writes_zarr(arguments.output)
    _check_reduce(arguments, grid, writes_zarr)
    _require_libraries(arguments, writes_zarr)
    if arguments.output is not None:
        if formulas is None and output_suffix(arguments.output).lower() not in OUTPUT_SUFFIXES:
            raise UsageError(f"-o writes a .npy file or a .zarr store, got {arguments.output!r}")
        _check_output(arguments.output, arguments.force, "-o", writes_zarr)
    if arguments.plot is not None:
        _check_output(arguments.plot, arguments.force, "--plot", False)
        _check_plot_format(arguments.plot)
        if grid.ndim not in (1, 2, 3):
            raise UsageError(f"--plot draws grids of 1, 2 or 3 axes; this grid has {grid.ndim}")
    chunks: object | None = None
    if arguments.chunks is not None:
        chunks = _chunks(arguments.chunks, grid)
    elif arguments.scheduler is not None or writes_zarr:
        chunks = "auto"
    dtype = result_dtype(expression, arguments.dtype)
    if writes_zarr:
        try:
            check_store_chunks(normalized_chunks(chunks, grid.shape, dtype))
        except ValueError as error:
            raise UsageError(f"--chunks: {error}") from None
    return _Command(
        expression=expression,
        grid=grid,
        params=params or None,
        dtype=dtype,
        output=arguments.output,
        arrays=arrays,
        plot=arguments.plot,
        threads=threads,
        chunks=chunks,
        scheduler=arguments.scheduler,
        quiet=arguments.quiet,
        force=arguments.force,
        reduce=arguments.reduce,
        axis=_axis_names(arguments.axis),
        formulas=formulas,
        asked_dtype=arguments.dtype,
    )


# A formula given a name: NAME=FORMULA, the formula without the colons of an axis (nor a comparison: x==1).
_NAMED_FORMULA = re.compile(r"([A-Za-z_][A-Za-z_0-9]*)=(?!=)([^:]*)", re.DOTALL)


def _named_formulas(items: list[str]) -> tuple[dict[str, str] | None, list[str]]:
    """The formulas given by name at the start of the positional arguments (None when the first is a formula
    alone), and the axes after them."""
    named: dict[str, str] = {}
    for k, item in enumerate(items):
        match = _NAMED_FORMULA.fullmatch(item)
        if match is None:
            return (named or None), items[k if named else 1 :]
        name, text = match.groups()
        if name in named:
            raise UsageError(f"the formula {name!r} is given twice")
        named[name] = text
    return named, []


def _check_several(arguments: argparse.Namespace, formulas: dict[str, Expr], grid: Grid) -> None:
    """UsageError for what formulas given by name do not take."""
    for name in formulas:
        if name in grid.names:
            raise UsageError(f"the formula {name!r} has the name of an axis: give it another")
    if arguments.plot is not None:
        raise UsageError("--plot draws one formula: give it alone, without NAME=")
    if arguments.output is not None and output_suffix(arguments.output).lower() not in (".npz", ".zarr"):
        raise UsageError(f"-o writes several formulas to a .npz file or a .zarr store, got {arguments.output!r}")


def _expression(text: str, grid: Grid, names: Sequence[str]) -> Expr:
    """The formula, whose `names` are parameters and arrays."""
    try:
        return parse(text, grid.names, names)
    except UnknownName as error:
        axes = f"the axes are {', '.join(grid.names)}" if grid.names else "the grid has no axes"
        raise UsageError(
            f"{error.name!r} is not an axis of the grid ({axes}); give a parameter with -p {error.name}=VALUE "
            f"or an array with --array {error.name}=FILE.npy"
        ) from None


def _writes_zarr(output: str | None) -> bool:
    return output is not None and output_suffix(output).lower() == ".zarr"


def _axis_names(options: list[str] | None) -> str | int | tuple[str | int, ...] | None:
    """The axes of the --axis options, each a name or an index (negative from the end), or several of them
    separated by commas: one, a tuple of several, or None for none."""
    if not options:
        return None
    axes = tuple(_axis_name(item.strip()) for option in options for item in option.split(","))
    return axes[0] if len(axes) == 1 else axes


def _axis_name(text: str) -> str | int:
    try:
        return int(text)
    except ValueError:
        return text


def _check_reduce(arguments: argparse.Namespace, grid: Grid, writes_zarr: bool) -> None:
    if arguments.reduce is None:
        if arguments.axis:
            raise UsageError("--axis applies to --reduce")
        return
    if writes_zarr:
        raise UsageError("--reduce writes the reduced array to a .npy file, not a .zarr store")
    if arguments.plot is not None:
        raise UsageError("--plot draws the values, not a reduction: run it without --reduce")
    if arguments.dtype not in (None, "float64"):
        raise UsageError("--reduce works on the float64 values: --dtype does not apply")
    try:
        reduced_axes(_axis_names(arguments.axis), grid, single=arguments.reduce in ("argmin", "argmax"))
    except (ValueError, TypeError) as error:
        raise UsageError(f"--axis: {error}") from None


def _require_libraries(arguments: argparse.Namespace, writes_zarr: bool) -> None:
    """Every optional library the options need, imported at once: one error names all those missing."""
    needs: list[tuple[str, str]] = []
    if arguments.chunks is not None:
        needs.append(("dask.array", "--chunks"))
    elif arguments.scheduler is not None:
        needs.append(("dask.array", "--scheduler"))
    elif writes_zarr:
        needs.append(("dask.array", "-o with a .zarr store"))
    if writes_zarr:
        needs.append(("zarr", "-o with a .zarr store"))
    if arguments.scheduler is not None:
        needs.append(("distributed", "--scheduler"))
    if arguments.plot is not None:
        needs.append(("matplotlib.figure", "--plot"))
    require_all(needs)


def _grid(specs: Sequence[str]) -> Grid:
    axes: dict[str, tuple[float, float, int] | Geomspace] = {}
    for spec in specs:
        name, axis = _axis(spec)
        if name in axes:
            raise UsageError(f"axis {name!r} is given twice")
        axes[name] = axis
    try:
        return Grid(**axes)
    except (ValueError, TypeError) as error:
        raise UsageError(f"bad axis: {error}") from None


def _params(specs: Sequence[str], grid: Grid) -> dict[str, float | complex]:
    params: dict[str, float | complex] = {}
    for spec in specs:
        name, equals, text = spec.partition("=")
        if not equals or not name or not text:
            raise UsageError(f"bad parameter {spec!r}: write -p NAME=VALUE, e.g. -p a=2.5")
        try:
            check_param_name(name)
        except ValueError as error:
            raise UsageError(f"bad parameter {spec!r}: {error}") from None
        if name in grid.names:
            raise UsageError(f"bad parameter {spec!r}: {name!r} is also an axis")
        if name in params:
            raise UsageError(f"parameter {name!r} is given twice")
        params[name] = _param_value(text, f"bad parameter {spec!r}: VALUE")
    return params


def _param_value(text: str, what: str) -> float | complex:
    """A real or complex number, or a constant formula such as 2*pi or exp(1j*pi/4)."""
    try:
        value = evaluate(parse(text, ()), Grid())
    except (ExpressionError, ValueError, TypeError):
        raise UsageError(
            f"{what} must be a number or a constant formula such as 2*pi or 1 + 2j, got {text!r}"
        ) from None
    return complex(value) if value.dtype.kind == "c" else float(value)


def _arrays(specs: Sequence[str], grid: Grid, params: dict[str, float | complex]) -> dict[str, Any]:
    """The arrays of --array NAME=FILE.npy, each memory-mapped and checked against the grid."""
    files: dict[str, Any] = {}
    for spec in specs:
        name, equals, path = spec.partition("=")
        if not equals or not name or not path:
            raise UsageError(f"bad array {spec!r}: write --array NAME=FILE.npy, e.g. --array a=a.npy")
        if name in files:
            raise UsageError(f"array {name!r} is given twice")
        try:
            files[name] = np.load(path, mmap_mode="r", allow_pickle=False)
        except (OSError, ValueError) as error:
            raise UsageError(f"bad array {spec!r}: cannot read {path!r} as a .npy file: {error}") from None
    try:
        return arrays_of(files, grid, params)
    except (ValueError, TypeError) as error:
        raise UsageError(f"--array: {error}") from None


def _value(text: str, what: str) -> float:
    """A number, or a constant formula such as 2*pi."""
    try:
        return float(text)
    except ValueError:
        try:
            return float(evaluate(parse(text, ()), Grid()))
        except (ExpressionError, ValueError, TypeError):
            raise UsageError(f"{what} must be a number or a constant formula such as 2*pi, got {text!r}") from None


def _axis(spec: str) -> tuple[str, tuple[float, float, int] | Geomspace]:
    name, equals, bounds = spec.partition("=")
    parts = bounds.split(":")
    if not equals or not name or len(parts) not in (3, 4):
        raise UsageError(f"bad axis {spec!r}: write NAME=START:STOP:NUM, e.g. x=0:10:1000 (or f=1:100:50:log)")
    if len(parts) == 4 and parts[3] != "log":
        raise UsageError(f"bad axis {spec!r}: after NUM only ':log' may follow (a logarithmic axis), got {parts[3]!r}")
    start = _number(parts[0], spec, "START")
    stop = _number(parts[1], spec, "STOP")
    try:
        num = int(parts[2])
    except ValueError:
        raise UsageError(f"bad axis {spec!r}: NUM must be a whole number, got {parts[2]!r}") from None
    if num < 1:
        raise UsageError(f"bad axis {spec!r}: NUM must be at least 1, got {num}")
    if len(parts) == 3:
        return name, (start, stop, num)
    try:
        return name, geomspace(start, stop, num)
    except ValueError as error:
        raise UsageError(f"bad axis {spec!r}: {error}") from None


def _number(text: str, spec: str, what: str) -> float:
    """A number, or a constant formula such as 2*pi."""
    try:
        value = float(text)
    except ValueError:
        try:
            value = float(evaluate(parse(text, ()), Grid()))
        except (ExpressionError, ValueError):
            raise UsageError(
                f"bad axis {spec!r}: {what} must be a number or a constant formula such as 2*pi, got {text!r}"
            ) from None
    if not math.isfinite(value):
        raise UsageError(f"bad axis {spec!r}: {what} must be finite, got {text!r}")
    return value


def _chunks(text: str, grid: Grid) -> object:
    require("dask.array", "--chunks")
    items = [item.strip() for item in text.split(",")]
    sizes: list[int | str] = []
    for item in items:
        try:
            sizes.append(int(item))
        except ValueError:
            # "auto" or a byte size such as 64MiB: Dask reads them.
            sizes.append(item)
    if len(sizes) == 1:
        chunks: object = sizes[0]
    elif len(sizes) == grid.ndim:
        chunks = tuple(sizes)
    else:
        axes = "1 axis" if grid.ndim == 1 else f"{grid.ndim} axes"
        raise UsageError(
            f"--chunks {text!r} has {len(sizes)} sizes for a grid of {axes}: give one size, or one per axis"
        )
    try:
        normalized_chunks(chunks, grid.shape)
    except ValueError as error:
        raise UsageError(f"--chunks: {error}") from None
    return chunks


def _check_output(path: str, force: bool, option: str, writes_directory: bool) -> None:
    """UsageError unless the run may write `path`: a directory where it writes one, and an existing output
    only with `force`. A directory is never replaced by a file, nor one that is not a Zarr store, nor one
    this process may not remove."""
    try:
        target = output_path(path)
    except ValueError as error:
        raise UsageError(f"{option}: {error}") from None
    remove_leftovers(target)
    if os.path.lexists(target):
        if os.path.isdir(target) and not os.path.islink(target) and not writes_directory:
            raise UsageError(f"{path} is a directory: {option} writes a file, which never replaces a directory")
        if not replaceable(target):
            raise UsageError(f"{path} is a directory that is not a Zarr store: not replacing it")
        try:
            check_removable(target)
        except PermissionError as error:
            raise UsageError(error.strerror) from None
        if not force:
            raise UsageError(f"{path} already exists: pass --force to replace it")
    directory = os.path.dirname(target)
    if not os.path.isdir(directory):
        raise UsageError(f"cannot write {path} ({option}): {directory} is not a directory")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise UsageError(f"cannot write {path} ({option}): the directory {directory} is not writable")


def _check_plot_format(path: str) -> None:
    require("matplotlib.figure", "--plot")
    from matplotlib.figure import Figure

    suffix = output_suffix(path).lower().lstrip(".")
    formats = Figure().canvas.get_supported_filetypes()
    if suffix not in formats:
        raise UsageError(f"--plot {path!r}: the suffix must name an image format ({', '.join(sorted(formats))})")


class _Outputs:
    """The run's outputs, each staged beside its path; moved into place at the end, or removed."""

    def __init__(self, force: bool) -> None:
        self._force = force
        self._pending: list[StagedOutput] = []

    def stage(self, final: str) -> StagedOutput:
        staged = StagedOutput(final, overwrite=self._force, replaceable=replaceable)
        self._pending.append(staged)
        return staged

    def commit(self) -> None:
        while self._pending:
            self._pending[0].commit()
            self._pending.pop(0)

    def discard(self) -> None:
        while self._pending:
            self._pending.pop().discard()

    def explained(self, error: OSError) -> OSError:
        for staged in self._pending:
            error = staged.explained(error)
        return error


# ---- evaluation in this process -----------------------------------------------------------------------------


def _run_plain(command: _Command, outputs: _Outputs, show_progress: bool) -> str:
    grid = command.grid
    started = time.perf_counter()
    values = _evaluate_with_progress(command, show_progress)
    elapsed = time.perf_counter() - started
    if command.output is not None:
        _save(outputs.stage(command.output).temporary, values)
    with np.errstate(all="ignore"):
        if values.dtype.kind == "c":
            magnitudes = np.abs(values)
            low, high = float(magnitudes.min()), float(magnitudes.max())
            mean: float | complex = complex(values.mean(dtype=np.complex128))
        else:
            low, high, mean = float(values.min()), float(values.max()), float(values.mean(dtype=np.float64))
    return _summary(grid, elapsed, low, high, mean, command.output)


def _evaluate_with_progress(command: _Command, show_progress: bool) -> npt.NDArray[Any]:
    grid = command.grid
    _check_memory(grid.size * command.dtype.itemsize)
    kind = command.dtype.type
    bar = _progress_bar(grid, show_progress)
    if bar is None:
        return evaluate(
            command.expression, grid, threads=command.threads, params=command.params, dtype=kind, arrays=command.arrays
        )

    values = np.empty(grid.shape, dtype=command.dtype)
    _fill_by_rows(command, command.expression, values, bar)
    return values


def _fill_by_rows(command: _Command, subject: Any, out: Any, bar: Any) -> None:
    """Fills `out` (an array, or several by name) with the values of `subject` (a formula, or several by
    name) a block of rows of the first axis at a time, updating the progress bar after each block."""
    grid = command.grid
    rows = grid.shape[0]
    step = _progress_rows(grid)
    threads = command.threads if command.threads is not None else get_num_threads()
    points_per_row = grid.size // rows
    # Blocks of rows are slices of the whole grid's values, bit for bit.
    with bar:
        for first in range(0, rows, step):
            last = min(rows, first + step)
            lo = (first,) + (0,) * (grid.ndim - 1)
            hi = (last, *grid.shape[1:])
            block = (
                {name: array[first:last] for name, array in out.items()} if isinstance(out, dict) else out[first:last]
            )
            evaluate_box(
                subject, grid, lo, hi, out=block, threads=threads, params=command.params, arrays=command.arrays
            )
            bar.update((last - first) * points_per_row)


def _progress_bar(grid: Grid, show_progress: bool) -> Any | None:
    """A progress bar over the grid's points for a run in this process that may take over a second, shown
    once it has; None when none is shown (a small grid, no terminal, or tqdm missing)."""
    if not show_progress or grid.size < _PROGRESS_POINTS or grid.ndim == 0:
        return None
    try:
        tqdm = require("tqdm", "a progress bar").tqdm
    except ImportError:
        return None
    return tqdm(total=grid.size, unit="pt", unit_scale=True, delay=1.0, file=sys.stderr, leave=False)


def _progress_rows(grid: Grid) -> int:
    """The rows of the first axis walked between two updates of a progress bar."""
    return max(1, math.ceil(grid.shape[0] / _PROGRESS_BLOCKS))


def _save(path: str, values: npt.NDArray[Any]) -> None:
    try:
        with open(path, "wb") as file:
            np.save(file, values)
    except OSError as error:
        if error.errno is not None:
            raise
        # NumPy reports a short write as "N requested and M written", without the system's reason.
        reason = f"{error}: the disk is full, or a limit on file sizes was reached"
        raise OSError(None, reason, path) from None


def _check_memory(nbytes: int) -> None:
    available = available_memory()
    if available is not None and nbytes > available:
        raise OutOfMemory(
            f"the values need {nbytes / 2**30:.3g} GiB but only {available / 2**30:.3g} GiB of memory is "
            "available: write them to a .zarr store (-o out.zarr), which works chunk by chunk"
        )


def _summary(
    grid: Grid,
    elapsed: float,
    low: float | None,
    high: float | None,
    mean: float | complex | None,
    output: str | None,
) -> str:
    """The lines a run prints; of complex values the extremes are those of their magnitudes."""
    shape = " x ".join(str(n) for n in grid.shape) or "() (one point)"
    lines = [f"shape      {shape}"]
    if low is not None and high is not None and mean is not None:
        of = " |f|" if isinstance(mean, complex) else "    "
        lines += [f"min{of}    {low:.10g}", f"max{of}    {high:.10g}", f"mean       {mean:.10g}"]
    lines += [f"time       {elapsed:.4g} s", f"per point  {elapsed / grid.size * 1e9:.4g} ns"]
    if output is not None:
        lines.append(f"written    {output}")
    return "\n".join(lines)


# ---- evaluation through Dask --------------------------------------------------------------------------------


def _run_dask(command: _Command, outputs: _Outputs, show_progress: bool) -> str:
    grid = command.grid
    writes_zarr = _writes_zarr(command.output)
    if command.output is not None and not writes_zarr:
        # A .npy file is saved from the whole array, gathered in this process.
        _check_memory(grid.size * command.dtype.itemsize)
    array: Any = to_dask(
        command.expression, grid, command.chunks, params=command.params, dtype=command.dtype, arrays=command.arrays
    )
    low = high = mean = None
    values: npt.NDArray[Any] | None = None
    runner = _distributed_runner(command.scheduler) if command.scheduler is not None else _local_runner(command.threads)
    with runner as compute:
        started = time.perf_counter()
        if command.output is not None and writes_zarr:
            staged = outputs.stage(command.output)
            written = store_writes(
                [command.expression],
                grid,
                command.params,
                [command.dtype],
                array.chunks,
                staged,
                [_array_name(grid)],
                commit=False,
                arrays=command.arrays,
            )
            compute([written], show_progress)
        else:
            if array.dtype.kind == "c":
                magnitudes = abs(array)
                wanted: list[Any] = [magnitudes.min(), magnitudes.max(), array.mean(dtype=np.complex128)]
            else:
                wanted = [array.min(), array.max(), array.mean(dtype=np.float64)]
            if command.output is not None:
                wanted.append(array)
            with warnings.catch_warnings():
                # Infinities of both signs make the mean NaN, as the run without Dask says, without a warning.
                warnings.simplefilter("ignore", RuntimeWarning)
                results = compute(wanted, show_progress)
            low, high = float(results[0]), float(results[1])
            mean = complex(results[2]) if array.dtype.kind == "c" else float(results[2])
            values = results[3] if command.output is not None else None
        elapsed = time.perf_counter() - started
    if command.output is not None and values is not None:
        _save(outputs.stage(command.output).temporary, values)
    return _summary(grid, elapsed, low, high, mean, command.output)


# ---- several formulas ---------------------------------------------------------------------------------------


def _run_several(command: _Command, outputs: _Outputs, show_progress: bool) -> str:
    """Several formulas evaluated (or reduced) together, in one pass: a summary of each, or all written to
    -o, a .npz file or a .zarr store with an array of each name."""
    formulas = command.formulas or {}
    grid = command.grid
    started = time.perf_counter()
    if command.reduce is not None:
        reductions = {name: (command.reduce, expr) for name, expr in formulas.items()}
        results = _reduction_result(command, show_progress, rg_reduce, reductions, reduce_several_in_rows)
        elapsed = time.perf_counter() - started
        if command.output is not None:
            _save_several(outputs.stage(command.output).temporary, {k: np.asarray(v) for k, v in results.items()})
            return f"{command.reduce} of {len(results)} formulas written to {command.output} in {elapsed:.4g} s"
        return "\n".join(f"{name}\n{_reduced(result, command)}" for name, result in results.items())
    values: dict[str, npt.NDArray[Any]] | None = None
    if command.through_dask:
        stats, values = _several_through_dask(command, outputs, show_progress)
    else:
        kinds = [result_dtype(expr, command.asked_dtype) for expr in formulas.values()]
        _check_memory(grid.size * sum(kind.itemsize for kind in kinds))
        values = {name: np.empty(grid.shape, dtype=kind) for name, kind in zip(formulas, kinds)}
        bar = _progress_bar(grid, show_progress)
        if bar is None:
            evaluate(formulas, grid, out=values, threads=command.threads, params=command.params, arrays=command.arrays)
        else:
            _fill_by_rows(command, formulas, values, bar)
        with np.errstate(all="ignore"):
            stats = {
                name: (float(v.min()), float(v.max()), float(v.mean(dtype=np.float64))) for name, v in values.items()
            }
    elapsed = time.perf_counter() - started
    if command.output is not None and values is not None:
        _save_several(outputs.stage(command.output).temporary, values)
    return _several_summary(grid, elapsed, stats, command.output)


def _several_through_dask(
    command: _Command, outputs: _Outputs, show_progress: bool
) -> tuple[dict[str, tuple[float, float, float]] | None, dict[str, npt.NDArray[Any]] | None]:
    """Several formulas through Dask, each chunk of all of them in one task: written to a .zarr store (no
    figures), or their figures, with their values for a .npz file."""
    formulas = command.formulas or {}
    grid = command.grid
    arrays: dict[str, Any] = to_dask(
        formulas, grid, command.chunks, params=command.params, dtype=command.asked_dtype, arrays=command.arrays
    )
    if command.output is not None and not _writes_zarr(command.output):
        _check_memory(grid.size * sum(array.dtype.itemsize for array in arrays.values()))
    runner = _distributed_runner(command.scheduler) if command.scheduler is not None else _local_runner(command.threads)
    with runner as compute:
        if command.output is not None and _writes_zarr(command.output):
            staged = outputs.stage(command.output)
            first = next(iter(arrays.values()))
            kinds = [array.dtype for array in arrays.values()]
            written = store_writes(
                list(formulas.values()),
                grid,
                command.params,
                kinds,
                first.chunks,
                staged,
                list(formulas),
                commit=False,
                arrays=command.arrays,
            )
            compute([written], show_progress)
            return None, None
        wanted: list[Any] = []
        for array in arrays.values():
            wanted += [array.min(), array.max(), array.mean(dtype=np.float64)]
        if command.output is not None:
            wanted += list(arrays.values())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            results = compute(wanted, show_progress)
    stats = {name: tuple(float(v) for v in results[3 * k : 3 * k + 3]) for k, name in enumerate(arrays)}
    values = dict(zip(arrays, results[3 * len(arrays) :])) if command.output is not None else None
    return stats, values  # type: ignore[return-value]


def _save_several(path: str, values: dict[str, npt.NDArray[Any]]) -> None:
    """The arrays by name to the .npz file `path`, uncompressed, as numpy.savez writes them (whatever the
    names: savez would take some for its own keywords)."""
    try:
        with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
            for name, array in values.items():
                with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                    np.lib.format.write_array(member, array, allow_pickle=False)
    except OSError as error:
        if error.errno is not None:
            raise
        raise OSError(None, f"{error}: the disk is full, or a limit on file sizes was reached", path) from None


def _several_summary(
    grid: Grid, elapsed: float, stats: dict[str, tuple[float, float, float]] | None, output: str | None
) -> str:
    shape = " x ".join(str(n) for n in grid.shape) or "() (one point)"
    lines = [f"shape      {shape}"]
    for name, (low, high, mean) in (stats or {}).items():
        lines.append(f"{name:<10} min {low:.10g}  max {high:.10g}  mean {mean:.10g}")
    lines += [f"time       {elapsed:.4g} s", f"per point  {elapsed / grid.size * 1e9:.4g} ns"]
    if output is not None:
        lines.append(f"written    {output}")
    return "\n".join(lines)


def _reduced(result: Any, command: _Command) -> str:
    """How a reduction's result is printed: the array over the axes kept, a point, or a number."""
    if isinstance(result, np.ndarray):
        return np.array2string(result, separator=" ", floatmode="unique", threshold=10**6)
    if command.reduce in ("argmin", "argmax"):
        return _where(int(result), command.grid)
    return repr(result)


def _run_reduce(command: _Command, outputs: _Outputs, show_progress: bool) -> str:
    """The reduction of the values, printed (a number, or the array over the axes kept) or written to -o."""
    name = command.reduce or "sum"
    started = time.perf_counter()
    in_rows = functools.partial(reduce_in_rows, name)
    result = _reduction_result(command, show_progress, reduction(name), command.expression, in_rows)
    elapsed = time.perf_counter() - started
    if command.output is not None:
        _save(outputs.stage(command.output).temporary, np.asarray(result))
        return f"{command.reduce} written to {command.output} in {elapsed:.4g} s"
    return _reduced(result, command)


def _reduction_result(
    command: _Command, show_progress: bool, function: Callable[..., Any], subject: Any, in_rows: Callable[..., Any]
) -> Any:
    """What `function` (a reduction, or rg.reduce of several by name) gives of `subject` with the command's
    options: through Dask with --chunks or --scheduler; else in this process, under a progress bar by
    `in_rows` (the same bits, computed by rows) when one is shown."""
    grid = command.grid
    if command.through_dask:
        runner = (
            _distributed_runner(command.scheduler) if command.scheduler is not None else _local_runner(command.threads)
        )
        lazy = function(
            subject, grid, axis=command.axis, params=command.params, chunks=command.chunks, arrays=command.arrays
        )
        with runner as compute:
            if isinstance(lazy, dict):
                return dict(zip(lazy, compute(list(lazy.values()), show_progress)))
            return compute([lazy], show_progress)[0]
    bar = _progress_bar(grid, show_progress)
    if bar is None:
        return function(
            subject, grid, axis=command.axis, params=command.params, threads=command.threads, arrays=command.arrays
        )
    with bar:
        return in_rows(
            subject,
            grid,
            axis=command.axis,
            params=command.params,
            threads=command.threads,
            rows=_progress_rows(grid),
            report=bar.update,
            arrays=command.arrays,
        )


def _where(flat: int, grid: Grid) -> str:
    """The flat index of a point (as NumPy's argmin gives it), then its index along each axis and its
    coordinates, one to a line."""
    index = np.unravel_index(flat, grid.shape)
    lines = [repr(flat), f"index      ({', '.join(str(int(i)) for i in index)}{',' if grid.ndim == 1 else ''})"]
    width = max([10, *(len(name) for name in grid.names)])
    lines += [f"{name:<{width}} {float(grid.coords(name)[i])!r}" for name, i in zip(grid.names, index)]
    return "\n".join(lines)


def _array_name(grid: Grid) -> str:
    """The name of the values in a store: "f", as rg.to_zarr names them, unless an axis has that name."""
    name = "f"
    while name in grid.names:
        name += "_"
    return name


_Compute = Callable[[list[Any], bool], list[Any]]


@contextlib.contextmanager
def _local_runner(threads: int | None) -> Iterator[_Compute]:
    dask = require("dask", "--chunks")
    ProgressBar = require("dask.diagnostics", "--chunks").ProgressBar

    count = threads if threads is not None else get_num_threads()
    # A pool of our own, so that an interrupted run waits for the chunks being written before their
    # temporary store is removed.
    pool = ThreadPoolExecutor(count)

    def compute(things: list[Any], show_progress: bool) -> list[Any]:
        with ProgressBar(minimum=1.0, out=sys.stderr) if show_progress else contextlib.nullcontext():
            return list(dask.compute(*things, scheduler="threads", pool=pool, num_workers=count))

    try:
        yield compute
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


@contextlib.contextmanager
def _distributed_runner(address: str) -> Iterator[_Compute]:
    distributed = require("distributed", "--scheduler")

    with _client_logs_off():
        try:
            client = distributed.Client(address, timeout="3s", set_as_default=False)
        except (OSError, TimeoutError, ValueError) as error:
            raise UsageError(f"cannot reach the Dask scheduler at {address}: {_one_line(error)}") from None
        futures: list[Any] = []
        layers: set[str] = set()

        def compute(things: list[Any], show_progress: bool) -> list[Any]:
            # The names of the graph's tasks as well as of its layers: a graph made of a mapping of tasks has
            # one layer, named after its result, and its chunks' writes run under names of their own.
            for thing in things:
                graph = thing.__dask_graph__()
                layers.update(graph.layers)
                layers.update(str(key[0] if isinstance(key, tuple) else key) for key in graph.keys())
            try:
                futures.extend(client.compute(things))
                started = time.monotonic()
                # Waiting here rather than inside the client lets Ctrl-C land in this thread's own sleep.
                while not all(future.done() for future in futures):
                    if show_progress and time.monotonic() - started > 1.0:
                        # The cluster's own bar writes to standard output, which holds the summary.
                        with contextlib.redirect_stdout(sys.stderr), client.as_current():
                            distributed.progress(*futures)
                    time.sleep(0.05)
                return list(client.gather(futures))
            except Exception as error:
                # A client that lost its scheduler cancels every future, tries to reconnect, then closes.
                if client.status != "running" or getattr(error, "reason", None) == "scheduler-connection-lost":
                    raise RunError(f"lost the connection to the Dask scheduler at {address} during the run") from None
                raise

        try:
            yield compute
        except BaseException:
            _cancel(client, futures, layers)
            raise
        finally:
            client.close()


@contextlib.contextmanager
def _client_logs_off() -> Iterator[None]:
    """The cluster client logs its own troubles on standard error (a lost scheduler as tracebacks); the run
    reports them in its one line instead."""
    previous = logging.root.manager.disable
    logging.disable(logging.CRITICAL)
    try:
        yield
    finally:
        logging.disable(previous)


def _cancel(client: Any, futures: list[Any], layers: set[str]) -> None:
    """Cancel the run and wait a little for its tasks still running, which may be writing outputs."""
    with contextlib.suppress(Exception):
        client.cancel(futures, force=True)
        deadline = time.monotonic() + _CANCEL_WAIT_SECONDS
        while time.monotonic() < deadline and _running(client, layers):
            time.sleep(0.1)


def _running(client: Any, layers: set[str]) -> bool:
    # The scheduler forgets a cancelled task at once, but the worker's thread runs it to its end. Graph
    # optimisation renames fused tasks after the layers they join, so keys are matched by layer name.
    executing = client.run(_executing_keys)
    return any(layer in key for keys in executing.values() for key in keys for layer in layers)


def _executing_keys(dask_worker: Any) -> list[str]:
    """The keys of the tasks a worker's threads are running (run on the worker by Client.run)."""
    return [str(key) for key in dask_worker.active_threads.values()]


if __name__ == "__main__":
    sys.exit(main())
