"""Both extension modules in one process: each keeps its copy of the core to itself."""

import os
import shutil
import subprocess
import sys

import pytest

import ravelin
import ravelin_grid as rg
import ravelin_grid._native as native

MODULE_DIRS = [os.path.dirname(ravelin.__file__), os.path.dirname(os.path.dirname(rg.__file__))]

# Loaded RTLD_GLOBAL, the first module's exported symbols would take the place of the second one's.
# The grid fills sin(x) on 100 points; the tree is sin(x0) - 1/x1 - x0 * x1 on a 4 x 3 grid.
USE_GRID = """
import numpy as np
x = np.linspace(0.0, 1.0, 100)
values = rg.evaluate("sin(x)", x=(0, 1, 100))
assert values.shape == (100,), values.shape
assert np.max(np.abs(values - np.sin(x))) <= 4e-16, values
"""
USE_TREE = """
import math
x0 = ravelin.ASTvar(0, 0.0, 0.25)
x1 = ravelin.ASTvar(1, 1.0, 1.0)
quotient = ravelin.ASTbin(ravelin.bt.DIV, ravelin.ASTnum(1.0), x1)
product = ravelin.ASTbin(ravelin.bt.MUL, ravelin.ASTvar(0, 0.0, 0.25), ravelin.ASTvar(1, 1.0, 1.0))
tree = ravelin.ASTbin(ravelin.bt.SUB, ravelin.ASTbin(ravelin.bt.SUB, ravelin.ASTun(ravelin.ut.SIN, x0), quotient),
                      product)
tree.crinit([4, 3])
got = tree.creval()
want = [math.sin(0.25 * i) - 1.0 / (1 + j) - 0.25 * i * (1 + j) for i in range(4) for j in range(3)]
assert len(got) == len(want), got
assert all(abs(g - w) <= 1e-15 * max(1.0, abs(w)) for g, w in zip(got, want)), (got, want)
"""
PREAMBLE = "import os, sys\nsys.setdlopenflags(os.RTLD_GLOBAL | os.RTLD_NOW)\n"
ORDERS = {
    "grid-first": PREAMBLE + "import ravelin_grid as rg\nimport ravelin\n" + USE_GRID + USE_TREE,
    "ravelin-first": PREAMBLE + "import ravelin\nimport ravelin_grid as rg\n" + USE_TREE + USE_GRID,
    # The grid's native part loaded before the package, then both used in turn twice.
    "native-first": PREAMBLE
    + "import ravelin_grid._native\nimport ravelin\nimport ravelin_grid as rg\n"
    + USE_TREE
    + USE_GRID
    + USE_TREE
    + USE_GRID,
}


def child_environment():
    path = os.pathsep.join(p for p in (*MODULE_DIRS, os.environ.get("PYTHONPATH")) if p)
    return dict(os.environ, PYTHONPATH=path)


@pytest.mark.parametrize("code", ORDERS.values(), ids=ORDERS.keys())
def test_both_modules_loaded_global_give_their_values(code):
    out = subprocess.run(
        [sys.executable, "-c", code + "print('done')\n"],
        capture_output=True,
        text=True,
        env=child_environment(),
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "done"
    assert "Sanitizer" not in out.stderr, out.stderr


@pytest.mark.parametrize("module", [ravelin, native], ids=["ravelin", "ravelin_grid._native"])
def test_module_exports_only_its_init_function(module):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    out = subprocess.run(
        [nm, "-D", "--defined-only", module.__file__], capture_output=True, text=True, timeout=60, check=True
    )
    exported = sorted(line.split()[-1] for line in out.stdout.splitlines() if line.strip())
    assert exported == [f"PyInit_{module.__name__.rpartition('.')[2]}"]


# Evaluation, reductions and the command line need the grid's own module only; the node tree's module is
# loaded by to_ravelin, which converts to it.
GRID_ALONE = """
import sys
import ravelin_grid as rg
from ravelin_grid.cli import main
rg.evaluate("a * sin(x)", x=(0, 1, 10), params={"a": 2.0})
rg.sum("x > 0.5", x=(0, 1, 10))
rg.argmax(rg.Axis("x") * rg.Axis("y"), x=(0, 1, 3), y=(0, 1, 4), axis="y")
assert main(["cos(x) + y", "x=0:1:5", "y=0:1:3", "-q"]) == 0
assert main(["x * y", "x=0:1:5", "y=0:1:3", "--reduce", "max", "-q"]) == 0
assert "ravelin" not in sys.modules, sorted(name for name in sys.modules if name.startswith("ravelin"))
assert "to_ravelin" in dir(rg) and not hasattr(rg, "no_such_name")
from ravelin_grid import to_ravelin
assert to_ravelin is rg.to_ravelin and "ravelin" in sys.modules
assert to_ravelin("x", rg.Grid(x=(0, 1, 3))).creval() == [0.0, 0.5, 1.0]
"""


def test_the_grid_package_loads_the_node_tree_only_to_convert_to_it():
    out = subprocess.run(
        [sys.executable, "-c", GRID_ALONE + "print('done')\n"],
        capture_output=True,
        text=True,
        env=child_environment(),
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "done"
