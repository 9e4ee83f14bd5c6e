"""crgen: the text of the generated program, and the program's results against creval."""

import math
import re

import pytest

from exprtrees import add, moderate_case, mul, points, run_program, same, var
from ravelin import ASTbin, ASTnum, ASTun, bt, ut

INF = math.inf
NAN = math.nan


def generate(node, params):
    node.crinit(params)
    return node.crgen()


def program_body(text):
    """The program from its result line on: the lines before it (imports and helper functions) are
    there only when the program needs them."""
    return text[text.index("results = ") :]


# ---- exact texts ---------------------------------------------------------------------------------------

ONE_DIMENSION = (
    "results = [0 for _ in range(5)]\n"
    "A1=[0.000000,1.000000]\n"
    "base = [0.000000,1.000000]\n"
    "A1 = base[:]\n"
    "for _0 in range(5):\n"
    "    results[_0] = A1[0]\n"
    "    for i in range(1):\n"
    "        A1[i]+=A1[i+1]\n"
    "\n"
)


def test_one_dimensional_program():
    node = var(0, 0.0, 1.0)
    text = generate(node, [5])
    assert text == ONE_DIMENSION
    assert len(text.split("\n")) == 10  # nine lines, the last one empty
    assert run_program(text) == [0.0, 1.0, 2.0, 3.0, 4.0] == node.creval()


def test_numbering_continues_across_calls_and_restarts_with_crinit():
    node = var(0, 0.0, 1.0)
    assert generate(node, [5]) == ONE_DIMENSION
    assert node.crgen() == ONE_DIMENSION.replace("A1", "A2")
    assert node.crgen() == ONE_DIMENSION.replace("A1", "A3")
    assert generate(node, [5]) == ONE_DIMENSION


def test_numbering_continues_by_the_number_of_lists():
    node = add(ASTun(ut.EXP, var(0, 0.0, 0.5)), var(0))  # three lists: A1 root, A2 and A3 operands
    first = generate(node, [3])
    assert "A1 = base[:]" in first and "A3=" in first and "A4" not in first
    second = node.crgen()
    assert "A4 = base[:]" in second and "A6=" in second and "A1" not in second


def test_empty_shape_program():
    text = generate(var(0, 0.0, 1.0), [])
    assert text == "results = 0\nA1=[0.000000,1.000000]\nbase = [0.000000,1.000000]\n"


def test_empty_shape_with_nested_lists_ends_after_the_base_line():
    node = add(ASTun(ut.EXP, add(var(0, 1.0, 1.0), var(1, 2.0, 0.5))), add(var(0, 1.0, 1.0), var(1, 2.0, 0.5)))
    lines = generate(node, []).split("\n")
    assert lines == [
        "results = 0",
        "A3=[3.000000,1.000000]",
        "A2=[3.000000,0.500000]",
        "A5=[20.085537,2.718282]",
        "A4=[20.085537,1.648721]",
        "A1=[3.000000,20.085537]",
        "base = [3.000000,20.085537]",
        "",
    ]


def test_declarations_in_post_order():
    # The root (an expression node over a sum and a product chain of dimension 1) has two non-constant
    # operands, each with a non-constant coefficient of dimension 0.
    s = add(var(0, 1.0, 1.0), var(1, 2.0, 0.5))
    node = add(ASTun(ut.EXP, s), add(var(0, 1.0, 1.0), var(1, 2.0, 0.5)))
    text = generate(node, [2, 3])
    assert text.split("\n")[:8] == [
        "results = [[0 for _ in range(3)] for _ in range(2)]",
        "A3=[3.000000,1.000000]",
        "A2=[3.000000,0.500000]",
        "A5=[20.085537,2.718282]",
        "A4=[20.085537,1.648721]",
        "A1=[3.000000,20.085537]",
        "base = [3.000000,20.085537]",
        "A1 = base[:]",
    ]


@pytest.mark.parametrize(
    "params,result_line,index",
    [
        ([2, 3], "results = [[0 for _ in range(3)] for _ in range(2)]", "results[_0][_1]"),
        ([2, 3, 4], "results = [[[0 for _ in range(4)] for _ in range(3)] for _ in range(2)]", "results[_0][_1][_2]"),
        ([0, 2], "results = [[0 for _ in range(2)] for _ in range(0)]", "results[_0][_1]"),
    ],
)
def test_result_line_and_index(params, result_line, index):
    node = add(mul(var(0), ASTnum(10.0)), var(1))
    text = generate(node, params)
    lines = text.split("\n")
    assert lines[0] == result_line
    indent = "    " * len(params)
    assert indent + index + " = A1[0]" in lines
    for d, extent in enumerate(params):
        assert "    " * d + f"for _{d} in range({extent}):" in lines


ROTATION = (
    "    for j in range(1):\n"
    "        r1 = A1[j] * A1[j+2+1]\n"
    "        r2 = A1[j+2] * A1[j+1]\n"
    "        z  = r1 + r2\n"
    "        r3 = A1[j+2] * A1[j+2+1]\n"
    "        r4 = A1[j] * A1[j+1]\n"
    "        A1[j+2] = r3 - r4\n"
    "        A1[j] = z\n"
)


def test_rotation_of_a_sine_chain():
    node = ASTun(ut.SIN, var(0, 0.0, 0.5))
    text = generate(node, [4])
    assert text == (
        "results = [0 for _ in range(4)]\n"
        "A1=[0.000000,0.479426,1.000000,0.877583]\n"
        "base = [0.000000,0.479426,1.000000,0.877583]\n"
        "A1 = base[:]\n"
        "for _0 in range(4):\n"
        "    results[_0] = A1[0]\n" + ROTATION + "\n"
    )
    got = run_program(text)
    assert got[:2] == [0.0, 0.479426]
    assert got == pytest.approx([math.sin(0.5 * i) for i in range(4)], abs=2e-6)


def test_product_chain_update():
    text = generate(ASTun(ut.EXP, var(0, 0.0, 0.5)), [4])
    assert program_body(text).split("\n")[1:] == [
        "A1=[1.000000,1.648721]",
        "base = [1.000000,1.648721]",
        "A1 = base[:]",
        "for _0 in range(4):",
        "    results[_0] = A1[0]",
        "    for i in range(1):",
        "        A1[i]*=A1[i+1]",
        "",
        "",
    ]


def test_addition_node_writes_each_operand_update_and_its_propagation():
    # sin(x) + exp(x): the right operand receives the addition, so the expression node holds the
    # product chain (A2) first and the sine chain (A3) second.
    node = add(ASTun(ut.SIN, var(0, 0.0, 0.5)), ASTun(ut.EXP, var(0, 0.0, 0.5)))
    text = generate(node, [4])
    body = program_body(text)
    assert "A2=[1.000000,1.648721]\nA3=[0.000000,0.479426,1.000000,0.877583]\n" in body
    update = (
        "    for i in range(1):\n"
        "        A2[i]*=A2[i+1]\n"
        "    A1[0]=A2[0]\n" + ROTATION.replace("A1", "A3") + "    A1[1]=A3[0]\n\n"
    )
    assert body.endswith(update)
    result_line = body[: -len(update)].split("\n")[-2]
    assert result_line.startswith("    results[_0] = ")
    assert "import" not in text
    assert run_program(text) == pytest.approx([math.sin(0.5 * i) + math.exp(0.5 * i) for i in range(4)], abs=1e-5)


def test_inner_chain_of_an_outer_dimension_propagates_only_there():
    # x0 + x1: a chain of dimension 1 (A1) whose first coefficient is a chain of dimension 0 (A2).
    text = generate(add(var(0), var(1)), [2, 3])
    lines = text.split("\n")
    at = lines.index("        results[_0][_1] = A1[0]")
    assert lines[at + 1 : at + 4] == ["        for i in range(1):", "            A1[i]+=A1[i+1]", ""]
    assert "    for i in range(1):\n        A2[i]+=A2[i+1]\n    A1[0]=A2[0]\n" in text
    assert run_program(text) == [0.0, 1.0, 2.0, 1.0, 2.0, 3.0]


# ---- imports -------------------------------------------------------------------------------------------

NEEDS_NOTHING = [
    ("x", lambda: var(0)),
    ("x0+x1", lambda: add(var(0), var(1))),
    ("x*x", lambda: mul(var(0), var(0))),
    ("exp(x)", lambda: ASTun(ut.EXP, var(0, 0.0, 0.5))),
    ("2**x", lambda: ASTbin(bt.POW, ASTnum(2.0), var(0))),
    ("sin(x0+x1)", lambda: ASTun(ut.SIN, add(var(0), var(1, 0.0, 0.5)))),
    ("cos(x)", lambda: ASTun(ut.COS, var(0, 0.0, 0.5))),
    ("sin(x)+exp(x)", lambda: add(ASTun(ut.SIN, var(0, 0.0, 0.5)), ASTun(ut.EXP, var(0)))),
    ("sin(x)*x", lambda: mul(ASTun(ut.SIN, var(0, 0.0, 0.5)), var(0))),
    ("constant", lambda: ASTnum(2.5)),
]
NEEDS_MATH = [
    ("ln(x+1)", lambda: ASTun(ut.LN, var(0, 1.0, 1.0))),
    ("exp(sin(x))", lambda: ASTun(ut.EXP, ASTun(ut.SIN, var(0, 0.0, 0.5)))),
    ("sin(exp(x))", lambda: ASTun(ut.SIN, ASTun(ut.EXP, var(0, 0.0, 0.5)))),
    ("cos(exp(x))", lambda: ASTun(ut.COS, ASTun(ut.EXP, var(0, 0.0, 0.5)))),
    ("x**0.5", lambda: ASTbin(bt.POW, var(0, 1.0, 1.0), ASTnum(0.5))),
    ("1/x", lambda: ASTbin(bt.DIV, ASTnum(1.0), var(0, 1.0, 1.0))),
]


@pytest.mark.parametrize("params", [[4], [2, 3]])
@pytest.mark.parametrize(
    "make,needs",
    [(m, False) for _, m in NEEDS_NOTHING] + [(m, True) for _, m in NEEDS_MATH],
    ids=[n for n, _ in NEEDS_NOTHING] + [n for n, _ in NEEDS_MATH],
)
def test_program_imports_only_what_it_uses(make, needs, params):
    node = make()
    text = generate(node, params)
    after_imports = re.sub(r"^import math\n", "", text)
    assert ("import" in text) == needs
    assert ("math." in after_imports) == needs
    assert "import" not in after_imports
    for helper in re.findall(r"^def (\w+)\(", text, flags=re.M):
        assert re.search(rf"\b{helper}\(", program_body(text)), f"{helper} is defined but never used"
    assert run_program(text) == pytest.approx(node.creval(), rel=1e-5, abs=1e-5)


@pytest.mark.parametrize(
    "make,word,expected",
    [
        (lambda: add(var(0), ASTnum(INF)), "float('inf')", [INF] * 3),
        (lambda: add(var(0), ASTnum(-INF)), "float('-inf')", [-INF] * 3),
        (lambda: var(0, NAN, 1.0), "float('nan')", [NAN] * 3),
        (lambda: var(0, 0.0, INF), "float('inf')", [0.0, INF, INF]),
        (lambda: add(ASTun(ut.LN, ASTnum(0.0)), var(0)), "float('-inf')", [-INF] * 3),
        (lambda: ASTun(ut.SIN, var(0, INF, 1.0)), "float('nan')", [NAN] * 3),
        (lambda: ASTnum(NAN), None, [NAN] * 3),
        (lambda: ASTnum(-INF), None, [-INF] * 3),
    ],
    ids=["x+inf", "x-inf", "nan start", "inf step", "ln(0)+x", "sin(inf+x)", "nan root", "-inf root"],
)
def test_infinite_and_nan_start_values_are_written_as_python_reads_them(make, word, expected):
    node = make()
    text = generate(node, [3])
    # No bare inf or nan, which Python would read as undefined names.
    assert not re.search(r"(?<![.'])\b(inf|nan)\b(?!')", program_body(text)), text
    if word is not None:
        assert word in text
    got = run_program(text)
    assert all(same(g, e) for g, e in zip(got, expected)), got
    assert all(same(g, c) for g, c in zip(got, node.creval()))


# ---- the programs against creval -----------------------------------------------------------------------

# Tolerance. The program starts from fast values written with six decimals, each off by up to 5e-7.
# Along a walk of n steps a chain of L coefficients sums (or multiplies) them with binomial weights,
# so its value is off by at most 5e-7 times sum C(n, k) for k < L, a few dozen roundings on these
# grids (at most 7 steps along a dimension); the function nodes above amplify that by their derivative,
# which stays of order ten because every intermediate value is kept within 20 in magnitude. That is a
# few times 1e-5 at worst (measured: under 1e-5 relative); 1e-4 relative plus absolute leaves room for
# it, while any wrong update, propagation or value expression is off by far more.
TOL = 1e-4
MAX_EXTENT = {1: 8, 2: 4, 3: 3}
SEEDS = range(100)


def _x0():
    return var(0, 0.3, 0.25)


def _x1():
    return var(1, -0.5, 0.4)


def _x2():
    return var(2, 0.1, -0.2)


# Roots of every kind, and chains whose coefficients are chains of outer dimensions.
NAMED = [
    ("sin(x0+x1)", lambda: ASTun(ut.SIN, add(_x0(), _x1())), [4, 5]),
    (
        "cos(x0+x1)*exp(-x1)",
        lambda: mul(ASTun(ut.COS, add(_x0(), _x1())), ASTun(ut.EXP, ASTbin(bt.SUB, ASTnum(0.0), _x1()))),
        [4, 5],
    ),
    ("exp(x0)**x1", lambda: ASTbin(bt.POW, ASTun(ut.EXP, _x0()), _x1()), [4, 5]),
    ("(x0+x1)*(x0+x1)", lambda: mul(add(_x0(), _x1()), add(_x0(), _x1())), [4, 5]),
    (
        "sin(x1)*exp(x1)*sin(x0)",
        lambda: mul(mul(ASTun(ut.SIN, _x1()), ASTun(ut.EXP, _x1())), ASTun(ut.SIN, _x0())),
        [4, 5],
    ),
    ("ln(x0*exp(x1))", lambda: ASTun(ut.LN, mul(var(0, 0.5, 0.5), ASTun(ut.EXP, _x1()))), [4, 5]),
    ("cos(x0*x1+x2)", lambda: ASTun(ut.COS, add(mul(_x0(), _x1()), _x2())), [3, 3, 4]),
    ("2**(x0+x2)*x1", lambda: mul(ASTbin(bt.POW, ASTnum(2.0), add(_x0(), _x2())), _x1()), [3, 2, 4]),
    ("exp(sin(x2))*x0", lambda: mul(ASTun(ut.EXP, ASTun(ut.SIN, _x2())), _x0()), [2, 3, 3]),
    ("constant", lambda: ASTnum(-1.25), [2, 3]),
    ("(x0+x1)**0.5", lambda: ASTbin(bt.POW, add(var(0, 1.0, 0.5), _x1()), ASTnum(0.5)), [3, 3]),
]


@pytest.mark.parametrize("make,params", [c[1:] for c in NAMED], ids=[c[0] for c in NAMED])
def test_named_programs_reproduce_creval(make, params):
    node = make()
    text = generate(node, params)
    assert run_program(text) == pytest.approx(node.creval(), rel=TOL, abs=TOL)


@pytest.mark.parametrize("ndim", [1, 2, 3])
def test_generated_programs_reproduce_creval(ndim, capfd):
    failures = []
    for seed in SEEDS:
        expr, shape = moderate_case(seed, ndim, MAX_EXTENT[ndim])
        node = expr.node()
        node.crinit(shape)
        want = node.creval()
        text = node.crgen()
        try:
            got = run_program(text)
        except Exception as exc:  # a program that does not run is a failure like any other
            failures.append(f"seed {seed}, shape {shape}: program raised {exc!r}\n  tree {expr}\n{text}")
            continue
        bad = [
            f"at {p}: program {g!r}, creval {w!r}"
            for g, w, p in zip(got, want, points(shape))
            if not (same(g, w) or abs(g - w) <= TOL * (1.0 + abs(w)))
        ]
        if len(got) != len(want):
            bad.insert(0, f"{len(got)} results for {len(want)} points")
        if bad:
            failures.append(f"seed {seed}, shape {shape}:\n  tree {expr}\n  " + "\n  ".join(bad[:3]))
    capfd.readouterr()
    assert not failures, f"{len(failures)} of {len(SEEDS)} programs differ:\n" + "\n".join(failures[:3])
