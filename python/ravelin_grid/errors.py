"""The exceptions of this package: expressions that cannot be read or converted, and memory refused."""

from __future__ import annotations

# Texts longer than this are shown as a window of about this many characters around the column.
_WINDOW = 72
_PRINTABLE_ASCII = frozenset(chr(code) for code in range(0x20, 0x7F))


class ExpressionError(ValueError):
    """An expression that cannot be parsed or converted.

    ``problem`` names the offending piece; ``text`` is the text it was read from and ``column`` the
    1-based column of the offending piece in it (``text[column - 1]`` is its first character;
    ``len(text) + 1`` points past the end), both ``None`` when the expression did not come from text;
    ``hint`` says what to write instead, when there is something to say. The message is the problem
    with its column and the hint, followed by the text and a caret under that column.
    """

    problem: str
    text: str | None
    column: int | None
    hint: str | None

    def __init__(
        self, problem: str, text: str | None = None, column: int | None = None, hint: str | None = None
    ) -> None:
        self.problem = problem
        self.text = text
        self.column = column
        self.hint = hint
        super().__init__(_message(problem, text, column, hint))

    def __reduce__(self) -> tuple[type[ExpressionError], tuple[str, str | None, int | None, str | None]]:
        # The default would rebuild from the formatted message alone and lose the attributes.
        return (type(self), (self.problem, self.text, self.column, self.hint))


class UnknownName(ExpressionError):
    """A name in an expression that is neither an axis of the grid nor a parameter; ``name`` is that name,
    for a caller that tells how to give a parameter its own way (the command line's -p)."""

    name: str

    def __init__(
        self, name: str, problem: str, text: str | None = None, column: int | None = None, hint: str | None = None
    ) -> None:
        self.name = name
        super().__init__(problem, text, column, hint)

    def __reduce__(self) -> tuple[type[UnknownName], tuple[str, str, str | None, int | None, str | None]]:  # type: ignore[override]
        return (type(self), (self.name, self.problem, self.text, self.column, self.hint))


def parameter_hint(name: str) -> str:
    """How a name that is not an axis becomes a parameter, in a call's terms."""
    return f"if it is a parameter, give its value in params={{{name!r}: ...}}"


def _message(problem: str, text: str | None, column: int | None, hint: str | None) -> str:
    head = problem if column is None else f"{problem} at column {column}"
    if hint:
        head = f"{head}; {hint}"
    if text is None or column is None:
        return head
    shown, caret = _window(text, column)
    return f"{head}\n    {shown}\n    {' ' * caret}^"


def _window(text: str, column: int) -> tuple[str, int]:
    """The part of ``text`` to show and the offset of the caret in it."""
    index = min(max(column - 1, 0), len(text))
    start = 0
    end = len(text)
    if end > _WINDOW:
        start = max(0, index - _WINDOW // 2)
        end = min(len(text), start + _WINDOW)
        start = max(0, end - _WINDOW)
    # Control characters, tabs and wide or zero-width characters would move the caret off its column,
    # so every character outside printable ASCII is shown as '?'; the problem names the real one.
    shown = "".join(ch if ch in _PRINTABLE_ASCII else " " if ch in "\t\n\r" else "?" for ch in text[start:end])
    caret = index - start
    if start > 0:
        shown = "..." + shown
        caret += 3
    if end < len(text):
        shown += "..."
    return shown, caret


class OutOfMemory(MemoryError):
    """Memory that a call needs and cannot have, in a message that says what to do instead: callers pass it
    on as it is, where a bare MemoryError gets its cause and remedy added."""
