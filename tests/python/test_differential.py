"""creval against a direct evaluation of the same expression at every grid point.

Tolerance. `exprtrees.direct` propagates a first-order bound B of the rounding errors of a direct
evaluation through the tree (in units of one rounding, eps = 2**-53). The recurrences compute in
another order - a chain takes one addition, multiplication or rotation per grid step, coefficients are
folded once at translation - so their result differs from the direct one by a multiple of eps * B
that grows with the number of steps taken. On the grids below (at most 12 steps along a dimension,
four nested dimensions) a correct translation stays within about 20 eps * B (measured over several
thousand random trees); the check allows 1e-12 * B, about 9000 eps * B. A wrong rule, a lost
coefficient or a step along the wrong dimension is off by a sizeable fraction of the value itself.
"""

import math

import pytest

from exprtrees import Bin, Num, Un, Var, direct, points, random_case
from ravelin import bt, ut

RTOL = 1e-12

# Largest extent per dimension for each number of dimensions: at most 81 points per tree.
MAX_EXTENT = {1: 12, 2: 6, 3: 4, 4: 3}
SEEDS = range(150)
ALL_OPS = {bt.ADD, bt.SUB, bt.MUL, bt.DIV, bt.POW, ut.EXP, ut.LN, ut.SIN, ut.COS}


def mismatches(expr, shape):
    """Compares creval with the direct value at every point. Returns (compared, skipped, faults)."""
    node = expr.node()
    node.crinit(shape)
    got = node.creval()
    count = math.prod(shape)
    if len(got) != count:
        return 0, 0, [f"creval returned {len(got)} values for {count} points"]
    compared = skipped = 0
    faults = []
    for value, point in zip(got, points(shape)):
        want, bound, finite = direct(expr, point)
        if not finite:
            # Some intermediate value overflowed or left its domain: the recurrences may reach inf or
            # NaN by another path, so such points say nothing about the rules.
            skipped += 1
            continue
        compared += 1
        if math.isfinite(value) and abs(value - want) <= RTOL * bound:
            continue
        faults.append(f"at {point}: creval {value!r}, direct {want!r} (allowed error {RTOL * bound:.3g})")
    return compared, skipped, faults


@pytest.mark.parametrize("ndim", [1, 2, 3, 4])
def test_random_trees_match_direct_evaluation(ndim, capfd):
    compared = skipped = 0
    failures = []
    seen = set()
    for seed in SEEDS:
        expr, shape = random_case(seed, ndim, MAX_EXTENT[ndim], depth=2 + seed % 3)
        seen |= expr.ops()
        c, s, faults = mismatches(expr, shape)
        compared += c
        skipped += s
        if faults:
            failures.append(f"seed {seed}, shape {shape}:\n  tree {expr}\n  " + "\n  ".join(faults[:3]))
    capfd.readouterr()  # the timing reports
    assert not failures, f"{len(failures)} of {len(SEEDS)} trees differ:\n" + "\n".join(failures[:5])
    # The generator must really exercise every operation, and the domains must keep nearly every
    # point comparable; otherwise the comparison above would prove little.
    assert seen == ALL_OPS
    assert skipped <= 0.02 * (compared + skipped)


def x0(start=0.3, step=0.25):
    return Var(0, start, step)


def x1(start=-0.5, step=0.4):
    return Var(1, start, step)


def _square_of_sum():
    s = Bin(bt.ADD, x0(), x1())
    return Bin(bt.MUL, s, s)


NAMED = [
    ("(x0+x1)*(x0+x1)", _square_of_sum),
    ("sin(x0+x1)", lambda: Un(ut.SIN, Bin(bt.ADD, x0(), x1()))),
    (
        "cos(x0+x1)*exp(-x1)",
        lambda: Bin(bt.MUL, Un(ut.COS, Bin(bt.ADD, x0(), x1())), Un(ut.EXP, Bin(bt.SUB, Num(0.0), x1()))),
    ),
    ("exp(x0)**x1", lambda: Bin(bt.POW, Un(ut.EXP, x0()), x1())),
    ("sin(x0)*exp(x0)*x1", lambda: Bin(bt.MUL, Bin(bt.MUL, Un(ut.SIN, x0()), Un(ut.EXP, x0())), x1())),
    ("ln(x0*exp(x1))", lambda: Un(ut.LN, Bin(bt.MUL, x0(0.5, 0.5), Un(ut.EXP, x1())))),
    ("sin(x1)*exp(x1)*sin(x0)", lambda: Bin(bt.MUL, Bin(bt.MUL, Un(ut.SIN, x1()), Un(ut.EXP, x1())), Un(ut.SIN, x0()))),
    ("2**(x0*x1)", lambda: Bin(bt.POW, Num(2.0), Bin(bt.MUL, x0(), x1()))),
    (
        "(x0+x1)**3/(x1*x1+1)",
        lambda: Bin(
            bt.DIV, Bin(bt.POW, Bin(bt.ADD, x0(), x1()), Num(3.0)), Bin(bt.ADD, Bin(bt.MUL, x1(), x1()), Num(1.0))
        ),
    ),
    ("exp(x0*x1)**0.5", lambda: Bin(bt.POW, Un(ut.EXP, Bin(bt.MUL, x0(), x1())), Num(0.5))),
]


@pytest.mark.parametrize("make", [m for _, m in NAMED], ids=[n for n, _ in NAMED])
@pytest.mark.parametrize("shape", [[5, 6], [1, 4], [4, 1]])
def test_named_two_dimensional_cases(make, shape):
    expr = make()
    compared, skipped, faults = mismatches(expr, shape)
    assert not faults, f"tree {expr}:\n" + "\n".join(faults)
    assert skipped == 0 and compared == math.prod(shape)


def test_negative_base_to_half_a_variable_is_real_at_even_points():
    # (-2)**(x0/2): the chain coefficient (-2)**0.5 is NaN, yet every even x0 has a real value.
    expr = Bin(bt.POW, Num(-2.0), Bin(bt.DIV, Var(0, 0.0, 1.0), Num(2.0)))
    node = expr.node()
    node.crinit([9, 2])
    got = node.creval()
    for value, (i, j) in zip(got, points([9, 2])):
        if i % 2 == 0:
            assert value == pytest.approx((-2.0) ** (i // 2), rel=1e-13), (i, j, value)
        else:
            assert math.isnan(value), (i, j, value)
