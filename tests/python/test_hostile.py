"""Hostile input: deep trees, huge exponents, grids too large, concurrent calls on one node, odd numbers,
and a crash fuzz of the whole Python surface. Whatever could take the interpreter down runs in a child
process, so that a crash is a failure of one test with its output rather than the end of the run."""

import math
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import ravelin
from exprtrees import BINARY, UNARY, Bin, Num, Un, Var, add, c_pow, direct, mul, num, run_program, same, var
from ravelin import ASTbin, ASTnode, ASTun, bt, ut

HERE = os.path.dirname(os.path.abspath(__file__))
INF = math.inf
NAN = math.nan


def assert_usable():
    """A node built from scratch still evaluates right."""
    node = add(var(0, 1.0, 1.0), num(2.0))
    node.crinit([3])
    assert node.creval() == [3.0, 4.0, 5.0]
    assert run_program(node.crgen()) == [3.0, 4.0, 5.0]


# ---- child processes ---------------------------------------------------------------------------------


def child_env():
    path = os.pathsep.join(p for p in (HERE, os.path.dirname(ravelin.__file__), os.environ.get("PYTHONPATH")) if p)
    return dict(os.environ, PYTHONPATH=path)


def start_child(code, *args):
    return subprocess.Popen(
        [sys.executable, "-c", code, *map(str, args)],
        cwd=HERE,
        env=child_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def finish_child(proc, timeout=120):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return None, out, err
    return proc.returncode, out, err


def exit_text(code):
    if code is None:
        return "no exit within the time limit"
    if code < 0:
        return f"killed by {signal.Signals(-code).name}"
    return f"exit status {code}"


def run_child(code, *args, timeout=120):
    """Runs `code` in a fresh interpreter; asserts a normal exit and returns its stdout."""
    status, out, err = finish_child(start_child(code, *args), timeout)
    assert status == 0, f"child: {exit_text(status)}\nstdout:\n{out[-2000:]}\nstderr:\n{err[-3000:]}"
    return out


# ---- deep trees --------------------------------------------------------------------------------------

# Builds a chain of a million levels in a Python loop, lists it (when asked to), tries to translate it,
# and takes it apart. A node near the bottom that Python still holds keeps its operands: it is translated
# and walked after the chain above it is gone. The chains run with the module (see Background) and are
# checked at its end.
DEEP_CHAIN = r"""
import os, sys, tempfile
from ravelin import ASTbin, ASTnum, ASTun, ASTvar, bt, ut

kind, levels, listed = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "view"
x = ASTvar(0, 0.0, 1.0)
node = x
kept = None
for level in range(1, levels + 1):
    if kind == "unary":
        node = ASTun(ut.SIN, node)
    elif kind == "left":
        node = ASTbin(bt.ADD, node, x)
    else:
        node = ASTbin(bt.ADD, x, node)
    if level == 1000:
        kept = node

if listed:
    with tempfile.TemporaryFile() as listing:
        saved = os.dup(1)
        os.dup2(listing.fileno(), 1)
        try:
            node.view()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        listing.seek(0)
        print("lines", sum(1 for _ in listing), flush=True)

try:
    node.crinit([3])
    print("crinit accepted")
except ValueError as e:
    print("crinit ValueError", e)
for method in ("creval", "crgen"):
    try:
        getattr(node, method)()
        print(method, "returned")
    except RuntimeError:
        print(method, "RuntimeError")
sys.stdout.flush()
del node
print("deleted", flush=True)

kept.crinit([3])
print("kept", len(kept.creval()), flush=True)
"""


def unary_chain(op, levels, leaf):
    node = leaf
    for _ in range(levels):
        node = ASTun(op, node)
    return node


@pytest.mark.parametrize("depth,accepted", [(20000, True), (20001, False)])
def test_depth_limit_is_twenty_thousand_levels(depth, accepted):
    node = unary_chain(ut.EXP, depth - 1, var(0, -50.0, 0.0))
    if accepted:
        node.crinit([2])
        assert len(node.creval()) == 2
        return
    with pytest.raises(ValueError, match="deeper than 20000"):
        node.crinit([2])
    with pytest.raises(RuntimeError, match="crinit"):
        node.creval()
    with pytest.raises(RuntimeError, match="crinit"):
        node.crgen()
    assert_usable()


def iterated_sine(x, times):
    for _ in range(times):
        x = math.sin(x)
    return x


def test_chain_of_19000_sines_translates_walks_and_generates():
    node = unary_chain(ut.SIN, 19000, var(0, 0.25, 0.5))
    began = time.perf_counter()
    node.crinit([4])
    values = node.creval()
    # About 2 s on a loaded machine; a walk that grew faster than the chain would take minutes.
    assert time.perf_counter() - began < 30.0
    expected = [iterated_sine(0.25 + 0.5 * i, 19000) for i in range(4)]
    assert values == pytest.approx(expected, rel=1e-12)
    assert run_program(node.crgen()) == pytest.approx(expected, rel=1e-3)


def test_left_deep_sum_of_ten_thousand_terms():
    node = var(0, 0.0, 1.0)
    for k in range(1, 10**4):
        node = add(node, var(0, float(k), 1.0))
    began = time.perf_counter()
    node.crinit([3])
    values = node.creval()
    assert time.perf_counter() - began < 2.0
    expected = [10**4 * (10**4 - 1) / 2 + 10**4 * i for i in range(3)]
    assert values == expected
    assert run_program(node.crgen()) == expected


def test_shared_subtrees_are_translated_once():
    node = var(0, 0.0, 1.0)
    for _ in range(60):
        node = add(node, node)
    began = time.perf_counter()
    node.crinit([4])
    assert time.perf_counter() - began < 1.0
    expected = [float(2**60 * i) for i in range(4)]
    assert node.creval() == expected
    assert run_program(node.crgen()) == expected


def test_shared_subtrees_whose_recurrence_explodes_are_refused():
    node = var(0, 0.0, 1.0)
    for _ in range(60):
        node = add(ASTun(ut.SIN, node), node)
    began = time.perf_counter()
    with pytest.raises(ValueError, match="too large to translate"):
        node.crinit([4])
    # About 2 s; translating the exploding recurrence instead of refusing it would not end.
    assert time.perf_counter() - began < 30.0
    with pytest.raises(RuntimeError):
        node.creval()
    assert_usable()


# A thread whose stack is 2 MiB: what the C library gives a new thread when the stack limit is
# unlimited. The tree is within the depth that crinit accepts.
SMALL_STACK_THREAD = r"""
import os, threading
from ravelin import ASTun, ASTvar, ut

threading.stack_size(2 << 20)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
failures = []

def work():
    try:
        node = ASTvar(0, 0.25, 0.5)
        for _ in range(19000):
            node = ASTun(ut.SIN, node)
        node.crinit([3])
        node.creval()
        node.crgen()
        del node
    except Exception as e:  # a clear exception is a fine answer
        failures.append(repr(e))

thread = threading.Thread(target=work)
thread.start()
thread.join()
print(failures)
"""


def test_deep_tree_in_a_thread_with_a_small_stack():
    run_child(SMALL_STACK_THREAD)


# ---- huge exponents ----------------------------------------------------------------------------------

POWER_BASES = {
    # name: the base node's maker and the grid
    "x+1 across signs": (lambda: add(var(0, -3.0, 0.5), num(1.0)), [9]),
    "x+1 near one": (lambda: add(var(0, -3e-6, 1e-6), num(1.0)), [7]),
    "x0*x0+x1+1 on 2-D": (
        lambda: add(add(mul(var(0, -1.0, 0.5), var(0, -1.0, 0.5)), var(1, -1e-6, 1e-6)), num(1.0)),
        [5, 3],
    ),
}
HUGE_EXPONENTS = [1e6, 1e6 + 1.0, 1e6 + 0.5, -1e6, 2.0**70, 1e18, 1e308, INF, -INF]


@pytest.mark.parametrize("exponent", HUGE_EXPONENTS)
@pytest.mark.parametrize("base", POWER_BASES)
def test_huge_exponent_is_prompt_and_exact(base, exponent):
    make, shape = POWER_BASES[base]
    alone = make()
    alone.crinit(shape)
    expected = [c_pow(b, exponent) for b in alone.creval()]
    node = ASTbin(bt.POW, make(), num(exponent))
    began = time.perf_counter()
    node.crinit(shape)
    assert time.perf_counter() - began < 1.0
    values = node.creval()
    assert all(same(v, e) for v, e in zip(values, expected)), (values, expected)
    assert len(values) == len(expected)


@pytest.mark.parametrize(
    "base,exponent,at",
    [
        (lambda: add(var(0, 0.0, 0.001), num(1.0)), 511.0, lambda x: x + 1.0),
        (lambda: add(mul(var(0, 0.0, 0.001), var(0, 0.0, 0.001)), num(1.0)), 255.0, lambda x: x * x + 1.0),
    ],
    ids=["(x+1)**511", "(x*x+1)**255"],
)
def test_longest_power_chain_is_built_promptly(base, exponent, at):
    # Chains of 512 coefficients: the longest that repeated squaring is asked to build.
    node = ASTbin(bt.POW, base(), num(exponent))
    began = time.perf_counter()
    node.crinit([3])
    # About 0.2 s; squaring without bounds would take minutes.
    assert time.perf_counter() - began < 5.0
    expected = [c_pow(at(0.001 * i), exponent) for i in range(3)]
    assert node.creval() == pytest.approx(expected, rel=1e-12)


# ---- grids too large ---------------------------------------------------------------------------------

PREVIOUS = [0.0, 10.0, 20.0, 1.0, 11.0, 21.0]  # x0 + 10*x1 on [2, 3]


def grid_node():
    node = add(var(0), var(1, 0.0, 10.0))
    node.crinit([2, 3])
    return node


@pytest.mark.parametrize(
    "shape,error",
    [
        ([2**32, 2**32], ValueError),
        ([2**63, 2], ValueError),
        ([3, 2**62, 5], ValueError),
        ([2**64 - 1, 2**64 - 1], ValueError),
        ([2**64 - 1], (ValueError, MemoryError)),
        ([2**61], (ValueError, MemoryError)),
        ([2**40], (ValueError, MemoryError)),
        ([10**6, 10**6], (ValueError, MemoryError)),
        ([2**20, 2**20, 2**10], (ValueError, MemoryError)),
    ],
)
def test_grid_too_large_is_refused_and_state_kept(shape, error):
    node = grid_node()
    began = time.perf_counter()
    with pytest.raises(error):
        node.crinit(shape)
    assert time.perf_counter() - began < 5.0
    assert node.creval() == PREVIOUS
    assert run_program(node.crgen()) == PREVIOUS
    node.crinit([3])
    assert node.creval() == [0.0, 1.0, 2.0]
    assert_usable()


@pytest.mark.parametrize("shape", [[0], [5, 0], [0, 2**64 - 1], [2**64 - 1, 0], [0, 2**40, 2**40], [2**40, 2**40, 0]])
def test_grid_without_points(shape):
    node = grid_node()
    node.crinit(shape)
    assert node.creval() == []
    if shape[0] == 0:  # a program for [N, 0] builds N empty rows
        assert run_program(node.crgen()) == []


# Lazy arrays of grids whose chunks, or the tasks for them, are far more than memory holds, built in a child
# whose address space is bounded: an unbounded build would take the machine's memory rather than fail.
HUGE_GRAPH_CHILD = r"""
import resource
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
limit = 3 << 30
resource.setrlimit(resource.RLIMIT_AS, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
import ravelin_grid as rg

for shape in [(2**63,), (2**32, 2**31), (2**62, 2)]:
    grid = rg.Grid(**{name: (0.0, 1.0, n) for name, n in zip("xy", shape)})
    try:
        rg.to_dask("x", grid)
        print("built")
    except MemoryError as error:
        print(type(error).__name__, error)
"""


def test_a_lazy_array_with_more_chunks_than_memory_holds_is_refused_saying_so():
    pytest.importorskip("dask.array")
    lines = run_child(HUGE_GRAPH_CHILD).splitlines()
    assert len(lines) == 3
    for line, shape in zip(lines, ["(9223372036854775808,)", "(4294967296, 2147483648)", "(4611686018427387904, 2)"]):
        assert line.startswith("OutOfMemory ") and shape in line and line.endswith(": pass larger chunks"), line


# Runs with the module (see Background). The node accepts a grid that the address-space limit of the
# child cannot hold: the allocation has to fail with MemoryError, leaving the node as it was. A walk
# whose result list does not fit fails too.
MEMORY_CHILD = r"""
import os, resource, sys
from ravelin import ASTbin, ASTnum, ASTvar, bt

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
limit = 512 << 20
resource.setrlimit(resource.RLIMIT_AS, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)

def report(*words):
    print(*words, file=sys.stderr, flush=True)

node = ASTbin(bt.ADD, ASTvar(0, 1.0, 1.0), ASTnum(2.0))
node.crinit([3])
try:
    node.crinit([4 * 10**8])
    report("crinit accepted")
except MemoryError:
    report("crinit MemoryError")
report("kept", node.creval())
node.crinit([10**7])
try:
    node.creval()
    report("creval returned")
except Exception as e:
    report("creval", type(e).__name__)
node.crinit([3])
report("again", node.creval())
fresh = ASTbin(bt.ADD, ASTvar(0, 1.0, 1.0), ASTnum(2.0))
fresh.crinit([2])
report("fresh", fresh.creval())
"""


def memory_report(background):
    code, out, err = background.result("memory")
    assert code == 0, f"child: {exit_text(code)}\nstderr:\n{err[-3000:]}"
    return err.splitlines()


def test_grid_beyond_memory_is_a_memory_error(background):
    memory_child = memory_report(background)
    assert memory_child[0:2] == ["crinit MemoryError", "kept [3.0, 4.0, 5.0]"]
    assert memory_child[2].startswith("creval ")
    assert memory_child[3:] == ["again [3.0, 4.0, 5.0]", "fresh [3.0, 4.0]"]


def test_result_list_beyond_memory_is_a_memory_error(background):
    assert memory_report(background)[2] == "creval MemoryError"


# ---- threads -----------------------------------------------------------------------------------------


def slow_expression(levels):
    """A chain of expression nodes: each point costs a few library calls per level."""
    expr = Var(0, 0.5, 1e-7)
    for i in range(levels):
        if i % 3 == 0:
            expr = Un(ut.SIN, expr)
        elif i % 3 == 1:
            expr = Un(ut.EXP, expr)
        else:
            expr = Un(ut.LN, Bin(bt.ADD, expr, Num(2.0)))
    return expr


def listing_lines(expr):
    if isinstance(expr, Un):
        return 1 + listing_lines(expr.child)
    if isinstance(expr, Bin):
        return 1 + listing_lines(expr.left) + listing_lines(expr.right)
    return 1


def thread_cpu_seconds(native_id):
    """The processor time thread `native_id` of this process has used."""
    psutil = pytest.importorskip("psutil")
    return next(t.user_time + t.system_time for t in psutil.Process().threads() if t.id == native_id)


def test_calls_during_a_walk_are_refused_as_busy(capfd):
    expr = slow_expression(24)
    node = expr.node()
    points = 600000  # a few tenths of a second of walk, a hundred times the calls made during it
    node.crinit([points])
    outcome = {}

    def walk():
        try:
            outcome["values"] = node.creval()
        except Exception as e:
            outcome["error"] = e

    walker = threading.Thread(target=walk)
    walker.start()
    # The walker's processor time is the sign that it is inside the walk, which claims the node first:
    # the Python before the call takes microseconds.
    deadline = time.monotonic() + 60
    while thread_cpu_seconds(walker.native_id) < 0.02:
        assert walker.is_alive() and time.monotonic() < deadline, outcome
        time.sleep(0.005)

    for call in (lambda: node.crinit([3]), node.crgen, node.creval):
        with pytest.raises(RuntimeError, match="busy"):
            call()
    refused = []

    def call_from_another_thread():
        try:
            node.crgen()
            refused.append("crgen returned")
        except RuntimeError as e:
            refused.append(str(e))

    helper = threading.Thread(target=call_from_another_thread)
    helper.start()
    helper.join()
    assert "busy" in refused[0], refused

    # Other nodes work meanwhile, among them a subtree of the walking node.
    other = add(var(0, 1.0, 1.0), num(2.0))
    other.crinit([3])
    assert other.creval() == [3.0, 4.0, 5.0]
    assert run_program(other.crgen()) == [3.0, 4.0, 5.0]
    subtree = expr.child
    subtree.node().crinit([5])
    assert subtree.node().creval() == pytest.approx([direct(subtree, (i,))[0] for i in range(5)], rel=1e-12)
    capfd.readouterr()
    node.view()
    listing = capfd.readouterr().out
    assert walker.is_alive(), "the walk ended before the calls made during it: make it longer"

    walker.join()
    assert "error" not in outcome, outcome
    values = outcome["values"]
    assert len(values) == points
    for i in (0, 1, points // 2, points - 1):
        assert values[i] == pytest.approx(direct(expr, (i,))[0], rel=1e-9), i
    # The walk's own report may share the captured output: count the listing lines only.
    assert sum(line.startswith("ast") for line in listing.splitlines()) == listing_lines(expr)


def test_racing_threads_get_busy_or_right_answers():
    expr = slow_expression(12)
    node = expr.node()
    shapes = [[20000], [40, 300]]
    expected, headers = {}, {}
    for shape in shapes:
        node.crinit(shape)
        expected[tuple(shape)] = node.creval()
        headers[tuple(shape)] = node.crgen().split("\n", 1)[0]
    busy, values_seen, texts_seen, other = [], [], [], []
    deadline = time.monotonic() + 0.5

    def race(seed):
        calls = [lambda: node.crinit(shapes[0]), lambda: node.crinit(shapes[1]), node.creval, node.crgen]
        rng = random.Random(seed)
        while time.monotonic() < deadline:
            try:
                result = rng.choice(calls)()
            except Exception as e:
                (busy if isinstance(e, RuntimeError) and "busy" in str(e) else other).append(e)
                continue
            if isinstance(result, list):
                values_seen.append(result)
            elif isinstance(result, str):
                texts_seen.append(result)

    racers = [threading.Thread(target=race, args=(seed,)) for seed in range(4)]
    for racer in racers:
        racer.start()
    for racer in racers:
        racer.join()
    assert other == []
    assert busy, "no call met another: the race did not happen"
    assert values_seen
    for values in values_seen:
        assert values in expected.values()
    for text in texts_seen:
        assert text.split("\n", 1)[0] in headers.values()


# ---- odd numbers ---------------------------------------------------------------------------------------

ODD = [NAN, INF, -INF, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e308, -1e308]
ODD_IDS = ["nan", "inf", "-inf", "-0.0", "5e-324", "-5e-324", "min-normal", "1e308", "-1e308"]
# Indices that name no grid dimension: such a variable keeps its start value.
FAR_INDICES = [2**31, 2**32 + 1, 2**63, 2**64 - 1]
SHAPE = [3, 2]
POINTS = [(i, j) for i in range(3) for j in range(2)]
ORDINARY = (lambda: var(1, 0.5, 0.25), lambda p: 0.5 + 0.25 * p[1])
NO_RULE = [ut.NEG, ut.FAC, ut.TAN, ut.COT]


def odd_leaves(v):
    """The ways a value enters a tree: (name, node maker, value at a grid point)."""
    yield "constant", lambda: num(v), lambda p: v
    yield "start", lambda: var(0, v, 0.5), lambda p: v + p[0] * 0.5
    yield "step", lambda: var(0, 0.5, v), lambda p: 0.5 + p[0] * v
    for index in FAR_INDICES:
        yield f"start of x{index}", lambda index=index: var(index, v, 0.25), lambda p: v
        yield f"step of x{index}", lambda index=index: var(index, 0.5, v), lambda p: 0.5


LEAF_CASES = [(v, name) for v, vid in zip(ODD, ODD_IDS) for name, _, _ in odd_leaves(v)]
LEAF_IDS = [f"{vid}-{name}" for v, vid in zip(ODD, ODD_IDS) for name, _, _ in odd_leaves(v)]


def meaningful(*values):
    """Direct evaluation is a fair reference only while every value on the way is moderate."""
    return all(math.isfinite(x) and abs(x) < 1e300 for x in values)


def reciprocal_overflows(b):
    return b != 0.0 and abs(b) < 1.0 / sys.float_info.max


def check(node, reference, written_exactly):
    """crinit, creval and crgen of `node` on SHAPE: values against `reference` (a function of the point
    returning the direct value, or None where it is no fair reference), and the generated program
    against creval, loosely, where the tree's numbers are written exactly: the program starts from
    six-decimal values of the recurrences."""
    node.crinit(SHAPE)
    values = node.creval()
    assert len(values) == len(POINTS)
    for p, value in zip(POINTS, values):
        expected = reference(p)
        if expected is not None:
            assert math.isclose(value, expected, rel_tol=1e-12, abs_tol=1e-300), (p, value, expected)
    program = run_program(node.crgen())
    assert len(program) == len(POINTS)
    if written_exactly:
        for p, value, got in zip(POINTS, values, program):
            if math.isfinite(value) and math.isfinite(got):
                assert math.isclose(value, got, rel_tol=1e-4, abs_tol=1e-4), (p, value, got)


def unary_reference(f, at):
    def reference(p):
        a = at(p)
        v = f(a)
        return v if meaningful(a, v) else None

    return reference


def binary_reference(op, fa, fb):
    def reference(p):
        a, b = fa(p), fb(p)
        if op == bt.DIV and reciprocal_overflows(b):
            return None  # see test_division_by_a_subnormal
        v = BINARY[op](a, b)
        return v if meaningful(a, b, v) else None

    return reference


@pytest.mark.parametrize("value,form", LEAF_CASES, ids=LEAF_IDS)
def test_odd_number_with_every_operation(value, form):
    make, at = next((m, f) for name, m, f in odd_leaves(value) if name == form)
    # A program writes NaN, the infinities and -0.0 exactly; other values it rounds to six decimals.
    exact = not math.isfinite(value) or value == 0.0
    ordinary, at_ordinary = ORDINARY
    for op in BINARY:
        check(ASTbin(op, make(), ordinary()), binary_reference(op, at, at_ordinary), exact)
        check(ASTbin(op, ordinary(), make()), binary_reference(op, at_ordinary, at), exact)
        leaf = make()
        check(ASTbin(op, leaf, leaf), binary_reference(op, at, at), exact)
        if form == "constant":
            for other in ODD:
                check(ASTbin(op, make(), num(other)), binary_reference(op, at, lambda p, other=other: other), False)
                check(ASTbin(op, num(other), make()), binary_reference(op, lambda p, other=other: other, at), False)
    for op, f in UNARY.items():
        check(ASTun(op, make()), unary_reference(f, at), exact)
    for op in NO_RULE:
        node = ASTun(op, make())
        with pytest.raises(ValueError, match="no recurrence rule"):
            node.crinit(SHAPE)
        with pytest.raises(RuntimeError):
            node.creval()
    assert_usable()


SUBNORMAL_QUOTIENTS = [
    (5e-324, 5e-324, 1.0),
    (1e-310, 1e-310, 1.0),
    (2.2250738585072014e-308, 5e-324, 4503599627370496.0),
    (-0.0, 5e-324, -0.0),
    (1e308, 1.7e308, 1e308 / 1.7e308),
]


@pytest.mark.parametrize("a,b,quotient", SUBNORMAL_QUOTIENTS)
def test_division_of_constants_by_a_divisor_without_a_normal_reciprocal(a, b, quotient):
    node = ASTbin(bt.DIV, num(a), num(b))
    node.crinit([2])
    assert node.creval() == [quotient, quotient]


@pytest.mark.xfail(
    strict=True,
    reason="a / b is computed as a * b**-1 when b is a recurrence, and the "
    "reciprocal of a subnormal overflows: the quotient becomes inf or NaN",
)
@pytest.mark.parametrize("a,b,quotient", SUBNORMAL_QUOTIENTS[:4])
def test_division_by_a_subnormal(a, b, quotient):
    node = ASTbin(bt.DIV, num(a), var(0, b, 0.0))
    node.crinit([2])
    assert node.creval() == [quotient, quotient]


@pytest.mark.parametrize("index", FAR_INDICES + [2**31 - 1, 7])
def test_variable_whose_index_names_no_dimension_keeps_its_start(index, capfd):
    lone = var(index, 2.5, 1.0)
    lone.crinit(SHAPE)
    assert lone.creval() == [2.5] * 6
    assert run_program(lone.crgen()) == [2.5] * 6
    node = add(var(index, 2.5, 1.0), var(1, 0.0, 1.0))
    node.crinit(SHAPE)
    assert node.creval() == [2.5, 3.5] * 3
    assert run_program(node.crgen()) == [2.5, 3.5] * 3
    capfd.readouterr()
    lone.view()
    assert capfd.readouterr().out == f"astvar({index})\n"


# ---- unbound methods ---------------------------------------------------------------------------------

UNBOUND_CALL = r"""
import sys
import ravelin
cls, method = sys.argv[1], sys.argv[2]
try:
    getattr(getattr(ravelin, cls), method)(None)
except TypeError:
    print("TypeError")
"""


@pytest.mark.parametrize(
    "cls,method",
    [("ASTnode", "creval"), ("ASTnode", "crgen"), ("ASTnode", "view"), ("ASTnum", "creval"), ("ASTbin", "crgen")],
)
def test_unbound_method_refuses_none_as_the_node(cls, method):
    assert run_child(UNBOUND_CALL, cls, method, timeout=60).strip() == "TypeError"


def test_unbound_crinit_refuses_none_as_the_node():
    with pytest.raises(TypeError):
        ASTnode.crinit(None, [1])


# ---- children started with the module, checked last ------------------------------------------------


def fuzz_seeds():
    """Seeds 0..79, or what RAVELIN_FUZZ_SEEDS says: a count N (seeds 0..N-1) or a range A:B."""
    spec = os.environ.get("RAVELIN_FUZZ_SEEDS", "").strip()
    if not spec:
        return range(80)
    if ":" in spec:
        first, stop = spec.split(":", 1)
        return range(int(first), int(stop))
    return range(int(spec))


CHAIN_LEVELS = 10**6
# kind: lines of its listing, or None where it is not listed (the listing walks every kind alike)
CHAIN_KINDS = {"unary": CHAIN_LEVELS + 1, "left": None, "right": None}


class Background:
    """The slow child processes of this module, started before its first test so that they run while
    the tests in this process do."""

    def __init__(self):
        self.seeds = list(fuzz_seeds())
        self.procs = {
            kind: start_child(DEEP_CHAIN, kind, CHAIN_LEVELS, "view" if lines else "-")
            for kind, lines in CHAIN_KINDS.items()
        }
        self.procs["memory"] = start_child(MEMORY_CHILD)
        self.procs["fuzz"] = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "fuzz_child.py"), *map(str, self.seeds)],
            cwd=HERE,
            env=child_env(),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.results = {}

    def result(self, name, timeout=120):
        """Exit status (None after a timeout), stdout and stderr of the child `name`."""
        if name not in self.results:
            self.results[name] = finish_child(self.procs[name], timeout)
        return self.results[name]

    def close(self):
        for name, proc in self.procs.items():
            if name not in self.results:
                proc.kill()
                proc.communicate()


@pytest.fixture(scope="module", autouse=True)
def background():
    children = Background()
    yield children
    children.close()


@pytest.mark.parametrize("kind", CHAIN_KINDS)
def test_million_level_chain_lists_refuses_and_deletes_without_recursion(kind, background):
    code, out, err = background.result(kind)
    assert code == 0, f"{kind} chain: {exit_text(code)}\nstdout:\n{out[-2000:]}\nstderr:\n{err[-3000:]}"
    report = [line for line in out.splitlines() if not line.startswith(("Total loop", "  "))]
    if CHAIN_KINDS[kind] is not None:
        assert report.pop(0) == f"lines {CHAIN_KINDS[kind]}"
    assert report[0].startswith("crinit ValueError") and "deeper than 20000" in report[0], report[0]
    assert report[1:] == ["creval RuntimeError", "crgen RuntimeError", "deleted", "kept 3"]


def test_fuzz_of_the_python_surface(background):
    seeds = background.seeds
    code, _, err = background.result("fuzz", timeout=60 + 2 * len(seeds))
    if code == 0:
        assert err.splitlines()[-1] == f"done {len(seeds)}"
        return
    started = [line.split()[1] for line in err.splitlines() if line.startswith("seed ")]
    seed = started[-1] if started else "?"
    pytest.fail(
        f"fuzz seed {seed}: {exit_text(code)}; run it alone with\n"
        f"  {sys.executable} {os.path.join(HERE, 'fuzz_child.py')} {seed}\n"
        f"stderr:\n{err[-3000:]}"
    )
