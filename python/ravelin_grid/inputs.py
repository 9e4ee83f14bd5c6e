"""What evaluate and to_ravelin accept as an expression, turned into an expression object, and the values
of its parameters."""

from __future__ import annotations

from collections.abc import Collection, Mapping

from .complexvalues import with_complex_values
from .expr import ComplexConst, Const, Expr, check_param_name, is_complex_number, is_real_number, to_float
from .fromsympy import from_sympy, is_sympy_object
from .grid import Grid
from .parse import parse


def expression_of(obj: object, grid: Grid | None, params: Collection[str] | None = None) -> Expr:
    """obj as an expression on grid (or on no grid: every other name of a text or a SymPy expression is
    then an axis): an Expr as it is, a real number as a constant; in a text or a SymPy expression, the
    names of params (the keys of a mapping of values) are parameters.

    Each further kind of input is one more case here, tried in turn before the error below.
    """
    if isinstance(obj, Expr):
        return obj
    if isinstance(obj, str):
        return parse(obj, None if grid is None else grid.names, tuple(params) if params else None)
    if is_real_number(obj):
        return Const(to_float(obj))
    if is_complex_number(obj):
        return ComplexConst(obj)  # type: ignore[arg-type]
    if is_sympy_object(obj):
        return from_sympy(obj, grid, tuple(params) if params else None)
    raise TypeError(
        f"cannot use an object of type {type(obj).__name__} as an expression: expected an expression, a real number, "
        "a text or a SymPy expression"
    )


def expression_and_params(obj: object, grid: Grid, params: object) -> tuple[Expr, dict[str, float] | None]:
    """obj as an expression on grid with the parameters params gives values (see params_of), each one whose
    value is complex put in as that constant, and the values of the others."""
    values = params_of(params, grid)
    return with_complex_values(expression_of(obj, grid, values), values)


def params_of(params: object, grid: Grid) -> dict[str, float | complex] | None:
    """The parameters' values as floats, or complex for complex numbers, by name (None for none given):
    params must map names that are not the grid's axes to numbers."""
    if params is None:
        return None
    if not isinstance(params, Mapping):
        raise TypeError(f"params must be a mapping of parameter names to numbers, got {type(params).__name__}")
    values: dict[str, float | complex] = {}
    for name, value in params.items():
        check_param_name(name)
        if name in grid.names:
            raise ValueError(f"{name!r} is both an axis of the grid and a parameter")
        if is_complex_number(value):
            values[name] = complex(value)
            continue
        if not is_real_number(value):
            raise TypeError(f"the parameter {name!r} must be a real or complex number, got {type(value).__name__}")
        values[name] = to_float(value)
    return values


def check_params(expression: Expr, values: Mapping[str, float] | None, arrays: Collection[str] = ()) -> None:
    """ValueError naming the first parameter (in sorted order) of expression that values gives no value
    (nor `arrays` an array)."""
    missing = sorted(expression.params.difference(values or ()).difference(arrays))
    if missing:
        given = ", ".join(sorted(values)) if values else "none"
        raise ValueError(
            f"the expression uses the parameter {missing[0]!r}, which params gives no value for (it gives {given})"
        )
