"""Reading expressions from text.

The text is tokenized and parsed here by operator precedence with explicit stacks, never handed to
Python: nothing in it is executed, and neither long texts nor deep nesting can exhaust the interpreter's
stack. Precedence and associativity follow Python's for the same operators, with ``^`` as a second
spelling of ``**``; comparisons do not chain.
"""

from __future__ import annotations

import functools
import keyword
import math
import re
import unicodedata
from collections.abc import Callable, Iterable
from typing import Final, NamedTuple, NoReturn

from . import expr as _expr
from .errors import ExpressionError, UnknownName, parameter_hint
from .expr import (
    ALIASES,
    BINARY_FUNCTIONS,
    COMPARISONS,
    COMPLEX_FUNCTIONS,
    FUNCTIONS,
    TERNARY_FUNCTIONS,
    Axis,
    Binary,
    ComplexConst,
    Const,
    Expr,
    Param,
    Unary,
    check_axis_names,
    check_param_name,
    is_condition,
)

MAX_LENGTH: Final = 100_000
"""Longest text accepted, in characters."""
MAX_NESTING: Final = 200
"""Deepest nesting of parentheses (function calls included) accepted."""
_CACHED_LENGTH: Final = 1000

CONSTANTS: Final[dict[str, float]] = {"pi": math.pi, "e": math.e, "inf": math.inf, "nan": math.nan}


def _calls() -> dict[str, tuple[Callable[..., Expr], int]]:
    calls: dict[str, tuple[Callable[..., Expr], int]] = {}
    for names, arity in ((FUNCTIONS + COMPLEX_FUNCTIONS, 1), (BINARY_FUNCTIONS, 2), (TERNARY_FUNCTIONS, 3)):
        for name in names:
            calls[name] = (getattr(_expr, name), arity)
    for alias, name in ALIASES.items():
        calls[alias] = calls[name]
    calls["complex"] = (_complex_constant, 2)
    return calls


def _complex_constant(real: Expr, imag: Expr) -> Expr:
    """complex(a, b) of two real constants: the complex constant a + bj, as one prints when a part is
    infinite or NaN (inf + nan * 1j would be NaN in both parts)."""
    if not isinstance(real, Const) or not isinstance(imag, Const):
        raise TypeError("complex() takes two real numbers, as in complex(inf, nan); write a + 1j * b otherwise")
    return ComplexConst(complex(real.value, imag.value))


# Every function by each of its names, with its number of arguments.
_CALLS: Final = _calls()
_ARGUMENTS: Final = {1: "one argument", 2: "two arguments", 3: "three arguments"}
_ORDINALS: Final = {2: "second", 3: "third", 4: "fourth"}
# Names of functions the grammar has under another name.
_SPELLED: Final = {
    "min": "minimum(a, b)",
    "max": "maximum(a, b)",
    "mod": "a % b or fmod(a, b)",
    "pow": "a ** b",
    "fabs": "abs(a)",
    "absolute": "abs(a)",
    "ln": "log(a)",
    "arctg": "arctan(a)",
    "ceiling": "ceil(a)",
    "select": "where(condition, a, b)",
    "ifelse": "where(condition, a, b)",
    "if_": "where(condition, a, b)",
}


def _binary(op: str) -> Callable[[Expr, Expr], Expr]:
    return lambda left, right: Binary(op, left, right)


_BINARY: Final[dict[str, Callable[[Expr, Expr], Expr]]] = {
    op: _binary(op) for op in ("+", "-", "*", "/", "**", "%", "&", "|") + COMPARISONS
}
# Binding strength as in Python: comparisons bind loosest, then |, &, + -, * / %; a prefix sign or ~ binds
# tighter than those but looser than ** on its right, so -x**2 is -(x**2), while the exponent of ** may
# carry its own sign (2**-x).
_PRECEDENCE: Final = {"|": 2, "&": 3, "+": 4, "-": 4, "*": 5, "/": 5, "%": 5, "**": 7}
_PRECEDENCE.update((op, 1) for op in COMPARISONS)
_PREFIX_PRECEDENCE: Final = 6
_CHAIN_HINT: Final = "comparisons do not chain, and & | bind tighter than comparisons: write (a < x) & (x < b)"

# One token after optional white space. Digits may be grouped by single underscores, as in Python's
# literals; '//', '<<' and '>>' are matched only to be refused by name.
_DIGITS = r"[0-9](?:_?[0-9])*"
_TOKEN: Final = re.compile(
    r"[ \t\n\r]*(?:"
    rf"(?P<number>(?:{_DIGITS}(?:\.(?:{_DIGITS})?)?|\.{_DIGITS})(?:[eE][+-]?{_DIGITS})?)"
    r"|(?P<name>[A-Za-z_][A-Za-z0-9_]*)"
    r"|(?P<refused>//|<<|>>)"
    r"|(?P<operator>\*\*|<=|>=|==|!=|[-+*/%^(),<>&|~])"
    r")"
)
# What may not follow a number directly: '2x', '1e', '1.5.2', '1_'.
_NUMBER_TAIL: Final = re.compile(r"[A-Za-z0-9_.]+")
_OPERATORS: Final = "the operators are + - * / % ** ^, comparisons < <= > >= == != and & | ~ on conditions"
_REFUSED: Final = {
    "//": ("floor division '//'", "write floor(a / b)"),
    "<<": ("shift '<<'", _OPERATORS),
    ">>": ("shift '>>'", _OPERATORS),
}

_NOT_EXPRESSIONS: Final = {
    "=": "assignments and keyword arguments are not part of expressions; == compares",
    ".": "attribute access is not part of expressions",
    "[": "subscripts and lists are not part of expressions",
    "]": "subscripts and lists are not part of expressions",
    "{": "sets and dictionaries are not part of expressions",
    "}": "sets and dictionaries are not part of expressions",
    ";": "the text must be a single expression",
    ":": "the text must be a single expression, without lambdas, slices or annotations",
    "'": "strings are not part of expressions",
    '"': "strings are not part of expressions",
    "#": "comments are not part of expressions",
    "\\": "the text must be a single expression",
    "!": "write != for a comparison and ~ to negate a condition",
    "@": _OPERATORS,
}
# Python's words for what the grammar writes with operators or where.
_KEYWORD_HINTS: Final = {
    "and": "write & between conditions: (x > 0) & (y > 0)",
    "or": "write | between conditions: (x > 0) | (y > 0)",
    "not": "write ~ before a condition: ~(x > 0)",
    "if": "write where(condition, a, b)",
    "else": "write where(condition, a, b)",
}


class _Token(NamedTuple):
    kind: str  # "number", "name", "operator" or "end"
    text: str
    column: int  # 1-based
    value: float | complex = 0.0  # a number's; complex for an imaginary literal (2j)


class _Pending(NamedTuple):
    """An operator or an open parenthesis waiting on the stack for its operands."""

    kind: str  # "binary", "prefix", "paren" or "call"
    text: str  # the operator or function name as written
    column: int
    precedence: int = 0
    arguments: int = 0  # of a call: the arguments before the one being read


def parse(text: str, axes: Iterable[str] | None = None, params: Iterable[str] | None = None) -> Expr:
    """The expression written in ``text``.

    The names of ``params`` are parameters (rg.Param). With ``axes`` given, the other names in the text
    must be among them; without, every other name that is not a constant (``pi``, ``e``, ``inf``,
    ``nan``) or a function is an axis. Raises ExpressionError for anything that is not such an
    expression.
    """
    if not isinstance(text, str):
        raise TypeError(f"an expression text must be a str, not {type(text).__name__}")
    allowed = None if axes is None else _axis_names(axes)
    parameters = None if params is None else _param_names(params)
    if allowed and parameters:
        both = sorted(set(allowed) & set(parameters))
        if both:
            raise ValueError(f"{both[0]!r} is both an axis and a parameter")
    if len(text) > MAX_LENGTH:
        raise ExpressionError(
            f"text of {len(text):,} characters is longer than the limit of {MAX_LENGTH:,}",
            text,
            MAX_LENGTH + 1,
        )
    names = (allowed or ()) + (parameters or ())
    if len(text) <= _CACHED_LENGTH and type(text) is str and all(type(name) is str for name in names):
        return _parse_cached(text, allowed, parameters)
    return _parse(text, allowed, parameters)


def _parse(text: str, axes: tuple[str, ...] | None, params: tuple[str, ...] | None = None) -> Expr:
    return _Parser(text, _tokens(text), axes, params).run()


# Expressions are immutable, so a text evaluated again and again (on many small grids, say) is read
# once. Only plain str keys, whose hash and equality cannot be overridden, are cached.
_parse_cached: Final = functools.lru_cache(maxsize=256)(_parse)


def _axis_names(axes: Iterable[str]) -> tuple[str, ...]:
    if isinstance(axes, str):
        raise TypeError("axes must be an iterable of axis names, not a single str")
    return check_axis_names(axes)


def _param_names(params: Iterable[str]) -> tuple[str, ...]:
    if isinstance(params, str):
        raise TypeError("params must be an iterable of parameter names, not a single str")
    return tuple(sorted({check_param_name(name) for name in params}))


def _quoted(piece: str) -> str:
    """The piece quoted for a message, shortened when long (the caret shows where it is)."""
    return repr(piece) if len(piece) <= 40 else repr(piece[:30]) + f"... ({len(piece):,} characters)"


# What a character that Unicode gives no name is, by its category.
_UNNAMED = {
    "Cc": "control character",
    "Cs": "lone surrogate, which is not a character: the text was decoded wrongly, from bytes that are not "
    "UTF-8 or from half of a UTF-16 pair",
    "Co": "private-use character",
    "Cn": "unassigned code point",
}


def _describe(ch: str) -> str:
    if " " < ch < "\x7f":
        return repr(ch)
    name = unicodedata.name(ch, "") or _UNNAMED.get(unicodedata.category(ch), "character without a name")
    return f"{ch!r} (U+{ord(ch):04X} {name})"


def _tokens(text: str) -> list[_Token]:
    tokens: list[_Token] = []
    pos = 0
    end = len(text)
    while True:
        match = _TOKEN.match(text, pos)
        kind = None if match is None else match.lastgroup
        if match is None or kind is None:
            while pos < end and text[pos] in " \t\n\r":
                pos += 1
            if pos == end:
                break
            ch = text[pos]
            reason = _NOT_EXPRESSIONS.get(ch)
            if reason is None and not ch.isascii():
                reason = "names, numbers and operators are written in ASCII"
            raise ExpressionError(f"unexpected character {_describe(ch)}", text, pos + 1, reason)
        start = match.start(kind)
        written = match.group(kind)
        pos = match.end()
        if kind == "number":
            value: float | complex = float(written)
            if pos < end and text[pos] in "jJ" and _NUMBER_TAIL.match(text, pos + 1) is None:
                # An imaginary literal, as Python writes one: 2j, 1.5e3j.
                value = complex(0.0, value)
                written = text[start : pos + 1]
                pos += 1
            elif pos < end and _NUMBER_TAIL.match(text, pos) is not None:
                _bad_number(text, start, pos)
            tokens.append(_Token(kind, written, start + 1, value))
        elif kind == "refused":
            problem, hint = _REFUSED[written]
            raise ExpressionError(problem, text, start + 1, hint)
        else:
            tokens.append(_Token(kind, written, start + 1))
    tokens.append(_Token("end", "", end + 1))
    return tokens


def _bad_number(text: str, start: int, number_end: int) -> NoReturn:
    tail = _NUMBER_TAIL.match(text, number_end)
    assert tail is not None
    written = text[start : tail.end()]
    if tail.group()[0] in "eE" or not tail.group()[0].isalpha():
        raise ExpressionError(f"malformed number {_quoted(written)}", text, start + 1)
    raise ExpressionError(
        f"a number followed directly by a name in {_quoted(written)}",
        text,
        start + 1,
        "write * for a product, as in 2*x",
    )


class _Parser:
    def __init__(
        self, text: str, tokens: list[_Token], axes: tuple[str, ...] | None, params: tuple[str, ...] | None
    ) -> None:
        self.text = text
        self.tokens = tokens
        self.axes = axes
        self.params = params or ()
        self.operands: list[Expr] = []
        self.pending: list[_Pending] = []
        self.nesting = 0

    def fail(self, problem: str, column: int, hint: str | None = None) -> ExpressionError:
        return ExpressionError(problem, self.text, column, hint)

    def run(self) -> Expr:
        expect_operand = True
        index = 0
        while True:
            token = self.tokens[index]
            index += 1
            if expect_operand:
                if token.kind == "name" and self.tokens[index].text == "(":
                    self.open("call", token)
                    index += 1
                else:
                    expect_operand = self.take_operand(token)
            elif token.kind == "end":
                break
            else:
                expect_operand = self.take_operator(token)
        self.reduce(0)
        if self.pending:
            opened = self.pending[-1]
            written = f"{opened.text}(" if opened.kind == "call" else "("
            raise self.fail(f"unclosed {written!r}", opened.column)
        return self.operands[0]

    def take_operand(self, token: _Token) -> bool:
        """Take ``token`` where an operand is due; whether an operand is still due after it."""
        if token.kind == "number":
            self.operands.append(ComplexConst(token.value) if isinstance(token.value, complex) else Const(token.value))
            return False
        if token.kind == "name":
            self.operands.append(self.name(token))
            return False
        if token.text in ("+", "-", "~"):
            self.pending.append(_Pending("prefix", token.text, token.column, _PREFIX_PRECEDENCE))
            return True
        if token.text == "(":
            self.open("paren", token)
            return True
        if token.kind == "end":
            if len(self.tokens) == 1:
                raise self.fail("empty expression", token.column)
            raise self.fail("end of text", token.column, f"an operand must follow {self.tokens[-2].text!r}")
        if token.text == ")" and self.pending and self.pending[-1].kind in ("call", "paren"):
            opened = self.pending[-1]
            if opened.kind == "call" and opened.arguments > 0:
                raise self.fail(
                    f"missing argument to {opened.text}() after ','",
                    token.column,
                    f"{opened.text}() takes exactly {_ARGUMENTS[_CALLS[opened.text][1]]}",
                )
            if opened.kind == "call":
                raise self.fail(
                    f"{opened.text}() without an argument",
                    opened.column,
                    f"{opened.text}() takes exactly {_ARGUMENTS[_CALLS[opened.text][1]]}",
                )
            raise self.fail("empty parentheses", opened.column)
        raise self.fail(f"expected an operand, found {token.text!r}", token.column)

    def take_operator(self, token: _Token) -> bool:
        """Take ``token`` where an operator is due; whether an operand is due after it."""
        op = "**" if token.text == "^" else token.text
        precedence = _PRECEDENCE.get(op)
        if precedence is not None:
            if op in COMPARISONS:
                self.refuse_chain(token)
            # ** groups from the right, the others from the left.
            self.reduce(precedence + 1 if op == "**" else precedence)
            self.pending.append(_Pending("binary", op, token.column, precedence))
            return True
        if op == ")":
            self.reduce(0)
            if not self.pending:
                raise self.fail("unmatched ')'", token.column)
            opened = self.pending.pop()
            self.nesting -= 1
            if opened.kind == "call":
                function, arity = _CALLS[opened.text]
                given = opened.arguments + 1
                if given < arity:
                    raise self.fail(
                        f"{opened.text}() with {_ARGUMENTS[given].split()[0]} argument{'s' if given > 1 else ''}",
                        token.column,
                        f"{opened.text}() takes exactly {_ARGUMENTS[arity]}",
                    )
                arguments = self.operands[len(self.operands) - arity :]
                del self.operands[len(self.operands) - arity :]
                self.operands.append(function(*arguments))
            return False
        if op == ",":
            self.reduce(0)
            if self.pending and self.pending[-1].kind == "call":
                call = self.pending[-1]
                arity = _CALLS[call.text][1]
                if call.arguments + 1 >= arity:
                    raise self.fail(
                        f"{_ORDINALS[arity + 1]} argument to {call.text}()",
                        token.column,
                        f"{call.text}() takes exactly {_ARGUMENTS[arity]}",
                    )
                self.pending[-1] = call._replace(arguments=call.arguments + 1)
                return True
            raise self.fail("',' outside of a function call", token.column, "the text must be a single expression")
        if token.text in _KEYWORD_HINTS:
            raise self.fail(f"Python keyword {token.text!r}", token.column, _KEYWORD_HINTS[token.text])
        hint = None
        if token.kind in ("name", "number") or op == "(":
            hint = "write * between factors of a product"
        raise self.fail(f"expected an operator, found {_quoted(token.text)}", token.column, hint)

    def refuse_chain(self, token: _Token) -> None:
        """Refuse a comparison whose left operand ends in another one not yet closed off by parentheses."""
        for pending in reversed(self.pending):
            if pending.kind not in ("binary", "prefix"):
                return
            if pending.text in COMPARISONS:
                raise self.fail(f"chained comparison {token.text!r}", token.column, _CHAIN_HINT)

    def open(self, kind: str, token: _Token) -> None:
        if self.nesting == MAX_NESTING:
            raise self.fail(f"parentheses nested more than {MAX_NESTING} deep", token.column)
        self.nesting += 1
        if kind == "call" and token.text not in _CALLS:
            raise self.fail(*self.not_a_function(token))
        self.pending.append(_Pending(kind, token.text, token.column))

    def not_a_function(self, token: _Token) -> tuple[str, int, str]:
        known = f"the functions are {', '.join(FUNCTIONS + BINARY_FUNCTIONS + TERNARY_FUNCTIONS)}"
        if token.text in CONSTANTS:
            return f"constant {token.text!r} called like a function", token.column, known
        if self.axes is not None and token.text in self.axes:
            return f"axis {_quoted(token.text)} called like a function", token.column, "write * for a product"
        if token.text in self.params:
            return f"parameter {_quoted(token.text)} called like a function", token.column, "write * for a product"
        if token.text in _SPELLED:
            return f"unknown function {_quoted(token.text)}", token.column, f"write {_SPELLED[token.text]}"
        return f"unknown function {_quoted(token.text)}", token.column, known

    def reduce(self, precedence: int) -> None:
        """Apply the pending operators that bind at least as tightly as ``precedence``."""
        while (
            self.pending and self.pending[-1].kind in ("binary", "prefix") and self.pending[-1].precedence >= precedence
        ):
            pending = self.pending.pop()
            if pending.kind == "prefix":
                operand = self.operands.pop()
                if pending.text == "~":
                    self.check_condition(operand, pending)
                    self.operands.append(Unary("~", operand))
                else:
                    # A minus on a constant folds into the constant, so "-2" is Const(-2.0).
                    self.operands.append(-operand if pending.text == "-" else operand)
            else:
                right = self.operands.pop()
                left = self.operands.pop()
                if pending.text in ("&", "|"):
                    self.check_condition(left, pending)
                    self.check_condition(right, pending)
                self.operands.append(_BINARY[pending.text](left, right))

    def check_condition(self, operand: Expr, pending: _Pending) -> None:
        if is_condition(operand):
            return
        op = pending.text
        if op == "~":
            raise self.fail(
                "'~' applied to a number",
                pending.column,
                "~ negates a condition (a comparison, &, |, ~), as in ~(x > 0)",
            )
        raise self.fail(
            f"{op!r} between numbers",
            pending.column,
            f"{op} combines conditions (comparisons, &, |, ~) and binds tighter than comparisons: "
            f"write (x > 0) {op} (y < 1)",
        )

    def name(self, token: _Token) -> Expr:
        name = token.text
        if name in CONSTANTS:
            return Const(CONSTANTS[name])
        if name in _CALLS:
            raise self.fail(f"function {name!r} without parentheses", token.column, f"write {name}(...)")
        if keyword.iskeyword(name):
            raise self.fail(
                f"Python keyword {name!r}", token.column, _KEYWORD_HINTS.get(name, "only expressions are accepted")
            )
        if name in self.params:
            return Param(name)
        if self.axes is not None and name not in self.axes:
            axes = ", ".join(self.axes or ())
            hint = f"the axes are {axes}" if axes else "there are no axes"
            if self.params:
                hint += f", the parameters {', '.join(self.params)}"
            hint += f"; {parameter_hint(name)}"
            raise UnknownName(name, f"unknown name {_quoted(name)}", self.text, token.column, hint)
        return Axis(name)
