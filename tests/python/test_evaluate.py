"""crinit and creval: values on grids of one to four dimensions, the timing report, repeated calls,
and the errors that reach Python."""

import itertools
import math
import re
import time

import pytest

from exprtrees import add, mul, num, var
from ravelin import ASTbin, ASTun, ASTvar, bt, ut

INF = math.inf
NAN = math.nan


def evaluate(node, params):
    node.crinit(params)
    return node.creval()


def digits(*weights):
    """sum of weights[d] * x_d with x_d = 0, 1, 2, ... along dimension d: every point gets a
    distinct whole number that spells out its indices."""
    expr = mul(var(0), num(float(weights[0])))
    for d, w in enumerate(weights[1:], start=1):
        expr = add(expr, mul(var(d), num(float(w))))
    return expr


def row_major(shape, weights):
    return [float(sum(i * w for i, w in zip(p, weights))) for p in itertools.product(*map(range, shape))]


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


# ---- values --------------------------------------------------------------------------------------------

EXACT = [
    ("variable 0..4", lambda: var(0), [5], [0.0, 1.0, 2.0, 3.0, 4.0]),
    ("start and step", lambda: var(0, 1.5, -0.5), [4], [1.5, 1.0, 0.5, 0.0]),
    ("2x3 row-major", lambda: digits(10, 1), [2, 3], [0.0, 1.0, 2.0, 10.0, 11.0, 12.0]),
    ("dimension 0 only on 2-D", lambda: var(0, 1.0, 2.0), [3, 4], [1.0] * 4 + [3.0] * 4 + [5.0] * 4),
    ("square of dimension 0 on 2-D", lambda: mul(var(0), var(0)), [3, 2], [0.0, 0.0, 1.0, 1.0, 4.0, 4.0]),
    ("dimension 1 only on 2-D", lambda: var(1, 5.0, -1.0), [2, 3], [5.0, 4.0, 3.0] * 2),
    ("dimension 1 of 3-D", lambda: var(1), [2, 3, 2], [0.0, 0.0, 1.0, 1.0, 2.0, 2.0] * 2),
    ("extent 1 first", lambda: digits(10, 1), [1, 3], [0.0, 1.0, 2.0]),
    ("extent 1 last", lambda: digits(10, 1), [3, 1], [0.0, 10.0, 20.0]),
    ("extent 1 middle", lambda: digits(100, 10, 1), [2, 1, 2], [0.0, 1.0, 100.0, 101.0]),
    ("all extents 1", lambda: digits(100, 10, 1), [1, 1, 1], [0.0]),
    ("3-D", lambda: digits(100, 10, 1), [2, 3, 4], row_major([2, 3, 4], [100, 10, 1])),
    ("4-D", lambda: digits(1000, 100, 10, 1), [2, 2, 3, 2], row_major([2, 2, 3, 2], [1000, 100, 10, 1])),
    (
        "4-D product",
        lambda: add(mul(mul(var(0, 1.0), var(1, 1.0)), mul(var(2, 1.0), var(3, 1.0))), num(0.0)),
        [2, 3, 2, 2],
        [
            float((a + 1) * (b + 1) * (c + 1) * (d + 1))
            for a in range(2)
            for b in range(3)
            for c in range(2)
            for d in range(2)
        ],
    ),
    ("2**x0", lambda: ASTbin(bt.POW, num(2.0), var(0)), [5], [1.0, 2.0, 4.0, 8.0, 16.0]),
    (
        "2**(x0+x1) on 3x3",
        lambda: ASTbin(bt.POW, num(2.0), add(var(0), var(1))),
        [3, 3],
        [1.0, 2.0, 4.0, 2.0, 4.0, 8.0, 4.0, 8.0, 16.0],
    ),
    ("0**x0", lambda: ASTbin(bt.POW, num(0.0), var(0)), [3], [1.0, 0.0, 0.0]),
    ("constant root", lambda: num(2.5), [2, 2], [2.5] * 4),
    ("sum of constants", lambda: ASTbin(bt.SUB, num(5.0), num(2.0)), [3], [3.0] * 3),
    ("empty shape: variable", lambda: var(0, 2.5, 1.0), [], [2.5]),
    ("empty shape: product", lambda: mul(var(0, 2.5, 1.0), num(2.0)), [], [5.0]),
    ("empty shape: 2-D expression", lambda: digits(10, 1), [], [0.0]),
    ("empty shape: constant", lambda: num(7.0), [], [7.0]),
    ("zero extent", lambda: var(0), [0], []),
    ("zero extent last", lambda: digits(10, 1), [4, 0], []),
    ("zero extent first", lambda: digits(10, 1), [0, 3], []),
    ("zero extent middle", lambda: digits(100, 10, 1), [2, 0, 2], []),
    ("params as a tuple", lambda: digits(10, 1), (2, 3), [0.0, 1.0, 2.0, 10.0, 11.0, 12.0]),
    ("params as a range", lambda: digits(10, 1), range(2, 4), [0.0, 1.0, 2.0, 10.0, 11.0, 12.0]),
]


@pytest.mark.parametrize("make,params,expected", [c[1:] for c in EXACT], ids=[c[0] for c in EXACT])
def test_exact_values(make, params, expected):
    got = evaluate(make(), params)
    assert type(got) is list and all(type(v) is float for v in got)
    assert got == expected


# Roots whose value is not held as a chain's first value: a cosine chain, an expression node, a
# sine chain whose coefficients are chains, an empty shape over each of them.
APPROX = [
    ("cos(x0)", lambda: ASTun(ut.COS, var(0, 0.0, 0.5)), [4], lambda i: math.cos(0.5 * i[0])),
    (
        "cos(x0+x1)",
        lambda: ASTun(ut.COS, add(var(0, 0.0, 0.5), var(1, 0.2, 0.3))),
        [3, 4],
        lambda i: math.cos(0.5 * i[0] + 0.2 + 0.3 * i[1]),
    ),
    ("ln(x0+1)", lambda: ASTun(ut.LN, add(var(0), num(1.0))), [4], lambda i: math.log(1.0 + i[0])),
    (
        "sin(x0)*x1",
        lambda: mul(ASTun(ut.SIN, var(0, 0.1, 0.7)), var(1, 1.0, 1.0)),
        [3, 3],
        lambda i: math.sin(0.1 + 0.7 * i[0]) * (1.0 + i[1]),
    ),
    (
        "sin(x0*x1)",
        lambda: ASTun(ut.SIN, mul(var(0, 0.5, 0.5), var(1, 1.0, 0.25))),
        [3, 4],
        lambda i: math.sin((0.5 + 0.5 * i[0]) * (1.0 + 0.25 * i[1])),
    ),
    (
        "exp(x0)*exp(x1) on 4-D",
        lambda: mul(ASTun(ut.EXP, var(0, 0.0, 0.3)), ASTun(ut.EXP, var(3, 0.0, -0.2))),
        [2, 2, 2, 3],
        lambda i: math.exp(0.3 * i[0] - 0.2 * i[3]),
    ),
    ("empty shape: cos", lambda: ASTun(ut.COS, var(0, 0.3, 1.0)), [], lambda i: math.cos(0.3)),
    ("empty shape: ln", lambda: ASTun(ut.LN, var(0, 2.0, 1.0)), [], lambda i: math.log(2.0)),
    ("empty shape: sin", lambda: ASTun(ut.SIN, var(1, 0.3, 1.0)), [], lambda i: math.sin(0.3)),
]


@pytest.mark.parametrize("make,params,f", [c[1:] for c in APPROX], ids=[c[0] for c in APPROX])
def test_values_of_other_roots(make, params, f):
    expected = [f(p) for p in itertools.product(*map(range, params))]
    assert evaluate(make(), params) == pytest.approx(expected, rel=1e-12, abs=1e-14)


def test_operands_keep_no_evaluation_state():
    child = var(0, 1.0, 1.0)
    parent = mul(child, num(3.0))
    child.crinit([4])
    with pytest.raises(RuntimeError, match="crinit"):
        parent.creval()
    parent.crinit([2])
    assert child.creval() == [1.0, 2.0, 3.0, 4.0]
    assert parent.creval() == [3.0, 6.0]


# ---- the timing report ---------------------------------------------------------------------------------

LABELS = ["Total loop time: ", "  valueof():     ", "  push_back:     ", "  shifting:      ", "  copying:       "]
# The stream's default formatting of a non-negative double: at most six significant digits.
NUMBER = re.compile(r"(?P<mant>\d+(\.\d+)?)(e[+-]\d\d+)?")


def report_numbers(text):
    lines = text.split("\n")
    assert lines[-1] == "" and len(lines) == 6, text
    numbers = []
    for line, label in zip(lines, LABELS):
        assert line.startswith(label) and line.endswith(" ms"), line
        value = line[len(label) : -3]
        m = NUMBER.fullmatch(value)
        assert m, line
        assert len(m["mant"].replace(".", "").lstrip("0")) <= 6, line
        numbers.append(value)
    return numbers


@pytest.mark.parametrize("params", [[5], [1], [], [0], [3, 4], [2, 2, 2], [4, 0], [2, 1, 2, 3]])
def test_report_has_five_lines(params, capfd):
    node = mul(ASTun(ut.SIN, var(0, 0.0, 0.5)), ASTun(ut.EXP, var(len(params) - 1 if params else 0)))
    node.crinit(params)
    capfd.readouterr()
    node.creval()
    out = capfd.readouterr().out
    numbers = report_numbers(out)
    assert numbers[1:4] == ["0", "0", "0"]
    if len(params) <= 1:
        assert numbers[4] == "0"  # one dimension or none: no copy is made


def test_report_goes_to_the_file_descriptor_in_order_with_python_output(capfd):
    node = digits(3, 1)
    node.crinit([2, 3])
    capfd.readouterr()
    print("before", flush=True)
    node.creval()
    print("between", flush=True)
    node.creval()
    print("after", flush=True)
    lines = capfd.readouterr().out.split("\n")
    assert lines[0] == "before" and lines[6] == "between" and lines[12] == "after" and lines[13] == ""
    report_numbers("\n".join(lines[1:6]) + "\n")
    report_numbers("\n".join(lines[7:12]) + "\n")


# ---- repeated calls ------------------------------------------------------------------------------------


def rich_tree():
    """Chains of every kind over three dimensions, with coefficients that are chains themselves."""
    x0, x1, x2 = var(0, 0.1, 0.3), var(1, -0.4, 0.5), var(2, 1.0, 0.25)
    return add(
        mul(ASTun(ut.SIN, add(x0, x1)), ASTun(ut.EXP, x2)),
        add(ASTun(ut.LN, add(mul(x1, x1), num(1.0))), mul(mul(x0, x2), x1)),
    )


def test_repeated_calls_return_equal_lists():
    node = rich_tree()
    node.crinit([3, 4, 2])
    first = node.creval()
    first_copy = list(first)
    assert node.creval() == first_copy
    assert node.creval() == first_copy
    assert first == first_copy  # a list already handed out is not touched by later calls


def test_crgen_after_creval_still_shows_the_initial_values():
    evaluated, fresh = rich_tree(), rich_tree()
    evaluated.crinit([3, 4, 2])
    fresh.crinit([3, 4, 2])
    evaluated.creval()
    evaluated.creval()
    assert evaluated.crgen() == fresh.crgen()


def test_second_crinit_replaces_shape_and_values():
    node = digits(10, 1)
    assert evaluate(node, [2, 3]) == [0.0, 1.0, 2.0, 10.0, 11.0, 12.0]
    assert evaluate(node, [3, 1]) == [0.0, 10.0, 20.0]
    assert evaluate(node, []) == [0.0]
    assert evaluate(node, [1, 2]) == [0.0, 1.0]


# ---- errors --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["creval", "crgen"])
@pytest.mark.parametrize(
    "make",
    [lambda: var(0), lambda: num(1.0), lambda: digits(2, 1), lambda: ASTun(ut.SIN, var(0))],
    ids=["var", "num", "bin", "un"],
)
def test_calls_before_crinit_raise(method, make):
    with pytest.raises(RuntimeError, match="crinit"):
        getattr(make(), method)()


NO_RULE = [
    ("NEG", lambda x: ASTun(ut.NEG, x), r"\bNEG\b"),
    ("FAC", lambda x: ASTun(ut.FAC, x), r"\bFAC\b"),
    ("TAN", lambda x: ASTun(ut.TAN, x), r"\bTAN\b"),
    ("COT", lambda x: ASTun(ut.COT, x), r"\bCOT\b"),
    ("ut(42)", lambda x: ASTun(ut(42), x), r"\b42\b"),
    ("ut(-1)", lambda x: ASTun(ut(-1), x), r"-1\b"),
    ("bt(42)", lambda x: ASTbin(bt(42), x, x), r"\b42\b"),
    ("TAN deep inside", lambda x: add(x, ASTun(ut.SIN, mul(num(2.0), ASTun(ut.TAN, x)))), r"\bTAN\b"),
    ("NEG of a constant", lambda x: add(x, ASTun(ut.NEG, num(1.0))), r"\bNEG\b"),
]


@pytest.mark.parametrize("make,pattern", [c[1:] for c in NO_RULE], ids=[c[0] for c in NO_RULE])
def test_crinit_on_an_operation_without_rule_raises_and_stores_nothing(make, pattern):
    node = make(var(0))
    with pytest.raises(ValueError, match=pattern):
        node.crinit([3])
    # The failed call left the node as it was: still without a recurrence.
    with pytest.raises(RuntimeError, match="crinit"):
        node.creval()
    with pytest.raises(RuntimeError, match="crinit"):
        node.crgen()


@pytest.mark.parametrize(
    "params",
    ["abc", "", b"\x02\x03", [-1], [3, -2], [2.0], [3, 1.5], [2**64], None, 5, [None], ["3"]],
    ids=repr,
)
def test_crinit_refuses_params_that_are_no_list_of_extents(params):
    with pytest.raises(TypeError):
        var(0).crinit(params)


@pytest.mark.parametrize("params", [[2**32, 2**32], [2**64 - 1, 2], [2, 3, 2**63], [2**16] * 5])
def test_crinit_refuses_a_grid_whose_point_count_overflows(params):
    with pytest.raises(ValueError):
        var(0).crinit(params)


@pytest.mark.parametrize("params", [[2**40, 2**20], [2**30, 2**10], [2**61], [2**20, 2**20, 2**20]])
def test_crinit_refuses_a_grid_too_large_for_memory_promptly(params):
    start = time.monotonic()
    with pytest.raises((ValueError, MemoryError)):
        var(0).crinit(params)
    assert time.monotonic() - start < 5.0


def two_dim_tree():
    return add(mul(ASTun(ut.SIN, var(0, 0.2, 0.5)), ASTun(ut.EXP, var(1, 0.0, -0.3))), mul(var(0), var(1)))


@pytest.mark.parametrize(
    "params,error",
    [
        ("abc", TypeError),
        ([-1], TypeError),
        ([2, 3.5], TypeError),
        ([2**32, 2**32], ValueError),
        ([2**40, 2**20], (ValueError, MemoryError)),
        ([2**30, 2**10], (ValueError, MemoryError)),
    ],
    ids=repr,
)
def test_failed_crinit_leaves_the_node_as_it_was(params, error):
    node = two_dim_tree()
    node.crinit([2, 3])
    first = node.creval()
    with pytest.raises(error):
        node.crinit(params)
    assert node.creval() == first
    reference = two_dim_tree()
    reference.crinit([2, 3])
    assert node.crgen() == reference.crgen()


# Indices that name no dimension of a 2-D grid: past the extents, not a non-negative 32-bit value,
# and 64-bit values whose low 32 bits would name a dimension.
OUTSIDE = [5, 2**31, 2**32, 2**32 + 1, 2**64 - 1]
WITH_OUTSIDE = [
    ("alone", lambda v: v, [3.0] * 6),
    ("plus x1", lambda v: add(v, var(1)), [3.0, 4.0, 5.0] * 2),
    ("times x0", lambda v: mul(v, var(0, 1.0)), [3.0] * 3 + [6.0] * 3),
    ("constant times", lambda v: mul(num(2.0), v), [6.0] * 6),
    ("constant minus", lambda v: ASTbin(bt.SUB, num(1.0), v), [-2.0] * 6),
    ("2 to the", lambda v: ASTbin(bt.POW, num(2.0), v), [8.0] * 6),
    ("exp", lambda v: ASTun(ut.EXP, v), [math.exp(3.0)] * 6),
    ("sin", lambda v: ASTun(ut.SIN, v), [math.sin(3.0)] * 6),
]


@pytest.mark.parametrize("index", OUTSIDE)
@pytest.mark.parametrize("make,expected", [c[1:] for c in WITH_OUTSIDE], ids=[c[0] for c in WITH_OUTSIDE])
def test_variable_naming_no_dimension_stays_at_its_start(index, make, expected):
    got = evaluate(make(ASTvar(index, 3.0, 1.0)), [2, 3])
    assert got == pytest.approx(expected, rel=1e-15)


# Infinite and NaN inputs: the values follow IEEE arithmetic as a direct evaluation would.
IEEE = [
    ("x + inf", lambda: add(var(0), num(INF)), [INF] * 3),
    ("x * nan", lambda: mul(var(0), num(NAN)), [NAN] * 3),
    ("nan start", lambda: var(0, NAN, 1.0), [NAN] * 3),
    ("inf step", lambda: var(0, 0.0, INF), [0.0, INF, INF]),
    ("exp(inf) + x", lambda: add(ASTun(ut.EXP, num(INF)), var(0)), [INF] * 3),
    ("ln(0)", lambda: ASTun(ut.LN, num(0.0)), [-INF] * 3),
    ("ln(x)", lambda: ASTun(ut.LN, var(0)), [-INF, 0.0, math.log(2.0)]),
    ("ln(x - 1)", lambda: ASTun(ut.LN, var(0, -1.0, 1.0)), [NAN, -INF, 0.0]),
    ("1 / x", lambda: ASTbin(bt.DIV, num(1.0), var(0)), [INF, 1.0, 0.5]),
    ("sin with inf start", lambda: ASTun(ut.SIN, var(0, INF, 1.0)), [NAN] * 3),
    ("cos with inf step", lambda: ASTun(ut.COS, var(0, 0.0, INF)), [1.0, NAN, NAN]),
    ("exp overflows", lambda: ASTun(ut.EXP, var(0, 700.0, 10.0)), [math.exp(700.0), INF, INF]),
    ("inf ** x", lambda: ASTbin(bt.POW, num(INF), var(0)), [1.0, INF, INF]),
    ("x ** inf", lambda: ASTbin(bt.POW, var(0), num(INF)), [0.0, 1.0, INF]),
    ("(x - 1) ** 0.5", lambda: ASTbin(bt.POW, var(0, -1.0, 1.0), num(0.5)), [NAN, 0.0, 1.0]),
]


@pytest.mark.parametrize("make,expected", [c[1:] for c in IEEE], ids=[c[0] for c in IEEE])
def test_infinities_and_nan_propagate(make, expected):
    got = evaluate(make(), [3])
    assert len(got) == 3
    assert all(same(g, e) for g, e in zip(got, expected)), got


# Products of an infinite constant with a chain: the chain's coefficients become inf * 0 = NaN, so a
# value may come out NaN where a direct evaluation gives inf; it must never be a wrong finite number.
@pytest.mark.parametrize(
    "make,direct",
    [
        (lambda: mul(num(INF), var(0)), [NAN, INF, INF]),
        (lambda: ASTbin(bt.DIV, var(0), num(0.0)), [NAN, INF, INF]),
        (lambda: mul(num(NAN), ASTun(ut.SIN, var(0))), [NAN] * 3),
        (lambda: ASTbin(bt.POW, ASTun(ut.EXP, var(0, 0.0, INF)), var(0)), [1.0, INF, INF]),
        (lambda: ASTun(ut.SIN, mul(var(0), num(INF))), [NAN] * 3),
    ],
    ids=["inf*x", "x/0", "nan*sin", "exp(inf x)**x", "sin(inf x)"],
)
def test_degenerate_constants_give_nan_or_the_direct_value(make, direct):
    got = evaluate(make(), [3])
    assert len(got) == 3
    assert all(same(g, d) or math.isnan(g) for g, d in zip(got, direct)), got
