"""How expressions and grids show in a notebook: an expression typeset (its LaTeX), a grid as an HTML table
of its axes, a labelled result through xarray's own display."""

import math
import random
import re
from html.parser import HTMLParser

import numpy as np
import pytest

import ravelin_grid as rg
from ravelin_grid import Axis, Param
from ravelin_grid.display import LATEX_MOST_NODES
from rg_random import random_expression

x, y = Axis("x"), Axis("y")
a, alpha, x_max = Param("a"), Param("alpha"), Param("x_max")


@pytest.mark.parametrize(
    ("expr", "typeset"),
    [
        # Powers: the exponent braced, a base that is not an atom parenthesised.
        (x**2, "x^{2}"),
        (x ** (y + 1), "x^{y + 1}"),
        ((x + 1) ** 2, r"\left(x + 1\right)^{2}"),
        ((x / y) ** 2, r"\left(\frac{x}{y}\right)^{2}"),
        ((-x) ** 2, r"\left(-x\right)^{2}"),
        (-(x**2), "-x^{2}"),
        (rg.exp(x) ** 2, r"\left(e^{x}\right)^{2}"),
        (rg.Const(1e300) ** x, r"\left(10^{300}\right)^{x}"),
        # Fractions need no parentheses around their parts; sums and differences keep the text's grouping.
        (1 / (1 + x**2), r"\frac{1}{1 + x^{2}}"),
        (rg.exp(-(x**2) / 2), r"e^{\frac{-x^{2}}{2}}"),
        (x - (y - 1), r"x - \left(y - 1\right)"),
        ((x - y) - 1, "x - y - 1"),
        (x - -y, r"x - \left(-y\right)"),
        (x * -2.0, r"x \cdot \left(-2\right)"),
        ((x + y) * (x - y), r"\left(x + y\right) \cdot \left(x - y\right)"),
        (x % 2.0, r"x \bmod 2"),
        # Functions.
        (rg.sin(x) ** 2 + rg.cos(x), r"\sin\left(x\right)^{2} + \cos\left(x\right)"),
        (rg.log(x) + rg.log10(y), r"\ln\left(x\right) + \log_{10}\left(y\right)"),
        (rg.sqrt(x) * rg.cbrt(y), r"\sqrt{x} \cdot \sqrt[3]{y}"),
        (abs(x) + rg.floor(y), r"\left|x\right| + \left\lfloor y\right\rfloor"),
        (rg.erf(x), r"\operatorname{erf}\left(x\right)"),
        (rg.arctan2(y, x), r"\operatorname{arctan2}\left(y, x\right)"),
        (rg.minimum(x, rg.maximum(y, 0.0)), r"\min\left(x, \max\left(y, 0\right)\right)"),
        # where, comparisons and conditions.
        (rg.where(x > 0, x, -x), r"\begin{cases} x & \text{if } x > 0 \\ -x & \text{otherwise} \end{cases}"),
        ((x <= 1) & ~rg.not_equal(y, 0), r"\left(x \leq 1\right) \land \lnot \left(y \neq 0\right)"),
        ((x >= 1) | rg.equal(x, y), r"\left(x \geq 1\right) \lor \left(x = y\right)"),
        # Parameters and names: Greek letters, subscripts, names of several letters.
        (a * x + x_max, r"a \cdot x + x_{\mathit{max}}"),
        (alpha * rg.Axis("speed"), r"\alpha \cdot \mathit{speed}"),
        (Param("Omega_2") + Axis("t_"), r"\Omega_{2} + \mathit{t\_}"),
        # Constants.
        (rg.Const(math.pi) * x, r"\pi \cdot x"),
        (rg.Const(2.5e-8) * x, r"2.5 \cdot 10^{-8} \cdot x"),
        (rg.Const(-math.inf) + rg.Const(math.nan), r"-\infty + \mathrm{NaN}"),
        (rg.Const(-0.0), "-0"),
        # Complex constants and functions.
        (rg.exp(1j * x) - 2.5j * y, r"e^{i \cdot x} - \left(2.5\,i \cdot y\right)"),
        ((1 - 1j) * x, r"\left(1 + -i\right) \cdot x"),
        (rg.conj(x) + rg.angle(y), r"\overline{x} + \arg\left(y\right)"),
        (rg.real(x) - rg.imag(y), r"\operatorname{Re}\left(x\right) - \operatorname{Im}\left(y\right)"),
    ],
    ids=str,
)
def test_an_expression_is_typeset_as_it_reads(expr, typeset):
    assert expr._repr_latex_() == f"$\\displaystyle {typeset}$"


def _balanced(latex):
    """Whether the braces and the \\left( \\right) pairs of `latex` nest."""
    depth = []
    for token in re.findall(r"\\left[(|]|\\right[)|]|\\left\\l(?:floor|ceil)|\\right\\r(?:floor|ceil)|[{}]", latex):
        if token == "{" or token.startswith(r"\left"):
            depth.append(token)
        elif not depth or (token == "}") != (depth.pop() == "{"):
            return False
    return not depth


@pytest.mark.parametrize("name", rg.FUNCTIONS + rg.expr.BINARY_FUNCTIONS)
def test_every_function_is_typeset_around_its_arguments(name):
    f = getattr(rg, name)(*[x + 1, y][: 2 if name in rg.expr.BINARY_FUNCTIONS else 1])
    latex = f._repr_latex_()
    assert "x + 1" in latex and _balanced(latex), latex


def test_random_expressions_are_typeset_balanced():
    rng = random.Random(5)
    for _ in range(300):
        latex = random_expression(rng, ["x", "y"], 5)._repr_latex_()
        assert _balanced(latex), latex


def test_a_deep_expression_is_typeset_without_recursion_and_a_huge_one_shows_as_its_text():
    # As deep as the limit allows: nested deeper than the interpreter's recursion limit.
    f = x
    for _ in range(LATEX_MOST_NODES - 1):
        f = rg.sin(f)
    assert f._repr_latex_().count(r"\sin") == LATEX_MOST_NODES - 1
    assert (f + 1)._repr_latex_() is None
    assert repr(f + 1).startswith("sin(sin(") and repr(f + 1).endswith(")) + 1.0")  # the text instead


class _Table(HTMLParser):
    """The caption, header and rows of cells of an HTML table."""

    def __init__(self):
        super().__init__()
        self.caption, self.header, self.rows, self._into = "", [], [], None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th", "caption"):
            self._into = tag

    def handle_endtag(self, tag):
        self._into = None

    def handle_data(self, data):
        if self._into == "caption":
            self.caption += data
        elif self._into == "th":
            self.header.append(data)
        elif self._into == "td":
            self.rows[-1].append(data)


def table_of(grid):
    table = _Table()
    table.feed(grid._repr_html_())
    table.close()
    return table


def test_a_grid_shows_as_a_table_of_its_axes():
    grid = rg.Grid(
        x=(0.0, 10.0, 1001),
        f=rg.geomspace(1e3, 1.0, 4),
        t=np.array([0.0, 0.1, 0.5, 2.0]),
        u=np.linspace(1.0, 0.0, 5),
        p=(2.0, 2.0, 1),
    )
    table = table_of(grid)
    assert table.caption == "Grid of shape 1001 × 4 × 4 × 5 × 1: 80,080 points"
    assert table.header == ["axis", "points", "first", "last", "spacing"]
    assert [row for row in table.rows if row] == [
        ["x", "1,001", "0", "10", "even, step 0.01"],
        ["f", "4", "1000", "1", "log, ratio 0.1"],
        ["t", "4", "0", "2", "uneven, steps 0.1 to 1.5"],
        ["u", "5", "1", "0", "even, step -0.25"],
        ["p", "1", "2", "2", "one point"],
    ]
    table = table_of(rg.Grid())
    assert table.caption == "Grid without axes: one point" and not any(table.rows)


def test_a_grid_shows_without_building_its_points():
    grid = rg.Grid(x=(0.0, 1.0, 10**12))
    assert table_of(grid).rows[1] == ["x", "1,000,000,000,000", "0", "1", "even, step 1e-12"]
    assert grid._held_bytes() == 0


def test_a_labelled_result_shows_through_xarray():
    pytest.importorskip("xarray")
    pytest.importorskip("ravelin_grid._native")
    shown = rg.to_xarray("a * sin(x)", rg.Grid(x=(0.0, 1.0, 5)), params={"a": 2.0})._repr_html_()
    assert "a * sin(x)" in shown and "params" in shown
