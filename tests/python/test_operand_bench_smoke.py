"""The benchmark of array operands on tiny grids: every method computes what rg does, and a run prints its
tables. Nothing here looks at a time."""

import importlib.util
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")

BENCH_PATH = Path(__file__).resolve().parents[2] / "bench" / "operand_bench.py"


def load_bench():
    sys.path.insert(0, str(BENCH_PATH.parent))
    spec = importlib.util.spec_from_file_location("ravelin_operand_bench", BENCH_PATH)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


bench = load_bench()


def test_every_method_computes_the_formula_on_the_operands():
    rg = pytest.importorskip("ravelin_grid")
    methods, difference = bench.array_methods(rg, (20, 1100))
    assert difference() < 1e-15
    a, b, x = bench.operands((20, 1100))
    for method in methods.values():
        method()  # each writes the shared out array: the copy a + b, the others the formula
    assert set(methods) >= {"copy(all)", "rg(1)", "rg(all)"}
    grid = rg.Grid(x=(0.0, 2.0, 20), y=(0.0, 1.0, 1100))
    np.testing.assert_allclose(rg.evaluate(bench.FORMULA, grid, arrays={"a": a, "b": b}), a * np.exp(-b * x * x))


def test_a_quick_run_prints_both_tables(capsys, monkeypatch):
    pytest.importorskip("ravelin_grid")
    monkeypatch.setattr(bench, "ARRAY_SHAPE", {True: (16, 1030), False: (16, 1030)})
    monkeypatch.setattr(bench.grid_bench, "QUICK_NUM", {1: 3000, 2: 60, 3: 10})
    assert bench.main(["--quick", "--repeat", "1"]) == 0
    out = capsys.readouterr().out
    assert "rg(all) / copy(all)" in out and "logarithmic against even axes" in out
    tables = out.split("points read against points computed")
    assert len(tables) == 2
    for case in bench.POINT_CASES:
        label = next(c.label for c in bench.grid_bench.CASES if c.key == case)
        assert any(line.strip().startswith(label) for line in tables[1].splitlines())
    for case in bench.LOG_CASES:
        assert any(
            line.strip().startswith(c.label)
            for c in bench.grid_bench.CASES
            if c.key == case
            for line in out.splitlines()
        )
