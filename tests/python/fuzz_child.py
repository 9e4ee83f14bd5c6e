"""Crash fuzz of the Python surface, run in a child process by test_hostile.py.

    python fuzz_child.py SEED [SEED ...]

Each seed makes a fixed sequence of random calls: nodes of every kind built from odd numbers, wrong
types and operation values that name no operation, and crinit, creval, crgen, view and the generated
programs called on them in any order. Any Python exception is an acceptable answer; the process has
to end normally. The seed about to run is written to stderr first, so a crash or a hang names it.
"""

import copy
import gc
import math
import os
import random
import resource
import sys

import ravelin
from ravelin import ASTbin, ASTnode, ASTnum, ASTun, ASTvar, bt, ut

try:
    import numpy
except ImportError:  # the fuzz runs without it, only with fewer kinds of argument
    numpy = None

INF = math.inf
NAN = math.nan

NUMBERS = [
    NAN,
    INF,
    -INF,
    -0.0,
    0.0,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    1e308,
    -1e308,
    1.0,
    -1.0,
    0.5,
    2.0,
    3.0,
    1e-7,
    1e6,
    1e18,
    2.0**70,
    710.0,
    -745.0,
    math.pi,
]
WRONG = [None, "1.0", b"x", [], {}, 1j, object(), 10**400, bt.ADD, ut.SIN]
INDICES = [0, 1, 2, 3, 2**31 - 1, 2**31, 2**32 + 1, 2**63, 2**64 - 1, -1, 2**64, None, 1.5, True, "0"]
NOT_NODES = [None, 3, "x", 1.0, bt.ADD, object(), ASTnode]
# Values that construct an enumeration member naming no operation, and some that cannot be one at all.
ENUM_VALUES = [5, 8, 17, -1, -3, 2**31 - 1, -(2**31), 2**31, 2**40, None, "ADD", 1.5]

# Views and generated programs of these sizes still finish quickly.
MAX_VIEW_LINES = 5000
MAX_PROGRAM_STEPS = 4000


class Fuzz:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        # Each entry: node, the number of lines its listing has, and the extents of its last
        # successful crinit (None before one).
        self.pool = []

    # ---- arguments ------------------------------------------------------------------------------------

    def number(self):
        r = self.rng
        if r.random() < 0.1:
            return r.choice(WRONG)
        if r.random() < 0.3:
            return r.uniform(-4.0, 4.0)
        return r.choice(NUMBERS)

    def index(self):
        return self.rng.choice(INDICES) if self.rng.random() < 0.5 else self.rng.randrange(4)

    def enum_member(self, enum, other):
        r = self.rng
        x = r.random()
        if x < 0.6:
            return r.choice(list(enum.__members__.values()))
        if x < 0.7:
            return r.choice(list(other.__members__.values()))
        try:
            return enum(r.choice(ENUM_VALUES))
        except Exception:
            return r.choice([None, 0, "ADD", 2.0, object()])

    def operand(self):
        r = self.rng
        if self.pool and r.random() < 0.9:
            return r.choice(self.pool)["node"]
        return r.choice([None, 3, "x", ASTnode, self.pool[0]["node"] if self.pool else 1.0])

    def lines(self, node):
        for entry in self.pool:
            if entry["node"] is node:
                return entry["lines"]
        return 1

    def shape(self):
        r = self.rng
        kind = r.randrange(12)
        if kind == 0:
            return []
        if kind <= 4:
            shape = [r.randint(1, 6) for _ in range(r.randint(1, 3))]
            return tuple(shape) if r.random() < 0.2 else shape
        if kind == 5:
            return r.choice([[0], [5, 0], [0, 3], [0, 2**64 - 1], [2**64 - 1, 0], [3, 0, 2**40]])
        if kind == 6:  # too many points, or more than memory holds
            return r.choice(
                [[2**32, 2**32], [2**64 - 1], [2**61], [2**40], [10**6, 10**6], [3, 2**62, 5], [2**64 - 1, 2**64 - 1]]
            )
        if kind == 7:
            return r.choice([[-1], [1.5], None, "ab", [None], 5, [2**64], b"\x01", {1: 2}, [[2]], [True, 2]])
        if kind == 8:
            return range(r.randint(0, 3))
        if kind == 9 and numpy is not None:
            return r.choice(
                [
                    numpy.array([2, 3]),
                    numpy.array([2.5]),
                    numpy.arange(3),
                    numpy.int64(3),
                    [numpy.int64(2), numpy.uint64(2**63)],
                    numpy.zeros((2, 2), dtype=int),
                ]
            )
        return [r.randint(1, 40)]

    # ---- actions --------------------------------------------------------------------------------------

    def add(self, node, lines):
        self.pool.append({"node": node, "lines": lines, "extents": None})

    def make_num(self):
        self.add(ASTnum(self.number()), 1)

    def make_var(self):
        self.add(ASTvar(self.index(), self.number(), self.number()), 1)

    def make_bin(self):
        left, right = self.operand(), self.operand()
        node = ASTbin(self.enum_member(bt, ut), left, right)
        self.add(node, 1 + self.lines(left) + self.lines(right))

    def make_un(self):
        child = self.operand()
        node = ASTun(self.enum_member(ut, bt), child)
        self.add(node, 1 + self.lines(child))

    def make_chain(self):
        r = self.rng
        levels = r.choice([100, 2000, 20001])
        node = ASTvar(0, r.uniform(-1.0, 1.0), 0.5)
        lines = 1
        for i in range(levels):
            if i % 2:
                node, lines = ASTun(ut.SIN, node), lines + 1
            else:
                node, lines = ASTbin(bt.MUL, node, ASTnum(0.5)), lines + 2
        self.add(node, lines)

    def pick(self, initialised=False):
        """A random pool entry; with `initialised`, mostly one that a crinit has accepted."""
        if initialised and self.rng.random() < 0.7:
            ready = [entry for entry in self.pool if entry["extents"] is not None]
            if ready:
                return self.rng.choice(ready)
        return self.rng.choice(self.pool) if self.pool else None

    def crinit(self):
        entry = self.pick()
        if entry is None:
            return
        shape = self.shape()
        try:
            extents = [int(n) for n in shape]
        except Exception:
            extents = None  # whatever crinit makes of it, its program is not run
        entry["node"].crinit(shape)
        entry["extents"] = extents

    def creval(self):
        entry = self.pick(initialised=True)
        if entry is not None:
            values = entry["node"].creval()
            assert isinstance(values, list)

    def crgen(self):
        entry = self.pick(initialised=True)
        if entry is None:
            return
        text = entry["node"].crgen()
        steps, reach = 0, 1
        for n in entry["extents"] or []:
            reach *= n
            steps += reach
        if entry["extents"] is not None and steps <= MAX_PROGRAM_STEPS and len(text) < 200000:
            exec(compile(text, "<crgen>", "exec"), {})

    def view(self):
        entry = self.pick()
        if entry is not None and entry["lines"] <= MAX_VIEW_LINES:
            entry["node"].view()

    def drop(self):
        if self.pool:
            del self.pool[self.rng.randrange(len(self.pool))]

    def misuse(self):
        r = self.rng
        node = self.pick()["node"] if self.pool else None
        calls = [
            lambda: ASTnode(),
            lambda: ASTnode.crinit(r.choice(NOT_NODES), [1]),
            lambda: ASTnode.creval(r.choice(NOT_NODES)),
            lambda: r.choice([ASTnode, ASTbin, ASTnum]).crgen(r.choice(NOT_NODES)),
            lambda: ASTnode.view(r.choice(NOT_NODES)),
            lambda: node.crinit(),
            lambda: node.crinit([1], [2]),
            lambda: node.creval(1),
            lambda: node.view(None),
            lambda: copy.copy(node),
            lambda: copy.deepcopy(node),
            lambda: ASTbin(bt.ADD, node),
            lambda: ASTun(),
            lambda: ASTvar(0, 1.0),
            lambda: ASTnum(),
            lambda: ASTbin(op=bt.MUL, left=node, right=node),
            lambda: setattr(node, "partner", r.choice(self.pool)["node"]),  # may close a reference cycle
            lambda: gc.collect(),
            lambda: ravelin.get_build_info(),
        ]
        r.choice(calls)()

    def step(self):
        r = self.rng
        action = r.choices(
            [
                self.make_num,
                self.make_var,
                self.make_bin,
                self.make_un,
                self.make_chain,
                self.crinit,
                self.creval,
                self.crgen,
                self.view,
                self.drop,
                self.misuse,
            ],
            weights=[6, 8, 10, 8, 0.4, 12, 8, 6, 3, 3, 4],
        )[0]
        action()


def run(seed, steps=80):
    fuzz = Fuzz(seed)
    for _ in range(steps):
        try:
            fuzz.step()
        except Exception:  # every Python exception is an acceptable answer
            pass
    # A node from scratch still evaluates right after whatever the seed did.
    check = ASTbin(bt.ADD, ASTvar(0, 1.0, 1.0), ASTnum(2.0))
    check.crinit([3])
    assert check.creval() == [3.0, 4.0, 5.0], "a fresh node no longer evaluates right"


def main(argv):
    # A grid that the node accepts but memory cannot hold is refused by allocation instead of being
    # paged in: the fuzz must not be able to take the machine's memory.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = 4 << 30
    if hard == resource.RLIM_INFINITY or hard > limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    # The listings and the timing reports go to the C library's stdout.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    seeds = [int(a) for a in argv]
    for seed in seeds:
        sys.stderr.write(f"seed {seed}\n")
        sys.stderr.flush()
        run(seed)
    sys.stderr.write(f"done {len(seeds)}\n")


if __name__ == "__main__":
    main(sys.argv[1:])
