"""Type information: the stub of the extension module matches it, type checkers find it once installed,
and the package and the examples pass the strictest checks."""

from __future__ import annotations

import ast
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
STUB_DIR = REPO / "src" / "module"
PACKAGE_DIR = REPO / "python"


def _require_mypy() -> None:
    pytest.importorskip("mypy", reason="mypy is not installed (pip install mypy); the type checks need it")
    pytest.importorskip("ravelin", reason="the extension module ravelin is not built")


def _cache_dir(request: pytest.FixtureRequest, tmp_path: Path) -> Path:
    # mypy's cache makes the second run seconds instead of a minute; pytest's cache directory keeps it.
    cache = getattr(request.config, "cache", None)  # absent under -p no:cacheprovider
    return Path(cache.mkdir("mypy")) if cache is not None else tmp_path / "mypy-cache"


def _run(args: list[str], cwd: Path, mypypath: list[Path] | None) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if mypypath:
        env["MYPYPATH"] = os.pathsep.join(str(path) for path in mypypath)
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=900)


def test_stub_matches_the_extension_module(tmp_path: Path) -> None:
    _require_mypy()
    result = _run(["mypy.stubtest", "ravelin"], tmp_path, [STUB_DIR])
    assert result.returncode == 0, result.stdout + result.stderr


def _runtime_signature(member: object) -> tuple[list[tuple[str, bool]], str] | None:
    """Parameters (name, positional-only) after self and the return type, from the signature the binding
    library writes as the first line of a docstring; None when there is none."""
    doc = (member.fget if isinstance(member, property) else member).__doc__ or ""
    match = re.fullmatch(r"\w+\((.*)\) -> (.+)", doc.splitlines()[0] if doc else "")
    if match is None:
        return None
    # Split at the commas outside brackets: types such as Sequence[...] may hold commas.
    pieces: list[str] = []
    depth = 0
    current = ""
    for ch in match.group(1) + ",":
        if ch == "," and depth == 0:
            pieces.append(current.strip())
            current = ""
            continue
        depth += 1 if ch in "[(" else -1 if ch in "])" else 0
        current += ch
    names = [piece.split(":")[0] for piece in pieces if piece]
    slash = names.index("/") if "/" in names else 0
    params = [(name, index < slash) for index, name in enumerate(names) if name not in ("self", "/")]
    return params, match.group(2)


def _stub_functions() -> dict[str, ast.FunctionDef]:
    tree = ast.parse((STUB_DIR / "ravelin.pyi").read_text())
    functions: dict[str, ast.FunctionDef] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    functions[f"{node.name}.{item.name}"] = item
    return functions


def test_stub_parameters_match_the_bound_signatures() -> None:
    # stubtest cannot see the parameters of bound functions; their docstrings carry them.
    ravelin = pytest.importorskip("ravelin", reason="the extension module ravelin is not built")
    checked = set()
    for qualname, function in _stub_functions().items():
        owner: object = ravelin
        for part in qualname.split(".")[:-1]:
            owner = getattr(owner, part)
        member = inspect.getattr_static(owner, function.name, None)
        runtime = None if member is None else _runtime_signature(member)
        if runtime is None:
            continue
        params, returns = runtime
        stub_returns = ast.unparse(function.returns) if function.returns else ""
        # The binding writes a bare "dict" for dict[str, str | bool], and "object" where the stub keeps
        # the return type of the method it overrides.
        if returns != "object":
            stub_compared = stub_returns if "[" in returns else stub_returns.split("[")[0]
            assert stub_compared == returns, f"{qualname} returns {returns}, the stub says {stub_returns}"
        if not function.decorator_list:
            arguments = function.args
            stub_params = [(arg.arg, True) for arg in arguments.posonlyargs] + [
                (arg.arg, False) for arg in arguments.args
            ]
            assert [p for p in stub_params if p[0] != "self"] == params, f"{qualname}: {params}"
        checked.add(qualname)
    assert {"ASTnode.crinit", "ASTvar.__init__", "ASTbin.__init__", "bt.__init__", "get_build_info"} <= checked


def test_installed_stub_is_found_by_type_checkers(tmp_path: Path) -> None:
    _require_mypy()
    program = tmp_path / "uses_ravelin.py"
    # Under --strict the ignore below is itself an error unless the stub refuses a float index, so this
    # passes only with the stub in use.
    program.write_text(
        "import ravelin\n"
        "values: list[float] = ravelin.ASTnum(1.0).creval()\n"
        "ravelin.ASTvar(1.5, 0.0, 1.0)  # type: ignore[arg-type]\n"
    )
    result = _run(["mypy", "--strict", "--no-incremental", str(program)], tmp_path, None)
    assert result.returncode == 0, (
        "mypy does not see the installed stub of ravelin (it looks for site-packages/ravelin-stubs/__init__.pyi "
        "and ignores a ravelin.pyi beside the extension module):\n" + result.stdout + result.stderr
    )


@pytest.mark.parametrize("target", [["-p", "ravelin_grid"], [str(REPO / "examples")]], ids=["package", "examples"])
def test_strict_type_check(target: list[str], request: pytest.FixtureRequest, tmp_path: Path) -> None:
    _require_mypy()
    args = ["mypy", "--strict", "--cache-dir", str(_cache_dir(request, tmp_path)), *target]
    result = _run(args, REPO, [PACKAGE_DIR, STUB_DIR])
    assert result.returncode == 0, result.stdout + result.stderr
