"""Type information: the stub of the extension module matches it, type checkers find it once installed,
and the package and the examples pass the strictest checks."""

from __future__ import annotations

import os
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
    cache = request.config.cache
    return Path(cache.mkdir("mypy")) if cache is not None else tmp_path / "mypy-cache"


def _run(args: list[str], cwd: Path, mypypath: list[Path] | None) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if mypypath:
        env["MYPYPATH"] = os.pathsep.join(str(path) for path in mypypath)
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=900)


def test_stub_matches_the_extension_module(tmp_path: Path) -> None:
    _require_mypy()
    result = _run(["mypy.stubtest", "ravelin"], tmp_path, [STUB_DIR])
    assert result.returncode == 0, result.stdout + result.stderr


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
