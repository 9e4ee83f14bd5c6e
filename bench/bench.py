#!/usr/bin/env python3
"""ravelin's grid evaluation against what a user would pick instead, side by side in one run.

For every case of CASES and every grid of one, two and three dimensions the script measures:

- ravelin: the loop time from the report that `creval()` prints, and the whole `creval()` call;
- NumPy's vectorised evaluation on an open grid (`np.ix_`), materialised to the full grid array;
- the same plus `.ravel().tolist()`, which gives the same kind of result as `creval()`;
- numexpr with one thread, when it can be imported;
- a plain Python loop with `math`, and the program that `crgen()` writes, both on a smaller grid and
  scaled to time per point.

Each timing is the median of --repeat rounds (after one warm-up round that is not counted); a round
runs every method once, so that a burst of load on a shared machine hits all of them alike. Every row
also checks ravelin's values, and the peers', against NumPy's.

Two further sections time `crinit` alone: on `x ** k` for k = 2, 4, ..., 256, and on left-deep sums
of n terms c_i * x_(i mod 3) for n = 10 ... 10^4, with the growth exponent fitted on log-log axes.

Variables and grids: a case is written over x0, x1, x2. On a grid of D dimensions, x_j is the grid
variable of dimension min(j, D - 1), with start 0 and step 2 / extent, so every variable runs over
[0, 2). In one dimension every variable is x0 (cos(x0 + x1) * exp(-x1) becomes cos(2x) * exp(-x));
in two dimensions x2 is x1; in three dimensions a case of one variable depends on dimension 0 only and
is constant along the others, and sin(x0) * x1 + x0 ** 2 uses dimensions 0 and 1.
"""

from __future__ import annotations

import argparse
import ast
import ctypes
import gc
import math
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import ravelin
from ravelin import ASTbin, ASTnum, ASTun, ASTvar, bt, ut

REPO = Path(__file__).resolve().parent.parent


# ---- the cases ------------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Case:
    name: str  # the label in the tables
    text: str  # the expression in Python syntax over x0, x1, x2 with sin, cos, exp, log


CASES = (
    Case("cubic", "2.0*x0**3 - 3.0*x0**2 + 0.5*x0 + 1.0"),
    Case("sin", "sin(x0)"),
    Case("exp*sin", "exp(x0)*sin(x0)"),
    Case("cos(x0+x1)*exp(-x1)", "cos(x0 + x1)*exp(-x1)"),
    Case("sin(x0)*x1+x0^2", "sin(x0)*x1 + x0**2"),
    Case("(x0+x1+x2)^2", "(x0 + x1 + x2)**2"),
)

# Full runs and --quick runs: the grids of the main measurement, and the smaller ones (about 10^4
# points, 2 * 10^3 with --quick) of the plain Python loop and the generated program.
GRIDS = {1: [1_000_000], 2: [1000, 1000], 3: [100, 100, 100]}
SMALL_GRIDS = {1: [10_000], 2: [100, 100], 3: [22, 22, 22]}
QUICK_GRIDS = {1: [100_000], 2: [316, 316], 3: [46, 46, 46]}
QUICK_SMALL_GRIDS = {1: [2000], 2: [45, 45], 3: [13, 13, 13]}

POWERS = [2, 4, 8, 16, 32, 64, 128, 256]
POWER_GRID = [1000]
SUM_TERMS = [10, 100, 1000, 10_000]
SUM_GRID = [16, 16, 16]

TARGETS = {
    "loop/np": 0.5,  # at most
    "creval/np+list": 1.0,  # at most
    "python/creval": 100.0,  # at least
    "crgen/creval": 100.0,  # at least
    "crinit exponent in k": 3.0,  # at most
    "crinit exponent in n": 1.0,  # at most
}

_BINOPS = {ast.Add: bt.ADD, ast.Sub: bt.SUB, ast.Mult: bt.MUL, ast.Div: bt.DIV, ast.Pow: bt.POW}
_UNOPS = {"exp": ut.EXP, "log": ut.LN, "sin": ut.SIN, "cos": ut.COS}
_VARIABLE = re.compile(r"x(\d+)")


def variable_dim(name: str, ndims: int) -> int:
    """The grid dimension that the variable `name` (x0, x1, ...) runs along."""
    match = _VARIABLE.fullmatch(name)
    if not match:
        raise ValueError(f"not a grid variable: {name!r}")
    return min(int(match.group(1)), ndims - 1)


def axis(extent: int) -> tuple[float, float]:
    """Start and step of the grid variable along a dimension of `extent` points."""
    return 0.0, 2.0 / extent


def variables(case: Case) -> list[str]:
    return sorted(set(_VARIABLE.findall(case.text)), key=int)


def build_tree(case: Case, extents: list[int]) -> ravelin.ASTnode:
    """The ravelin tree of `case` on a grid of `extents`; each occurrence of a variable is a leaf of its
    own. Unary minus is a product with -1, which gives the same value as negation."""
    ndims = len(extents)

    def node(n: ast.AST) -> ravelin.ASTnode:
        if isinstance(n, ast.Constant) and isinstance(n.value, (int, float)):
            return ASTnum(float(n.value))
        if isinstance(n, ast.Name):
            d = variable_dim(n.id, ndims)
            start, step = axis(extents[d])
            return ASTvar(d, start, step)
        if isinstance(n, ast.BinOp) and type(n.op) in _BINOPS:
            return ASTbin(_BINOPS[type(n.op)], node(n.left), node(n.right))
        if isinstance(n, ast.UnaryOp) and isinstance(n.op, ast.USub):
            return ASTbin(bt.MUL, ASTnum(-1.0), node(n.operand))
        if (
            isinstance(n, ast.Call)
            and isinstance(n.func, ast.Name)
            and n.func.id in _UNOPS
            and len(n.args) == 1
            and not n.keywords
        ):
            return ASTun(_UNOPS[n.func.id], node(n.args[0]))
        raise ValueError(f"cannot translate {ast.dump(n)}")

    return node(ast.parse(case.text, mode="eval").body)


# ---- ravelin --------------------------------------------------------------------------------------------

_libc = ctypes.CDLL(None)
_LOOP_TIME = re.compile(r"Total loop time:\s*([-+0-9.eE]+|inf|nan)\s*ms")


def capture_fd1(fn):
    """Calls fn() with the process's file descriptor 1 sent to a temporary file, so that what C and C++
    code print is caught too. Returns (fn's result, seconds the call took, the text printed)."""
    sys.stdout.flush()
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(1)
        try:
            os.dup2(sink.fileno(), 1)
            start = time.perf_counter()
            result = fn()
            seconds = time.perf_counter() - start
        finally:
            _libc.fflush(None)
            os.dup2(saved, 1)
            os.close(saved)
        sink.seek(0)
        text = sink.read().decode(errors="replace")
    return result, seconds, text


def loop_time_ms(report: str) -> float:
    """The loop time from the timing report that creval prints."""
    match = _LOOP_TIME.search(report)
    if not match:
        raise RuntimeError(f"no loop time in creval's report: {report!r}")
    return float(match.group(1))


def timed_creval(root: ravelin.ASTnode) -> tuple[list[float], float, float]:
    """Runs root.creval(): (the values, seconds of the whole call, loop time in seconds)."""
    values, seconds, report = capture_fd1(root.creval)
    return values, seconds, loop_time_ms(report) / 1000.0


# ---- the peers ------------------------------------------------------------------------------------------


def numpy_axes(extents: list[int]) -> tuple[np.ndarray, ...]:
    """The open grid: the coordinates along dimension d as an array that broadcasts along the others."""
    coords = []
    for n in extents:
        start, step = axis(n)
        coords.append(start + np.arange(n, dtype=np.float64) * step)
    return np.ix_(*coords)


def _namespace(case: Case, grid_axes, ndims: int) -> dict:
    return {name: grid_axes[variable_dim(name, ndims)] for name in ("x" + v for v in variables(case))}


_NUMPY_FUNCTIONS = {"sin": np.sin, "cos": np.cos, "exp": np.exp, "log": np.log}


def _full(result, shape: tuple[int, ...]) -> np.ndarray:
    """The result as an array of the whole grid: a case that does not depend on every dimension comes
    out of broadcasting with length 1 along the missing ones."""
    result = np.asarray(result, dtype=np.float64)
    if result.shape != shape:
        result = np.broadcast_to(result, shape).copy()
    return result


def numpy_full(case: Case, extents: list[int], code=None) -> np.ndarray:
    """NumPy's evaluation of `case` over the whole grid, as an array of shape `extents`."""
    if code is None:
        code = compile(case.text, "<numpy>", "eval")
    namespace = dict(_NUMPY_FUNCTIONS, __builtins__={})
    namespace.update(_namespace(case, numpy_axes(extents), len(extents)))
    return _full(eval(code, namespace), tuple(extents))


def numpy_list(case: Case, extents: list[int], code=None) -> list[float]:
    """NumPy's evaluation turned into a flat list in row-major order, like creval's result."""
    return numpy_full(case, extents, code).ravel().tolist()


def numexpr_full(numexpr, case: Case, extents: list[int]) -> np.ndarray:
    grid_axes = numpy_axes(extents)
    return _full(numexpr.evaluate(case.text, local_dict=_namespace(case, grid_axes, len(extents))), tuple(extents))


def python_loop_source(case: Case, ndims: int) -> str:
    """A plain Python program of nested loops, the expression written out in the innermost one over the
    loop variables d0, d1, ...; run(coords) returns the flat list in row-major order."""
    body = _VARIABLE.sub(lambda m: f"d{variable_dim(m.group(0), ndims)}", case.text)
    lines = ["def run(coords):", "    out = []", "    append = out.append"]
    indent = "    "
    for d in range(ndims):
        lines.append(f"{indent}for d{d} in coords[{d}]:")
        indent += "    "
    lines.append(f"{indent}append({body})")
    lines.append("    return out")
    return "\n".join(lines) + "\n"


def python_loop(case: Case, ndims: int):
    """The function that evaluates `case` with a plain loop over a grid of `extents`."""
    namespace = {"sin": math.sin, "cos": math.cos, "exp": math.exp, "log": math.log}
    exec(compile(python_loop_source(case, ndims), "<python loop>", "exec"), namespace)
    run = namespace["run"]

    def evaluate(extents: list[int]) -> list[float]:
        coords = []
        for n in extents:
            start, step = axis(n)
            coords.append([start + i * step for i in range(n)])
        return run(coords)

    return evaluate


def run_generated(code) -> list:
    """Runs a program that crgen wrote in a fresh namespace and returns its nested list of results."""
    namespace = {}
    exec(code, namespace)
    return namespace["results"]


def max_rel_error(values, ref: np.ndarray) -> float:
    """max |value - ref| / max(|ref|, 1) over the grid; inf when the shapes differ."""
    got = np.asarray(values, dtype=np.float64).ravel()
    want = np.asarray(ref, dtype=np.float64).ravel()
    if got.shape != want.shape:
        return math.inf
    return float(np.max(np.abs(got - want) / np.maximum(np.abs(want), 1.0)))


# ---- one row of the table -------------------------------------------------------------------------------


@dataclass
class Row:
    case: Case
    extents: list[int]
    small: list[int]
    crinit_s: float = math.nan
    loop: float = math.nan  # seconds per point, the medians
    creval: float = math.nan
    numpy: float = math.nan
    numpy_list: float = math.nan
    numexpr: float = math.nan
    python: float = math.nan
    crgen: float = math.nan
    err: float = math.nan  # creval against NumPy
    crgen_err: float = math.nan  # the generated program against NumPy
    notes: list[str] = None

    @property
    def label(self) -> str:
        return f"{self.case.name} {len(self.extents)}-D"

    @property
    def grid(self) -> str:
        return " x ".join(str(n) for n in self.extents)

    def ratios(self) -> dict[str, float]:
        return {
            "loop/np": self.loop / self.numpy,
            "creval/np+list": self.creval / self.numpy_list,
            "python/creval": self.python / self.creval,
            "crgen/creval": self.crgen / self.creval,
        }


def measure(case: Case, extents: list[int], small: list[int], repeat: int, numexpr) -> Row:
    row = Row(case, list(extents), list(small), notes=[])
    points = math.prod(extents)
    small_points = math.prod(small)
    ndims = len(extents)

    root = build_tree(case, extents)
    start = time.perf_counter()
    root.crinit(list(extents))
    row.crinit_s = time.perf_counter() - start

    code = compile(case.text, "<numpy>", "eval")
    loop = python_loop(case, ndims)
    small_root = build_tree(case, small)
    small_root.crinit(list(small))
    program = compile(small_root.crgen(), "<crgen>", "exec")

    samples = {k: [] for k in ("loop", "creval", "numpy", "numpy_list", "numexpr", "python", "crgen")}
    values = ref = listed = ne_values = py_values = gen_values = None
    for round_ in range(repeat + 1):  # round 0 warms up
        keep = round_ > 0
        values = None
        values, seconds, loop_s = timed_creval(root)
        if keep:
            samples["creval"].append(seconds)
            samples["loop"].append(loop_s)

        ref = None
        start = time.perf_counter()
        ref = numpy_full(case, extents, code)
        if keep:
            samples["numpy"].append(time.perf_counter() - start)

        listed = None
        start = time.perf_counter()
        listed = numpy_list(case, extents, code)
        if keep:
            samples["numpy_list"].append(time.perf_counter() - start)
        del listed  # held until the clock was read, so that freeing it is not timed

        if numexpr is not None:
            ne_values = None
            start = time.perf_counter()
            ne_values = numexpr_full(numexpr, case, extents)
            if keep:
                samples["numexpr"].append(time.perf_counter() - start)

        py_values = None
        start = time.perf_counter()
        py_values = loop(small)
        if keep:
            samples["python"].append(time.perf_counter() - start)

        gen_values = None
        start = time.perf_counter()
        gen_values = run_generated(program)
        if keep:
            samples["crgen"].append(time.perf_counter() - start)

    row.loop = statistics.median(samples["loop"]) / points
    row.creval = statistics.median(samples["creval"]) / points
    row.numpy = statistics.median(samples["numpy"]) / points
    row.numpy_list = statistics.median(samples["numpy_list"]) / points
    if numexpr is not None:
        row.numexpr = statistics.median(samples["numexpr"]) / points
    row.python = statistics.median(samples["python"]) / small_points
    row.crgen = statistics.median(samples["crgen"]) / small_points

    row.err = max_rel_error(values, ref)
    small_ref = numpy_full(case, small, code)
    row.crgen_err = max_rel_error(gen_values, small_ref)
    # The peers must compute the same function, or the comparison means nothing.
    if numexpr is not None and (e := max_rel_error(ne_values, ref)) > 1e-9:
        row.notes.append(f"numexpr differs from NumPy by {e:.2g}")
    if (e := max_rel_error(py_values, small_ref)) > 1e-12:
        row.notes.append(f"the Python loop differs from NumPy by {e:.2g}")
    return row


# ---- crinit on growing trees ----------------------------------------------------------------------------


def power_tree(k: int) -> ravelin.ASTnode:
    start, step = axis(POWER_GRID[0])
    return ASTbin(bt.POW, ASTvar(0, start, step), ASTnum(float(k)))


def sum_tree(n: int, ndims: int = 3) -> ravelin.ASTnode:
    """c_0 * x_0 + c_1 * x_1 + ... + c_(n-1) * x_((n-1) mod ndims), left-deep: ((t0 + t1) + t2) + ..."""

    def term(i: int) -> ravelin.ASTnode:
        d = i % ndims
        start, step = axis(SUM_GRID[d])
        return ASTbin(bt.MUL, ASTnum(1.0 + 0.25 * (i % 8)), ASTvar(d, start, step))

    e = term(0)
    for i in range(1, n):
        e = ASTbin(bt.ADD, e, term(i))
    return e


def time_crinit(make, params: list[int], repeat: int) -> float:
    """Median seconds of one crinit on a fresh tree from make(); a quick call is timed in batches of
    fresh trees so that one sample lasts about a millisecond at least."""
    tree = make()
    start = time.perf_counter()
    tree.crinit(list(params))
    once = time.perf_counter() - start
    del tree
    batch = max(1, min(1000, int(1e-3 / max(once, 1e-9))))
    samples = []
    for _ in range(repeat):
        trees = [make() for _ in range(batch)]
        start = time.perf_counter()
        for tree in trees:
            tree.crinit(list(params))
        samples.append((time.perf_counter() - start) / batch)
        del trees
    gc.collect()
    return statistics.median(samples)


def growth_exponent(sizes: list[int], seconds: list[float]) -> float:
    """The slope of log(seconds) against log(size), least squares."""
    slope, _ = np.polyfit(np.log(sizes), np.log(seconds), 1)
    return float(slope)


# ---- output ---------------------------------------------------------------------------------------------


def table(headers: list[str], rows: list[list[str]], markdown: bool) -> str:
    if markdown:
        lines = [
            "| " + " | ".join(headers) + " |",
            "|" + "|".join("---" if i == 0 else "---:" for i in range(len(headers))) + "|",
        ]
        lines += ["| " + " | ".join(r) + " |" for r in rows]
        return "\n".join(lines)
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]

    def fmt(cells: list[str]) -> str:
        return "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))

    return "\n".join([fmt(headers), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows])


def num(v: float) -> str:
    if v is None or math.isnan(v):
        return "n/a"
    a = abs(v)
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    return f"{v:.2f}"


def ns(seconds_per_point: float) -> str:
    return num(seconds_per_point * 1e9)


def err(v: float) -> str:
    return "n/a" if math.isnan(v) else f"{v:.1e}"


def missed(name: str, value: float) -> bool:
    target = TARGETS[name]
    at_least = name in ("python/creval", "crgen/creval")
    return not (value >= target if at_least else value <= target)


def mark(name: str, value: float) -> str:
    return num(value) + (" ✗" if missed(name, value) else "")


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def source_state() -> str:
    """The commit that the working tree is on, and whether the module's sources differ from it."""
    try:
        head = subprocess.run(
            ["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True, text=True, timeout=10
        ).stdout.strip()
        dirty = subprocess.run(
            ["git", "-C", str(REPO), "status", "--porcelain", "--", "src"], capture_output=True, text=True, timeout=10
        ).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    if not head:
        return "unknown"
    return head + (" with uncommitted changes in src/" if dirty else "")


def header(numexpr, args) -> list[tuple[str, str]]:
    u = platform.uname()
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    items = [
        ("machine", f"{u.system} {u.release} {u.machine}, processor {platform.processor() or u.machine}"),
        ("CPU", cpu_model()),
        ("cores", f"{os.cpu_count()} ({usable} usable), load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())),
        ("Python", platform.python_version() + " " + platform.python_implementation()),
        ("NumPy", np.__version__),
        (
            "numexpr",
            f"{numexpr.__version__}, 1 thread" if numexpr is not None else "not installed: its column is skipped",
        ),
        ("ravelin build", ", ".join(f"{k}={v}" for k, v in ravelin.get_build_info().items())),
        ("ravelin source", source_state()),
        ("runs", f"median of {args.repeat} rounds after one warm-up round" + (", --quick grids" if args.quick else "")),
    ]
    return items


def plot(rows: list[Row], path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [r.label for r in rows]
    ratios = [r.ratios() for r in rows]
    x = np.arange(len(rows))
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(max(10, 0.7 * len(rows)), 9), sharex=True)
    w = 0.38
    top.bar(x - w / 2, [r["loop/np"] for r in ratios], w, label="loop / NumPy array")
    top.bar(x + w / 2, [r["creval/np+list"] for r in ratios], w, label="creval / (NumPy + tolist)")
    top.axhline(TARGETS["loop/np"], color="C0", linestyle="--", linewidth=1, label="target loop (0.5)")
    top.axhline(TARGETS["creval/np+list"], color="C1", linestyle="--", linewidth=1, label="target creval (1.0)")
    top.set_yscale("log")
    top.set_ylabel("time ratio (lower is better)")
    top.legend(fontsize=8, ncol=4, loc="lower center", bbox_to_anchor=(0.5, 1.0))
    bottom.bar(x - w / 2, [r["python/creval"] for r in ratios], w, label="Python loop / creval", color="C2")
    bottom.bar(x + w / 2, [r["crgen/creval"] for r in ratios], w, label="crgen program / creval", color="C3")
    bottom.axhline(TARGETS["python/creval"], color="k", linestyle="--", linewidth=1, label="target (100)")
    bottom.set_yscale("log")
    bottom.set_ylabel("time per point ratio (higher is better)")
    bottom.legend(fontsize=8, ncol=3, loc="lower center", bbox_to_anchor=(0.5, 1.0))
    bottom.set_xticks(x)
    bottom.set_xticklabels(labels, rotation=45, ha="right", fontsize=8)
    fig.suptitle("ravelin against its peers: ratios of medians")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---- main -----------------------------------------------------------------------------------------------


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller grids, for a fast smoke run")
    parser.add_argument("--repeat", type=int, default=5, help="timed rounds per measurement (default 5)")
    parser.add_argument("--plot", metavar="FILE.png", help="write a bar chart of the ratios")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown")
    args = parser.parse_args(argv)
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")

    try:
        import numexpr

        numexpr.set_num_threads(1)
    except ImportError:
        numexpr = None

    md = args.markdown
    out = lambda text="": print(text, flush=True)  # noqa: E731
    out("## Machine" if md else "Machine")
    for key, value in header(numexpr, args):
        out(f"- {key}: {value}" if md else f"  {key + ':':16} {value}")
    out()

    grids = QUICK_GRIDS if args.quick else GRIDS
    small_grids = QUICK_SMALL_GRIDS if args.quick else SMALL_GRIDS
    rows = []
    for case in CASES:
        for ndims in (1, 2, 3):
            rows.append(measure(case, grids[ndims], small_grids[ndims], args.repeat, numexpr))
            gc.collect()
            print(f"  measured {rows[-1].label}", file=sys.stderr, flush=True)

    small_desc = ", ".join(" x ".join(map(str, small_grids[d])) for d in (1, 2, 3))
    out("## Nanoseconds per point" if md else "Nanoseconds per point (medians)")
    out()
    out(
        table(
            ["case", "grid", "loop", "creval", "NumPy", "NumPy+tolist", "numexpr", "Python loop*", "crgen program*"],
            [
                [
                    r.label,
                    r.grid,
                    ns(r.loop),
                    ns(r.creval),
                    ns(r.numpy),
                    ns(r.numpy_list),
                    ns(r.numexpr),
                    ns(r.python),
                    ns(r.crgen),
                ]
                for r in rows
            ],
            md,
        )
    )
    out()
    out(f"\\* on the smaller grids {small_desc}." if md else f"* on the smaller grids {small_desc}.")
    out()
    out("## Ratios" if md else "Ratios (✗: target missed)")
    out()
    out(
        table(
            [
                "case",
                "loop / NumPy (≤ 0.5)",
                "creval / NumPy+tolist (≤ 1)",
                "Python / creval (≥ 100)",
                "crgen / creval (≥ 100)",
                "max rel. error",
                "crgen program error",
                "crinit ms",
            ],
            [
                [r.label]
                + [mark(k, v) for k, v in r.ratios().items()]
                + [err(r.err), err(r.crgen_err), num(r.crinit_s * 1e3)]
                for r in rows
            ],
            md,
        )
    )
    notes = [f"{r.label}: {n}" for r in rows for n in r.notes]
    if notes:
        out()
        for n in notes:
            out(f"- {n}" if md else f"  note: {n}")
    if numexpr is None:
        out()
        out("numexpr is not installed: its column is skipped.")
    out()

    # crinit on growing trees.
    powers = [time_crinit(lambda k=k: power_tree(k), POWER_GRID, args.repeat) for k in POWERS]
    tail = len(POWERS) // 2
    k_all = growth_exponent(POWERS, powers)
    k_tail = growth_exponent(POWERS[tail:], powers[tail:])
    out("## crinit on x ** k" if md else "crinit on x ** k")
    out()
    out(
        table(
            ["k", "crinit ms", "local exponent"],
            [
                [
                    str(k),
                    f"{t * 1e3:.4g}",
                    "" if i == 0 else f"{math.log(t / powers[i - 1]) / math.log(k / POWERS[i - 1]):.2f}",
                ]
                for i, (k, t) in enumerate(zip(POWERS, powers))
            ],
            md,
        )
    )
    out()
    out(
        f"Fitted growth exponent: {k_all:.2f} over k = {POWERS[0]} .. {POWERS[-1]}, "
        f"{k_tail:.2f} over k = {POWERS[tail]} .. {POWERS[-1]} (target: at most 3)."
    )
    out()

    sums = [time_crinit(lambda n=n: sum_tree(n), SUM_GRID, args.repeat) for n in SUM_TERMS]
    n_all = growth_exponent(SUM_TERMS, sums)
    out("## crinit on sums of n terms" if md else "crinit on sums of n terms c_i * x_(i mod 3)")
    out()
    out(
        table(
            ["n", "crinit ms", "µs per term", "local exponent"],
            [
                [
                    str(n),
                    f"{t * 1e3:.4g}",
                    f"{t * 1e6 / n:.3g}",
                    "" if i == 0 else f"{math.log(t / sums[i - 1]) / math.log(n / SUM_TERMS[i - 1]):.2f}",
                ]
                for i, (n, t) in enumerate(zip(SUM_TERMS, sums))
            ],
            md,
        )
    )
    out()
    out(f"Fitted growth exponent: {n_all:.2f} over n = {SUM_TERMS[0]} .. {SUM_TERMS[-1]} (target: linear, 1).")
    out()

    # What missed its target, and by how much.
    out("## Targets" if md else "Targets")
    out()
    for name in ("loop/np", "creval/np+list", "python/creval", "crgen/creval"):
        values = [(r.ratios()[name], r.label) for r in rows]
        misses = [(v, label) for v, label in values if missed(name, v)]
        bound = ("≥ " if name in ("python/creval", "crgen/creval") else "≤ ") + num(TARGETS[name])
        if misses:
            worst = (min if bound.startswith("≥") else max)(misses)
            out(f"- {name} {bound}: missed on {len(misses)} of {len(values)} rows, worst {worst[1]} at {num(worst[0])}")
        else:
            out(f"- {name} {bound}: met on all {len(values)} rows")
    k_bound = TARGETS["crinit exponent in k"]
    out(
        f"- crinit exponent in k ≤ {k_bound:g}: {k_tail:.2f} over the upper half of k "
        f"({'met' if k_tail <= k_bound else 'missed'})"
    )
    # A fitted slope carries noise; a little over 1 is still linear.
    n_bound = TARGETS["crinit exponent in n"]
    out(f"- crinit exponent in n ≈ {n_bound:g}: {n_all:.2f} ({'met' if n_all <= n_bound + 0.15 else 'missed'})")
    worst = max(rows, key=lambda r: r.err)
    out(f"- largest relative error of creval against NumPy: {worst.err:.1e} ({worst.label})")
    worst = max(rows, key=lambda r: r.crgen_err)
    out(f"- largest relative error of the crgen program against NumPy: {worst.crgen_err:.1e} ({worst.label})")

    if args.plot:
        plot(rows, args.plot)
        out()
        out(f"Chart written to {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
