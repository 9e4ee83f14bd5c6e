"""Every Python block of the README and of the guide's own pages runs on its own, as a reader who pastes it
alone into a file runs it: a script of its own in a fresh interpreter, in an empty directory.

The guide's pages made of README sections (readme blocks, see docs/_ext/readme_sections.py) hold the
README's blocks, which run here once, from the README itself. Markdown's ```python blocks and
reStructuredText's `.. code-block:: python` directives are found; blocks in other languages (sh, text) are
not Python and are not run.
"""

import os
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The slowest block, the README's reductions of 10^10 points, takes 8 s on 15 busy cores; the bound only
# stops a block that hangs.
TIMEOUT_SECONDS = 600

_MARKDOWN_BLOCK = re.compile(r"^[ \t]*```(?:python|\{code-block\} python)[ \t]*\n(?P<code>.*?)^[ \t]*```", re.M | re.S)
_RST_BLOCK = re.compile(
    r"^(?P<indent>[ \t]*)\.\. code-block:: python[ \t]*\n(?:(?P=indent)[ \t]+:.*\n)*[ \t]*\n"
    r"(?P<code>(?:(?P=indent)[ \t]+\S.*\n|[ \t]*\n)+)",
    re.M,
)


@dataclass(frozen=True)
class Block:
    where: str  # file:line of the block's first line of code
    code: str


def blocks_of(path: Path) -> list[Block]:
    text = path.read_text(encoding="utf-8")
    pattern = _RST_BLOCK if path.suffix == ".rst" else _MARKDOWN_BLOCK
    found = []
    for match in pattern.finditer(text):
        line = text.count("\n", 0, match.start("code")) + 1
        found.append(Block(f"{path.relative_to(ROOT)}:{line}", textwrap.dedent(match["code"])))
    return found


DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md")), *sorted((ROOT / "docs").rglob("*.rst"))]
BLOCKS = [block for document in DOCUMENTS for block in blocks_of(document)]


@pytest.mark.parametrize("block", BLOCKS, ids=[block.where for block in BLOCKS])
def test_block_runs_on_its_own(block, tmp_path):
    script = tmp_path / "block.py"
    script.write_text(block.code, encoding="utf-8")
    result = subprocess.run(
        [sys.executable, str(script)],
        cwd=tmp_path,
        env={**os.environ, "MPLBACKEND": "Agg"},
        capture_output=True,
        text=True,
        timeout=TIMEOUT_SECONDS,
        check=False,
    )
    assert result.returncode == 0, f"the block at {block.where} fails on its own:\n{block.code}\n{result.stderr}"
