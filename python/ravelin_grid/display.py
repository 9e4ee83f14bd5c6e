"""How expressions and grids show themselves in a notebook: an expression as typeset mathematics (LaTeX,
which Jupyter typesets), a grid as an HTML table of its axes. Their plain forms are their reprs: the text
that parses back, and Grid(...).

An expression is written with explicit stacks, as its text is, so that any depth works; one too large to
read typeset shows as its text instead.
"""

from __future__ import annotations

import html
import math

import numpy as np

from .expr import BINARY_FUNCTIONS, COMPARISONS, Axis, Binary, ComplexConst, Const, Expr, Param, Unary, Where
from .grid import Geomspace, Grid

# An expression of more nodes than this (a shared subexpression counted once per use) shows as its text:
# typeset, it would be a formula of pages that no one reads, and slow to typeset.
LATEX_MOST_NODES = 2000

# Binding strength in the typeset form, loosest first. A fraction and the cases of where delimit
# themselves, but are no base of a power without parentheses.
_COMPARISON, _OR, _AND, _SUM, _PRODUCT, _NEGATION, _POWER, _DELIMITED, _ATOM = range(1, 10)
_LEVEL = {"+": _SUM, "-": _SUM, "*": _PRODUCT, "%": _PRODUCT, "/": _DELIMITED, "**": _POWER, "&": _AND, "|": _OR}
_LEVEL.update((op, _COMPARISON) for op in COMPARISONS)
_OPERATORS = {
    "+": " + ",
    "-": " - ",
    "*": r" \cdot ",
    "%": r" \bmod ",
    "<": " < ",
    "<=": r" \leq ",
    ">": " > ",
    ">=": r" \geq ",
    "==": " = ",
    "!=": r" \neq ",
    "&": r" \land ",
    "|": r" \lor ",
}

# Each function as the text before and after its argument: LaTeX's own operators where it has them,
# else the function's name as an operator.
_FUNCTIONS = {
    **{name: (rf"\{name}\left(", r"\right)") for name in ("sin", "cos", "tan", "sinh", "cosh", "tanh")},
    **{name: (rf"\{name}\left(", r"\right)") for name in ("arcsin", "arccos", "arctan")},
    "exp": ("e^{", "}"),
    "log": (r"\ln\left(", r"\right)"),
    "log2": (r"\log_{2}\left(", r"\right)"),
    "log10": (r"\log_{10}\left(", r"\right)"),
    "sqrt": (r"\sqrt{", "}"),
    "cbrt": (r"\sqrt[3]{", "}"),
    "abs": (r"\left|", r"\right|"),
    "floor": (r"\left\lfloor ", r"\right\rfloor"),
    "ceil": (r"\left\lceil ", r"\right\rceil"),
    "real": (r"\operatorname{Re}\left(", r"\right)"),
    "imag": (r"\operatorname{Im}\left(", r"\right)"),
    "conj": (r"\overline{", "}"),
    "angle": (r"\arg\left(", r"\right)"),
}
_BINARY_FUNCTIONS = {"minimum": r"\min", "maximum": r"\max"}

_GREEK = frozenset(
    "alpha beta gamma delta epsilon varepsilon zeta eta theta vartheta iota kappa mu nu xi rho sigma tau "
    "upsilon phi varphi chi psi omega Gamma Delta Theta Lambda Xi Pi Sigma Upsilon Phi Psi Omega".split()
)


def latex(expr: Expr) -> str | None:
    """The expression as LaTeX for a notebook ($\\displaystyle ...$), or None when it has more than
    LATEX_MOST_NODES nodes."""
    if expr._size > LATEX_MOST_NODES:
        return None
    pieces: list[str] = []
    # The stack holds text to write and expressions still to write, in reverse order of writing.
    stack: list[str | Expr] = [expr]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            pieces.append(item)
        elif isinstance(item, Const):
            pieces.append(_number(item.value))
        elif isinstance(item, ComplexConst):
            pieces.append(_complex_number(item.value))
        elif isinstance(item, (Axis, Param)):
            pieces.append(_name(item.name))
        elif isinstance(item, Unary):
            stack.extend(_unary(item))
        elif isinstance(item, Binary):
            stack.extend(_binary(item))
        elif isinstance(item, Where):
            stack.extend(
                [
                    r" & \text{otherwise} \end{cases}",
                    item.if_false,
                    r" \\ ",
                    item.condition,
                    r" & \text{if } ",
                    item.if_true,
                    r"\begin{cases} ",
                ]
            )
    return "$\\displaystyle " + "".join(pieces) + "$"


def _level(node: Expr) -> int:
    if isinstance(node, Binary):
        return _LEVEL.get(node.op, _ATOM)
    if isinstance(node, Unary):
        if node.op in ("neg", "~"):
            return _NEGATION
        return _POWER if node.op == "exp" else _ATOM
    if isinstance(node, Const):
        text = _number(node.value)
        if text.startswith("-"):
            return _NEGATION
        return _PRODUCT if r"\cdot" in text else _POWER if "^" in text else _ATOM
    if isinstance(node, Where):
        return _DELIMITED
    if isinstance(node, ComplexConst):
        text = _complex_number(node.value)
        return _NEGATION if text.startswith("-") else _ATOM if text.startswith(r"\left(") else _PRODUCT
    return _ATOM


def _wrapped(node: Expr, parenthesised: bool) -> list[str | Expr]:
    """Stack entries that write node, in reverse order of writing."""
    return [r"\right)", node, r"\left("] if parenthesised else [node]


def _unary(node: Unary) -> list[str | Expr]:
    if node.op in ("neg", "~"):
        sign = "-" if node.op == "neg" else r"\lnot "
        return [*_wrapped(node.arg, _level(node.arg) < _NEGATION), sign]
    before, after = _FUNCTIONS.get(node.op, (rf"\operatorname{{{node.op}}}\left(", r"\right)"))
    return [after, node.arg, before]


def _binary(node: Binary) -> list[str | Expr]:
    op, left, right = node.op, node.left, node.right
    if op in BINARY_FUNCTIONS:
        name = _BINARY_FUNCTIONS.get(op, rf"\operatorname{{{op}}}")
        return [r"\right)", right, ", ", left, name + r"\left("]
    if op == "/":
        return ["}", right, "}{", left, r"\frac{"]
    if op == "**":
        # The exponent is braced; a base that is not an atom is parenthesised, as are a power and a
        # fraction, which would read as another grouping.
        return ["}", right, "^{", *_wrapped(left, _level(left) < _ATOM)]
    level = _LEVEL[op]
    if op in COMPARISONS:
        # Comparisons do not chain: a comparison operand of a comparison is parenthesised.
        left_parenthesised = _level(left) <= _COMPARISON
        right_parenthesised = _level(right) <= _COMPARISON
    else:
        # The others group to the left, as the text does; a negation after an arithmetic operator is
        # parenthesised too (a - (-b), a \cdot (-2)).
        left_parenthesised = _level(left) < level
        right_parenthesised = _level(right) <= (max(level, _NEGATION) if level >= _SUM else level)
    return [*_wrapped(right, right_parenthesised), _OPERATORS[op], *_wrapped(left, left_parenthesised)]


def _number(value: float) -> str:
    """A constant as LaTeX: pi and e by their letters, a power of ten as one."""
    if math.isnan(value):
        return r"\mathrm{NaN}"
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    magnitude = abs(value)
    if math.isinf(magnitude):
        return sign + r"\infty"
    if magnitude == math.pi:
        return sign + r"\pi"
    if magnitude == math.e:
        return sign + "e"
    text = repr(magnitude)
    if "e" not in text:
        return sign + text.removesuffix(".0")
    mantissa, exponent = text.split("e")
    power = f"10^{{{int(exponent)}}}"
    return sign + (power if mantissa == "1" else rf"{mantissa} \cdot {power}")


def _complex_number(value: complex) -> str:
    """A complex constant as LaTeX: i, -2 i, or (1 + 2 i) with a real part other than zero."""
    imag = {1.0: "i", -1.0: "-i"}.get(value.imag) or _number(value.imag) + r"\,i"
    if value.real == 0.0:
        return imag
    return rf"\left({_number(value.real)} + {imag}\right)"


def _name(name: str) -> str:
    """An axis's or a parameter's name as LaTeX: a Greek letter's name as the letter, a name of several
    letters in italics, and what follows its first underscore as a subscript (x_max, alpha_1)."""
    base, _, subscript = name.partition("_")
    if not base or not subscript:
        return _word(name)
    return _word(base) + "_{" + _word(subscript) + "}"


def _word(word: str) -> str:
    if word in _GREEK:
        return "\\" + word
    if len(word) == 1:
        return word
    return r"\mathit{" + word.replace("_", r"\_") + "}"


# ---- grids ---------------------------------------------------------------------------------------------


def grid_html(grid: Grid) -> str:
    """The grid as an HTML table of its axes: name, points, first and last point, and spacing (even with
    its step, logarithmic with its ratio, or uneven with the range of its steps)."""
    if not grid.names:
        caption = "Grid without axes: one point"
    else:
        caption = f"Grid of shape {' × '.join(map(str, grid.shape))}: {grid.size:,} points"
    rows = [
        "<tr>" + "".join(f"<td>{html.escape(cell)}</td>" for cell in _axis_cells(grid, name)) + "</tr>"
        for name in grid.names
    ]
    head = "".join(f"<th>{title}</th>" for title in ("axis", "points", "first", "last", "spacing"))
    return (
        f'<table class="ravelin-grid"><caption>{html.escape(caption)}</caption>'
        f"<thead><tr>{head}</tr></thead><tbody>{''.join(rows)}</tbody></table>"
    )


def _axis_cells(grid: Grid, name: str) -> tuple[str, str, str, str, str]:
    spec = grid.spec(name)
    num = grid.shape[grid.index(name)]
    # The last point without building the array of an evenly spaced axis's points.
    if isinstance(spec, tuple):
        last = spec[1]
    else:
        last = float((spec.points() if isinstance(spec, Geomspace) else spec)[-1])
    first = grid.first(name)
    if num == 1:
        spacing = "one point"
    elif isinstance(spec, Geomspace):
        spacing = f"log, ratio {(last / first) ** (1.0 / (num - 1)):.7g}"
    elif grid._evenly_spaced(name):
        spacing = f"even, step {grid.step(name):.7g}"
    else:
        steps = np.diff(grid.coords(name))
        spacing = f"uneven, steps {float(np.min(steps)):.4g} to {float(np.max(steps)):.4g}"
    return name, f"{num:,}", f"{first:.7g}", f"{last:.7g}", spacing
