"""Shared helpers of the tests: node builders, a runner for generated programs, and random expression
trees for the differential tests.

Every random tree is held as a small Python mirror that can build the equivalent ravelin tree, evaluate the
expression directly at one grid point with the C library's answers (overflow gives inf, log of 0 gives
-inf, a domain error gives NaN), and print itself as the constructor calls that rebuild it.
"""

import itertools
import math
import random

from ravelin import ASTbin, ASTnum, ASTun, ASTvar, bt, ut

# ---- node builders and generated programs ----------------------------------------------------------------


def var(index, start=0.0, step=1.0):
    return ASTvar(index, start, step)


def num(value):
    return ASTnum(value)


def add(a, b):
    return ASTbin(bt.ADD, a, b)


def mul(a, b):
    return ASTbin(bt.MUL, a, b)


def same(a, b):
    """Equal, or both NaN."""
    return (math.isnan(a) and math.isnan(b)) or a == b


def run_program(text):
    """Runs a generated program in a fresh namespace; its results flattened in row-major order."""
    namespace = {}
    exec(compile(text, "<crgen>", "exec"), namespace)
    flat = []

    def walk(x):
        if isinstance(x, list):
            for y in x:
                walk(y)
        else:
            flat.append(x)

    walk(namespace["results"])
    return flat


# ---- direct evaluation with C semantics -----------------------------------------------------------------


def c_div(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        if a == 0.0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)


def c_pow(a, b):
    odd = math.isfinite(b) and b % 2.0 == 1.0
    try:
        return math.pow(a, b)
    except OverflowError:
        return -math.inf if a < 0.0 and odd else math.inf
    except ValueError:
        if a == 0.0:  # zero to a negative power
            return math.copysign(math.inf, a) if odd else math.inf
        return math.nan


def c_exp(a):
    try:
        return math.exp(a)
    except OverflowError:
        return math.inf


def c_log(a):
    if math.isnan(a):
        return a
    if a == 0.0:
        return -math.inf
    if a < 0.0:
        return math.nan
    return math.log(a)


def c_sin(a):
    return math.sin(a) if math.isfinite(a) else math.nan


def c_cos(a):
    return math.cos(a) if math.isfinite(a) else math.nan


BINARY = {
    bt.ADD: lambda a, b: a + b,
    bt.SUB: lambda a, b: a - b,
    bt.MUL: lambda a, b: a * b,
    bt.DIV: c_div,
    bt.POW: c_pow,
}
UNARY = {ut.EXP: c_exp, ut.LN: c_log, ut.SIN: c_sin, ut.COS: c_cos}


def sensitivity(op, a, b, v, ea, eb):
    """First-order propagation of rounding errors through one operation.

    `ea` and `eb` bound the operands' absolute errors in units of one rounding (an error of about
    eps * ea), the result's bound adds the rounding of the operation itself. Whatever order the
    recurrences compute in, their error stays a modest multiple of this bound; a wrong rule is off
    by far more."""
    if op in (bt.ADD, bt.SUB):
        e = ea + eb
    elif op == bt.MUL:
        e = ea * abs(b) + abs(a) * eb
    elif op == bt.DIV:
        e = ea / abs(b) + abs(a) * eb / (b * b)
    elif op == bt.POW:
        e = abs(b) * abs(c_pow(a, b - 1.0)) * ea if b != 0.0 else 0.0
        if a != 0.0:
            e += abs(v) * abs(math.log(abs(a))) * eb
    elif op == ut.EXP:
        e = abs(v) * ea
    elif op == ut.LN:
        e = ea / abs(a)
    else:  # SIN, COS
        e = ea
    return e + abs(v)


class Eval:
    """Bookkeeping of one direct evaluation. `finite` is false when some intermediate value was inf
    or NaN, or so large that the recurrences cannot be expected to track it; `largest` is the largest
    magnitude of the finite values computed on the way, leaves included."""

    def __init__(self):
        self.finite = True
        self.largest = 0.0

    def note(self, v):
        if math.isfinite(v) and abs(v) < 1e150:
            self.largest = max(self.largest, abs(v))
        else:
            self.finite = False
        return v


# ---- the mirror ------------------------------------------------------------------------------------------


class Num:
    def __init__(self, value):
        self.value = value
        self._node = None

    def node(self):
        if self._node is None:
            self._node = ASTnum(self.value)
        return self._node

    def eval(self, point, ev):
        return ev.note(self.value), abs(self.value)

    def ops(self):
        return set()

    def __str__(self):
        return f"ASTnum({self.value!r})"


class Var:
    def __init__(self, index, start, step):
        self.index, self.start, self.step = index, start, step
        self._node = None

    def node(self):
        if self._node is None:
            self._node = ASTvar(self.index, self.start, self.step)
        return self._node

    def eval(self, point, ev):
        i = point[self.index]
        return ev.note(self.start + i * self.step), abs(self.start) + i * abs(self.step)

    def ops(self):
        return set()

    def __str__(self):
        return f"ASTvar({self.index}, {self.start!r}, {self.step!r})"


class Bin:
    def __init__(self, op, left, right):
        self.op, self.left, self.right = op, left, right
        self._node = None

    def node(self):
        # A mirror used twice in a tree (x*x) gives one shared ravelin node, as a user would write it.
        if self._node is None:
            self._node = ASTbin(self.op, self.left.node(), self.right.node())
        return self._node

    def eval(self, point, ev):
        a, ea = self.left.eval(point, ev)
        b, eb = self.right.eval(point, ev)
        v = ev.note(BINARY[self.op](a, b))
        return v, sensitivity(self.op, a, b, v, ea, eb) if ev.finite else math.inf

    def ops(self):
        return {self.op} | self.left.ops() | self.right.ops()

    def __str__(self):
        return f"ASTbin(bt.{self.op.name}, {self.left}, {self.right})"


class Un:
    def __init__(self, op, child):
        self.op, self.child = op, child
        self._node = None

    def node(self):
        if self._node is None:
            self._node = ASTun(self.op, self.child.node())
        return self._node

    def eval(self, point, ev):
        a, ea = self.child.eval(point, ev)
        v = ev.note(UNARY[self.op](a))
        return v, sensitivity(self.op, a, None, v, ea, 0.0) if ev.finite else math.inf

    def ops(self):
        return {self.op} | self.child.ops()

    def __str__(self):
        return f"ASTun(ut.{self.op.name}, {self.child})"


def direct(expr, point):
    """The expression at `point` (a tuple of grid indices): its value, its rounding-error bound in
    units of one rounding (see sensitivity), and whether every intermediate value was finite."""
    ev = Eval()
    value, bound = expr.eval(point, ev)
    return value, bound, ev.finite


def largest(expr, shape):
    """The largest magnitude of any intermediate value over the grid (inf if one is not finite)."""
    top = 0.0
    for point in points(shape):
        ev = Eval()
        expr.eval(point, ev)
        if not ev.finite:
            return math.inf
        top = max(top, ev.largest)
    return top


def points(shape):
    """Every grid point in row-major order, the last dimension fastest."""
    return itertools.product(*(range(n) for n in shape))


# ---- random trees ----------------------------------------------------------------------------------------


class TreeMaker:
    """Random trees over every operation whose values stay meaningful on the grid: logarithms,
    fractional powers and non-constant exponents only of values that are positive everywhere, and
    division only by values bounded away from zero."""

    def __init__(self, rng, ndim):
        self.rng = rng
        self.ndim = ndim

    def const(self, lo=-2.0, hi=2.0):
        return Num(round(self.rng.uniform(lo, hi), 3))

    def var(self):
        r = self.rng
        return Var(r.randrange(self.ndim), round(r.uniform(-1.5, 1.5), 3), round(r.uniform(-0.6, 0.6), 3))

    def leaf(self):
        return self.var() if self.rng.random() < 0.7 else self.const()

    def any(self, depth):
        """A value of either sign."""
        r = self.rng
        if depth <= 0 or r.random() < 0.2:
            return self.leaf()
        d = depth - 1
        kind = r.choice(["add", "sub", "mul", "div", "pow", "exp", "ln", "sin", "cos"])
        if kind in ("add", "sub", "mul"):
            op = {"add": bt.ADD, "sub": bt.SUB, "mul": bt.MUL}[kind]
            return Bin(op, self.any(d), self.any(d))
        if kind == "div":
            den = self.positive(d)
            if r.random() < 0.5:
                den = Bin(bt.SUB, Num(0.0), den)
            return Bin(bt.DIV, self.any(d), den)
        if kind == "pow":
            return self.power(d)
        if kind == "ln":
            return Un(ut.LN, self.positive(d))
        op = {"exp": ut.EXP, "sin": ut.SIN, "cos": ut.COS}[kind]
        return Un(op, self.any(d))

    def power(self, d):
        r = self.rng
        form = r.choice(["whole", "fraction", "cbase", "general", "negbase"])
        if form == "whole":
            return Bin(bt.POW, self.any(d), Num(float(r.randint(0, 3))))
        if form == "fraction":
            return Bin(bt.POW, self.positive(d), Num(r.choice([0.5, 1.5, -0.5, -1.0, -2.0, 1.0 / 3.0, 2.5])))
        if form == "cbase":
            return Bin(bt.POW, Num(r.choice([0.5, 2.0, 3.0, math.e, 1.25])), self.any(d))
        if form == "general":
            return Bin(bt.POW, self.positive(d), self.any(d))
        # A negative base raised to a variable with whole values only.
        v = Var(r.randrange(self.ndim), float(r.randint(-2, 2)), float(r.randint(-1, 1)))
        return Bin(bt.POW, Num(r.choice([-2.0, -0.5, -1.5])), v)

    def positive(self, depth):
        """A value that is at least about 0.1 at every grid point."""
        r = self.rng
        if depth <= 0:
            if r.random() < 0.5:
                return self.const(0.5, 3.0)
            return Var(r.randrange(self.ndim), round(r.uniform(0.5, 2.0), 3), round(r.uniform(0.0, 0.5), 3))
        d = depth - 1
        kind = r.choice(["exp", "square", "product", "leaf"])
        if kind == "exp":
            return Un(ut.EXP, self.any(d))
        if kind == "square":
            g = self.any(d)
            return Bin(bt.ADD, Bin(bt.MUL, g, g), self.const(0.25, 2.0))
        if kind == "product":
            return Bin(bt.MUL, self.positive(d), self.positive(d))
        return self.positive(0)


def random_case(seed, ndim, max_extent, depth=3):
    """A random tree and grid shape for `seed`: the same seed always gives the same case."""
    rng = random.Random(seed * 10 + ndim)
    maker = TreeMaker(rng, ndim)
    expr = maker.any(depth)
    while isinstance(expr, (Num, Var)):  # a lone leaf would test no rule
        expr = maker.any(depth)
    shape = [rng.randint(1, max_extent) for _ in range(ndim)]
    return expr, shape


def moderate_case(seed, ndim, max_extent, limit=20.0):
    """Like random_case, but every intermediate value stays within `limit` in magnitude at every
    grid point: cases are drawn again (deterministically) until one does."""
    for attempt in itertools.count():
        expr, shape = random_case(seed + 100003 * attempt, ndim, max_extent, depth=2 + seed % 3)
        if largest(expr, shape) <= limit:
            return expr, shape
