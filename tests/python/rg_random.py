"""Random ravelin_grid expressions on random grids, and their direct NumPy evaluation, for the differential
tests of the package.

Every generated expression stays inside the domains of its functions on any grid whose points lie in
[-1, 1]: logarithms and square roots see c + a*a with c > 0, denominators are c + a*a, powers have a
positive base, tan sees an argument within (-1, 1), and exp sees a bounded argument. So the NumPy values are
finite and the comparison tests the arithmetic, not edge conventions.
"""

import math
import random

import numpy as np

import ravelin_grid as rg

_NUMPY_UNARY = {
    "neg": np.negative,
    "sin": np.sin,
    "cos": np.cos,
    "tan": np.tan,
    "exp": np.exp,
    "log": np.log,
    "sqrt": np.sqrt,
    "sinh": np.sinh,
    "cosh": np.cosh,
    "tanh": np.tanh,
    "log2": np.log2,
    "log10": np.log10,
    "abs": np.absolute,
    "sign": np.sign,
    "floor": np.floor,
    "ceil": np.ceil,
    "trunc": np.trunc,
    "expm1": np.expm1,
    "log1p": np.log1p,
    "cbrt": np.cbrt,
    # NumPy has no erf: the platform's, point by point.
    "erf": np.vectorize(math.erf, otypes=[np.float64]),
    "erfc": np.vectorize(math.erfc, otypes=[np.float64]),
    "arcsin": np.arcsin,
    "arccos": np.arccos,
    "arctan": np.arctan,
    "arcsinh": np.arcsinh,
    "arccosh": np.arccosh,
    "arctanh": np.arctanh,
    "~": lambda a: np.logical_not(a).astype(np.float64),
}
_NUMPY_BINARY = {
    "+": np.add,
    "-": np.subtract,
    "*": np.multiply,
    "/": np.divide,
    "**": np.power,
    "%": np.remainder,
    "<": lambda a, b: np.less(a, b).astype(np.float64),
    "<=": lambda a, b: np.less_equal(a, b).astype(np.float64),
    ">": lambda a, b: np.greater(a, b).astype(np.float64),
    ">=": lambda a, b: np.greater_equal(a, b).astype(np.float64),
    "==": lambda a, b: np.equal(a, b).astype(np.float64),
    "!=": lambda a, b: np.not_equal(a, b).astype(np.float64),
    "&": lambda a, b: np.logical_and(a, b).astype(np.float64),
    "|": lambda a, b: np.logical_or(a, b).astype(np.float64),
    "minimum": np.minimum,
    "maximum": np.maximum,
    "fmod": np.fmod,
    "hypot": np.hypot,
    "arctan2": np.arctan2,
}


def random_grid(rng, ndim, max_num):
    """A grid of ndim axes named x0, x1, ... with points inside [-1, 1]; some axes are given as arrays."""
    axes = {}
    for i in range(ndim):
        start = rng.uniform(-1.0, 0.0)
        stop = rng.uniform(0.0, 1.0)
        if rng.random() < 0.5:
            start, stop = stop, start
        num = rng.randint(1, max_num)
        if rng.random() < 0.25:
            axes[f"x{i}"] = np.linspace(start, stop, num)
        else:
            axes[f"x{i}"] = (start, stop, num)
    return rg.Grid(**axes)


def random_expression(rng, names, depth):
    """A random expression over the axes `names`, of at most `depth` levels of operations."""
    if depth <= 0 or rng.random() < 0.15:
        if rng.random() < 0.7:
            return rg.Axis(rng.choice(names))
        return rg.Const(round(rng.uniform(-2.0, 2.0), 3))

    def sub():
        return random_expression(rng, names, depth - 1)

    def positive(a):
        return rng.choice([0.5, 1.0, 2.0]) + a * a

    form = rng.randrange(16)
    if form == 0:
        return sub() + sub()
    if form == 1:
        return sub() - sub()
    if form == 2:
        return sub() * sub()
    if form == 3:
        return sub() / positive(sub())
    if form == 4:
        return -sub()
    if form == 5:
        return rg.sin(sub()) if rng.random() < 0.5 else rg.cos(sub())
    if form == 6:
        return rg.tan(0.8 * rg.sin(sub()))
    if form == 7:
        return rg.exp(rg.sin(sub())) if rng.random() < 0.5 else rg.exp(0.3 * rg.Axis(rng.choice(names)))
    if form == 8:
        return rng.choice([rg.log, rg.log2, rg.log10])(positive(sub()))
    if form == 9:
        return rg.sqrt(positive(sub()))
    if form == 10:
        return positive(sub()) ** rng.choice([2.0, 3.0, -1.0, 0.5, -1.5, 1.7])
    if form == 11:
        return rng.choice([rg.sinh, rg.cosh, rg.tanh])(rg.sin(sub()) * 2.0)
    if form == 12:
        return 2.0 ** rg.sin(sub())
    if form == 13:
        return sub() ** 2 + rg.Const(round(rng.uniform(-1.0, 1.0), 3))
    if form == 14:
        return rg.Axis(rng.choice(names)) * sub()
    return sub() + rg.Const(round(rng.uniform(-3.0, 3.0), 3))


def numpy_values(expr, grid, flat=None, nudged=None):
    """The expression evaluated directly by NumPy on the grid's points (np.meshgrid, indexing "ij"), or
    at the points of the flat (C order) indices `flat` only (a 1-D array). `nudged`: (node, factor), that
    node's values multiplied by factor before the nodes that read them use them."""
    if flat is None:
        points = np.meshgrid(*(grid.coords(name) for name in grid.names), indexing="ij")
        shape = grid.shape
    else:
        flat = np.asarray(flat, dtype=np.int64)
        index = np.unravel_index(flat, grid.shape) if grid.ndim else ()
        points = [grid.coords(name)[i] for name, i in zip(grid.names, index)]
        shape = flat.shape
    by_name = dict(zip(grid.names, points))
    values = {}
    with np.errstate(all="ignore"):
        for node in rg.expr.postorder(expr):
            value = np.broadcast_to(np.asarray(_numpy_node(node, values, by_name, shape), dtype=np.float64), shape)
            if nudged is not None and node is nudged[0]:
                value = value * nudged[1]
            values[id(node)] = value
    return np.array(values[id(expr)], dtype=np.float64)


def _numpy_node(node, values, by_name, shape):
    if isinstance(node, rg.Const):
        return np.full(shape, node.value)
    if isinstance(node, rg.Axis):
        return by_name[node.name]
    if isinstance(node, rg.Unary):
        return _NUMPY_UNARY[node.op](values[id(node.arg)])
    if isinstance(node, rg.Where):
        condition, if_true, if_false = (values[id(part)] for part in node.children())
        return np.where(condition != 0, if_true, if_false)
    return _NUMPY_BINARY[node.op](values[id(node.left)], values[id(node.right)])


def assert_close(actual, expected, relative, absolute, context):
    """actual equals expected within `relative` times max|expected| plus `absolute`, pointwise."""
    actual = np.asarray(actual, dtype=np.float64).reshape(expected.shape)
    scale = float(np.max(np.abs(expected))) if expected.size else 0.0
    tolerance = relative * scale + absolute
    with np.errstate(invalid="ignore"):
        error = np.abs(actual - expected)
    worst = float(np.max(error)) if error.size else 0.0
    assert worst <= tolerance, f"{context}: max error {worst:.3g} > {tolerance:.3g} (max|f| = {scale:.3g})"


def cases(seed, count, max_ndim, max_num, depth):
    """(grid, expression) pairs from one seed."""
    rng = random.Random(seed)
    for _ in range(count):
        grid = random_grid(rng, rng.randint(1, max_ndim), max_num)
        yield grid, random_expression(rng, list(grid.names), depth)
