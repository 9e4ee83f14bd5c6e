"""The native plan: its arguments' types, array axes read in place and kept alive, and evaluation when memory
or threads run short (values or MemoryError, never a crash). What could take the interpreter down runs in
a child process."""

import gc
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ravelin_grid as rg
import ravelin_grid.lower as lowering
from interrupts import WATCHES, interrupt_when_walking

native = pytest.importorskip("ravelin_grid._native")
psutil = pytest.importorskip("psutil")

# The code of each operation, as records give it.
CODE = {name: code for code, (name, _, _) in enumerate(native.OPERATIONS)}
AXIS = CODE["axis"]
X = [(AXIS, -1, -1, 0.0)]
LINE = [(0.0, 1.0, 5)]


def child_env():
    # The package as this process imported it, not where its files resolve to (they may be links).
    parent = os.path.dirname(os.path.dirname(os.path.abspath(rg.__file__)))
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (parent, os.environ.get("PYTHONPATH")) if p))


def child(code, timeout=120):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=child_env(), capture_output=True, text=True, timeout=timeout
    )


# ---- argument types ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "records, axes, message",
    [
        ("x", LINE, "^Plan: records must be a list or tuple, got str$"),
        (None, LINE, "records must be a list or tuple, got NoneType"),
        (X, "x", "axes must be a list or tuple, got str"),
        (X, {"x": (0.0, 1.0, 5)}, "axes must be a list or tuple, got dict"),
        ([AXIS], LINE, r"records\[0\] must be a tuple \(operation, a, b, c, value\), got int"),
        ([[AXIS, -1, -1, 0.0]], LINE, r"records\[0\] must be a tuple"),
        ([("axis", -1, -1, 0.0)], LINE, r"records\[0\] operation must be an int, got str"),
        ([(1.0, -1, -1, 0.0)], LINE, r"records\[0\] operation must be an int, got float"),
        ([(AXIS, "a", -1, 0.0)], LINE, r"records\[0\] a must be an int, got str"),
        ([(AXIS, -1, 1.0, 0.0)], LINE, r"records\[0\] b must be an int, got float"),
        ([(AXIS, -1, -1, "0")], LINE, r"records\[0\] value must be a real number"),
        (X, [[0.0, 1.0, 5]], r"axes\[0\] must be a tuple \(start, stop, num\) or a 1-D NumPy array"),
        (X, [(0.0, 1.0, 5), "y"], r"axes\[1\] must be a tuple"),
        (X, [("0", 1.0, 5)], r"axes\[0\] start must be a real number"),
        (X, [(0.0, None, 5)], r"axes\[0\] stop must be a real number"),
        (X, [(0.0, 1.0, 5.0)], r"axes\[0\] num must be an int, got float"),
        (X, [np.array(["a", "b"])], r"Plan: axes\[0\]: the points must be real numbers, got an array of dtype <U1"),
        (
            X,
            [np.array([1, 2], dtype=object)],
            r"axes\[0\]: the points must be real numbers, got an array of dtype object",
        ),
    ],
)
def test_wrong_types_make_a_type_error_naming_the_argument(records, axes, message):
    with pytest.raises(TypeError, match=message):
        native.Plan(records=records, axes=axes)


@pytest.mark.parametrize(
    "records, axes, message",
    [
        (X, [(0.0, 1.0, 0)], r"axes\[0\] num must be at least 1"),
        (X, [(0.0, 1.0, 5, 6)], r"axes\[0\] is \(start, stop, num\), got a tuple of 4 items"),
        (X, [np.zeros((2, 2))], r"axes\[0\]: the points must be a 1-D array"),
        (X, [np.zeros(0)], r"axes\[0\] must hold at least one point"),
        (
            [(AXIS, -1, -1)],
            LINE,
            r"records\[0\] is \(operation, a, b, c, value\) or \(operation, a, b, value\), got a tuple of 3 items",
        ),
        ([(AXIS, -2, -1, 0.0)], LINE, r"records\[0\] a must be -1 or the index of an earlier record"),
        ([(AXIS, 2**40, -1, 0.0)], LINE, r"records\[0\] a must be -1 or the index"),
        ([(AXIS, 2**80, -1, 0.0)], LINE, r"^Plan: records\[0\] a is out of range$"),
        ([(-1, -1, -1, 0.0)], LINE, r"records\[0\] operation must be the index of an operation in OPERATIONS"),
        ([(len(CODE), -1, -1, 0.0)], LINE, r"operation must be the index of an operation in OPERATIONS, got \d+$"),
    ],
)
def test_wrong_values_make_a_value_error_naming_the_argument(records, axes, message):
    with pytest.raises(ValueError, match=message):
        native.Plan(records=records, axes=axes)


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("out", [0], [5], 1), TypeError, "^evaluate: out must be a NumPy array, got str$"),
        ((np.empty(5, dtype=np.float16), [0], [5], 1), TypeError, "out must have dtype float64 or float32"),
        ((np.empty(5), "0", [5], 1), TypeError, "lo must be a list or tuple of ints, got str"),
        ((np.empty(5), [0], 5, 1), TypeError, "hi must be a list or tuple of ints, got int"),
        ((np.empty(5), [0.0], [5], 1), TypeError, "lo must hold ints, got float"),
        ((np.empty(5), [0], [5], "2"), TypeError, "threads must be an int, got str"),
        ((np.empty(5), [0], [5], True), TypeError, "threads must be an int, got bool"),
        ((np.empty(5), [-1], [4], 1), ValueError, "lo must hold non-negative ints"),
        ((np.empty(5), [0], [2**70], 1), ValueError, r"^evaluate: hi\[0\] is out of range$"),
        ((np.empty(5), [0], [5], 0), ValueError, "threads must be at least 1"),
        ((np.empty(5)[::-1], [0], [5], 1), ValueError, "C-contiguous"),
        ((np.empty(4), [0], [5], 1), ValueError, "shape of the box"),
        ((np.empty(6), [0], [6], 1), ValueError, "leaves the grid"),
    ],
)
def test_wrong_evaluate_arguments_are_refused_by_name_before_any_write(args, error, message):
    plan = native.Plan(records=X, axes=LINE)
    out = args[0]
    before = out.copy() if isinstance(out, np.ndarray) else None
    with pytest.raises(error, match=message):
        plan.evaluate(*args)
    if before is not None:
        np.testing.assert_array_equal(out, before)


def test_public_errors_of_evaluate_stay_its_own():
    with pytest.raises(TypeError, match="grid must be a Grid, got str"):
        rg.evaluate("x", "x")
    with pytest.raises(TypeError, match="out must be a NumPy array, got list"):
        rg.evaluate("x", x=(0.0, 1.0, 3), out=[0.0, 0.0, 0.0])
    with pytest.raises(ValueError, match=r"axis 'x': num must be at least 1"):
        rg.evaluate("x", x=(0.0, 1.0, 0))


def test_reductions_take_the_native_folds_and_rules_not_numbers():
    plan = native.Plan(X, LINE)
    state = plan.reduce(native.Fold.maximum, native.Rule.none, [True], [0], [5], 1)
    assert state.fold is native.Fold.maximum and state.extremes()[0].tolist() == [1.0]
    for fold, rule in ((2, native.Rule.none), (native.Fold.sum, 1), (native.Rule.none, native.Rule.none)):
        with pytest.raises(TypeError):
            plan.reduce(fold, rule, [True], [0], [5], 1)


# ---- the table of operations ---------------------------------------------------------------------------


def test_every_operation_of_the_expressions_has_its_code_in_the_native_table():
    codes = lowering.operation_codes(native.OPERATIONS)
    named = {op: native.OPERATIONS[codes[op]][:2] for op in ("constant", "axis", "+", "abs", "neg", "<", "~", "where")}
    assert named == {
        "constant": ("constant", 0),
        "axis": ("axis", 0),
        "+": ("add", 2),
        "abs": ("absolute", 1),
        "neg": ("negative", 1),
        "<": ("less", 2),
        "~": ("logical_not", 1),
        "where": ("where", 3),
    }
    assert sorted(set(codes.values())) == list(range(len(native.OPERATIONS)))
    assert {form for _, _, form in native.OPERATIONS} == {"special", "pointwise", "library"}


def _without(name):
    return [entry for entry in native.OPERATIONS if entry[0] != name]


@pytest.mark.parametrize(
    "table, message",
    [
        (_without("hypot"), "table of operations lacks 'hypot'; reinstall"),
        ([(n, 1 if n == "arctan2" else k, f) for n, k, f in native.OPERATIONS], "has 'arctan2' with 1 operands, not 2"),
        ([*native.OPERATIONS, ("gamma", 1, "library")], "no expression records its operations gamma"),
    ],
)
def test_a_native_table_that_disagrees_with_the_expressions_is_refused(table, message):
    with pytest.raises(ImportError, match=re.escape(message)):
        lowering.operation_codes(table)


# ---- array axes ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("cause", "raised", "message"),
    [
        (KeyboardInterrupt(), KeyboardInterrupt, None),
        (SystemExit(143), SystemExit, "143"),
        (OSError("libsleef.so.3: cannot open shared object file"), ImportError, "is not built; install the package"),
        (None, ImportError, "is not built; install the package"),
    ],
)
def test_an_interrupt_while_the_native_module_initialises_is_the_interrupt(monkeypatch, cause, raised, message):
    def failing_import(name):
        # As an extension module's initialisation reports what stopped it: an ImportError from the cause.
        raise ImportError("initialization failed") from cause

    monkeypatch.setattr(lowering.importlib, "import_module", failing_import)
    # The function itself, not its cached module.
    with pytest.raises(raised, match=message):
        lowering.native.__wrapped__()


def test_a_read_only_array_axis_is_read_in_place():
    points = np.linspace(-3.0, 5.0, 10**7)
    points.flags.writeable = False
    gc.collect()
    before = psutil.Process().memory_info().rss
    plan = native.Plan(records=X, axes=[points])
    grown = psutil.Process().memory_info().rss - before
    assert grown < points.nbytes / 4, f"the plan took {grown / 2**20:.0f} MiB for {points.nbytes / 2**20:.0f} MiB"
    out = np.empty(points.shape)
    plan.evaluate(out, [0], [points.size], 4)
    np.testing.assert_array_equal(out, points)


def test_the_plan_keeps_its_points_alive_and_copies_a_writeable_array():
    n = 5000
    expected = np.arange(n, dtype=np.float64) * 0.25
    held = expected.copy()
    held.flags.writeable = False
    writeable = expected.copy()
    plans = [
        native.Plan(records=X, axes=[held]),
        native.Plan(records=X, axes=[writeable]),
        native.Plan(records=X, axes=[(expected * 4).astype(np.int32)]),
    ]
    del held
    writeable[:] = -1.0
    gc.collect()
    # Memory the points were in, were they freed, is taken and overwritten.
    litter = [np.full(n, np.nan) for _ in range(64)]
    for plan, scale in zip(plans, (1.0, 1.0, 4.0)):
        out = np.empty(n)
        plan.evaluate(out, [0], [n], 2)
        np.testing.assert_array_equal(out, expected * scale)
    del litter


# ---- memory and threads running short ------------------------------------------------------------------

# Evaluations at address-space limits from below the process's present size to a few thread stacks above
# it; the limit is lifted again between them. Every call must give the values or MemoryError.
SHORT_OF_MEMORY = """
    import resource, sys, threading
    import numpy as np, psutil
    import ravelin_grid as rg

    g = rg.Grid(x=(0.0, 1.0, 1000), y=np.linspace(-1.0, 1.0, 700))
    f = rg.sin(g.x) * rg.exp(-g.y) + rg.sqrt(g.x * g.y + 2.0)
    rg.evaluate(1.0, x=(0.0, 1.0, 2))  # loads the native part
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)

    def limited(margin, call):
        resource.setrlimit(resource.RLIMIT_AS, (psutil.Process().memory_info().vms + margin * 2**20, hard))
        try:
            return call()
        except MemoryError:
            return None
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    def start_thread():
        thread = threading.Thread(target=lambda: None)
        thread.start()
        thread.join()
        return True

    # Before any thread of this process ran: no stack for one is left over to reuse.
    try:
        started = limited(1, start_thread)
    except RuntimeError:
        started = False
    outs = [np.full(g.shape, np.nan) for _ in range(3)]
    alone = [limited(1, lambda: rg.evaluate(f, g, out=out, threads=8)) for out in outs]
    answers = []
    for margin in (-16, 0, 1, 2, 4, 9, 12, 17, 24, 33, 48, 0, -16, 2):
        for threads in (2, 8):
            answers.append(limited(margin, lambda: rg.evaluate(f, g, out=np.empty(g.shape), threads=threads)))
            out = np.full(g.shape, np.nan)
            answers.append(limited(margin, lambda: rg.evaluate(f, g, out=out, threads=threads)))
    expected = rg.evaluate(f, g, threads=1)
    print("started", started)
    print("alone", sum(a is not None and np.array_equal(a, expected) for a in alone), len(alone))
    print("values", sum(a is not None and np.array_equal(a, expected) for a in answers))
    print("memoryerrors", sum(a is None for a in answers))
    print("answers", len(answers))
"""


def test_short_memory_gives_values_or_memory_error_and_no_thread_runs_on_the_caller():
    result = child(SHORT_OF_MEMORY)
    assert result.returncode == 0, f"exit {result.returncode}: {result.stderr[-2000:]}"
    fields = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    assert fields["started"] == "False", "a thread started within the limit: the limit is too loose to test"
    assert fields["alone"] == "3 3", "with no thread to start, the calling thread must compute the values"
    answers = int(fields["answers"])
    assert int(fields["values"]) + int(fields["memoryerrors"]) == answers, result.stdout
    assert int(fields["values"]) > 0, result.stdout


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT delivery")
def test_ctrl_c_stops_a_walk_on_the_calling_thread_when_no_thread_can_start():
    # The watching thread starts before the limit; the walk's threads cannot, and the calling thread
    # computes the blocks itself. After the interrupt `out` is still partly NaN.
    code = WATCHES + textwrap.dedent(
        """
        import resource
        import numpy as np, psutil
        import ravelin_grid as rg
        g = rg.Grid(x=(0.5, 2.0, 4000), y=(0.5, 1.5, 10000))
        out = np.full(g.shape, np.nan)
        rg.evaluate(1.0, x=(0.0, 1.0, 2))
        walking_when_written(out)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (psutil.Process().memory_info().vms + 2**20, hard))
        try:
            rg.evaluate("x ** (y * sin(x + y)) + (x * y) ** (y - x) + (x + y) ** (x - y)", g, out=out, threads=8)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", bool(np.isnan(out).any()), flush=True)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(rg.evaluate("x + y", rg.Grid(x=(0, 1, 2), y=(0, 1, 2)))[1, 1], flush=True)
        """
    )
    proc = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env()
    )
    out, err, seconds = interrupt_when_walking(proc)
    assert out.split() == ["interrupted", "True", "2.0"], out + err
    assert seconds < 5.0
