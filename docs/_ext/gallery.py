"""The gallery: example scripts run when the documentation is built, each shown with the picture it draws.

A page lists its examples by fenced blocks, one a script beside the page:

    ```{gallery} interference.py
    ```

Before the page is parsed each block is replaced by the example: the first line of the script's docstring as
a heading, the rest of it as text (Markdown), the picture, the script's code below its docstring, what it
printed, and a link to download it. The script runs in a fresh interpreter of its own, in an empty directory,
with matplotlib's Agg backend, and must leave exactly one figure open, which becomes the picture. A script
that fails, or that writes anything to standard error (a warning, say), is a warning of the build, which
scripts/docs.sh turns into its failure.
"""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

from sphinx.application import Sphinx
from sphinx.util import logging

logger = logging.getLogger(__name__)

_BLOCK = re.compile(r"^```\{gallery\}[ \t]+(?P<script>\S+\.py)[ \t]*\n```[ \t]*$", re.M)
# A script's run may take this long; the examples take a second or two.
_TIMEOUT_SECONDS = 300
# Scripts run at once: each is mostly the interpreter's start and matplotlib's import.
_PARALLEL_RUNS = 4

# Runs the example as `python script.py` would, then saves the one figure it left open.
_RUNNER = """
import runpy, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
script, picture = sys.argv[1:]
sys.argv = [script]
runpy.run_path(script, run_name="__main__")
figures = plt.get_fignums()
if len(figures) != 1:
    sys.exit(f"{script} left {len(figures)} figures open; an example draws one")
plt.figure(figures[0]).savefig(picture, dpi=96)
"""


class ExampleError(Exception):
    """An example that cannot be shown: the build warns, which fails it."""


def split_docstring(source: str, script: Path) -> tuple[str, str, str]:
    """(title, text, code): the docstring's first line and the rest, and the code after the docstring."""
    module = ast.parse(source)
    docstring = ast.get_docstring(module)
    if not docstring or not module.body:
        raise ExampleError(f"gallery example {script} has no docstring: its first line is the example's title")
    title, _, text = docstring.partition("\n")
    code = "\n".join(source.splitlines()[module.body[0].end_lineno :]).strip("\n")
    return title.strip(), text.strip(), code


def run(script: Path, picture: Path) -> str:
    """Runs the script and saves its picture; returns what it printed."""
    with tempfile.TemporaryDirectory(prefix="ravelin-gallery-") as scratch:
        try:
            result = subprocess.run(
                [sys.executable, "-c", _RUNNER, str(script), str(picture)],
                cwd=scratch,
                env={**os.environ, "MPLBACKEND": "Agg"},
                capture_output=True,
                text=True,
                timeout=_TIMEOUT_SECONDS,
                check=False,
            )
        except subprocess.TimeoutExpired as error:
            raise ExampleError(f"gallery example {script} still ran after {_TIMEOUT_SECONDS} s") from error
    if result.returncode != 0:
        raise ExampleError(f"gallery example {script} failed:\n{result.stdout}{result.stderr}")
    if result.stderr:
        raise ExampleError(f"gallery example {script} wrote to standard error:\n{result.stderr}")
    return result.stdout


def example_markdown(page_dir: Path, name: str, pictures: Path, docname: str) -> str:
    """Runs the example and returns its Markdown (none, after a warning, for an example that fails)."""
    script = page_dir / name
    picture = pictures / f"{script.stem}.png"
    try:
        title, text, code = split_docstring(script.read_text(encoding="utf-8"), script)
        printed = run(script, picture)
    except ExampleError as error:
        logger.warning("%s", error, location=docname)
        return ""
    parts = [
        f"(gallery-{script.stem})=",
        f"## {title}",
        text,
        f"![{title}]({os.path.relpath(picture, page_dir)})",
        f"```python\n{code}\n```",
    ]
    if printed:
        parts.append(f"It prints:\n\n```text\n{printed.rstrip()}\n```")
    parts.append(f"Download the script: {{download}}`{name}`")
    return "\n\n".join(part for part in parts if part) + "\n"


def replace_blocks(app: Sphinx, docname: str, source: list[str]) -> None:
    """source-read: each gallery block of the page becomes its example. The page's scripts run side by side."""
    names = [block["script"] for block in _BLOCK.finditer(source[0])]
    if not names:
        return
    page_dir = Path(app.env.doc2path(docname)).parent
    pictures = Path(app.doctreedir) / "gallery"
    pictures.mkdir(parents=True, exist_ok=True)
    for name in names:
        app.env.note_dependency(str(page_dir / name))
    with ThreadPoolExecutor(max_workers=_PARALLEL_RUNS) as pool:
        examples = dict(zip(names, pool.map(lambda name: example_markdown(page_dir, name, pictures, docname), names)))
    source[0] = _BLOCK.sub(lambda block: examples[block["script"]], source[0])


def setup(app: Sphinx) -> dict[str, Any]:
    app.connect("source-read", replace_blocks)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
