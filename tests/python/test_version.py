"""The built extension refuses to load into an interpreter of another version than it was built for."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import ravelin

LOADER = r"""
import importlib.machinery, importlib.util, json, sys
path = sys.argv[1]
loader = importlib.machinery.ExtensionFileLoader("ravelin", path)
spec = importlib.util.spec_from_file_location("ravelin", path, loader=loader)
try:
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    error = None
except BaseException as e:
    error = [type(e).__name__, str(e)]
print(json.dumps({"error": error, "version": sys.version}))
"""


def pyenv_root():
    if os.environ.get("PYENV_ROOT"):
        return os.environ["PYENV_ROOT"]
    if shutil.which("pyenv"):
        out = subprocess.run(["pyenv", "root"], capture_output=True, text=True)
        if out.returncode == 0 and out.stdout.strip():
            return out.stdout.strip()
    return os.path.expanduser("~/.pyenv")


def interpreter(minor):
    """The newest pyenv-installed interpreter of version `minor` (e.g. "3.11"), or None."""
    versions = os.path.join(pyenv_root(), "versions")
    if not os.path.isdir(versions):
        return None
    found = []
    for name in os.listdir(versions):
        m = re.fullmatch(re.escape(minor) + r"\.(\d+)", name)
        exe = os.path.join(versions, name, "bin", "python" + minor)
        if m and os.access(exe, os.X_OK):
            found.append((int(m.group(1)), exe))
    return max(found)[1] if found else None


BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


@pytest.mark.parametrize("minor", [v for v in ("3.11", "3.12", "3.13") if v != BUILT_FOR])
def test_other_interpreter_version_is_refused(minor):
    exe = interpreter(minor)
    if exe is None:
        pytest.skip(f"pyenv has no Python {minor}")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    out = subprocess.run([exe, "-c", LOADER, ravelin.__file__], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["version"].startswith(minor + ".")
    assert result["error"] == [
        "ImportError",
        f"Python version mismatch: module was compiled for Python {BUILT_FOR}, but the interpreter version is "
        f"incompatible: {result['version']}.",
    ]
