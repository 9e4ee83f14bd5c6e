"""Guide pages made of the README's sections, so that the text has one source.

A page of the guide takes a section of README.md, with its subsections, by a fenced block:

    ```{readme} quick-start
    :level: 1
    :skip: threads accuracy
    ```

The argument is the section's anchor as the README's own links write it (the heading in lower case, its
punctuation dropped, spaces as hyphens; "-1", "-2" after a repeated heading). Before the page is parsed the
block is replaced by the section's Markdown: its heading at `level` (1 unless given), its subsections shifted
with it, each heading labelled "readme-" and its anchor, and the README's links `[...](#anchor)` made links to
those labels, so that they lead to whichever page shows that section. `:skip:` leaves out subsections that
other pages show; `:intro:` keeps only the text before the first subsection.

Every section of the README must be shown on exactly one page: one shown nowhere is a warning (a new
section needs a place in the guide), and one shown twice is Sphinx's warning of a duplicate label.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from sphinx.application import Sphinx
from sphinx.environment import BuildEnvironment
from sphinx.util import logging

logger = logging.getLogger(__name__)

_BLOCK = re.compile(r"^```\{readme\}[ \t]+(?P<anchor>\S+)[ \t]*\n(?P<options>(?::[a-z]+:.*\n)*)```[ \t]*$", re.M)
_OPTION = re.compile(r"^:(?P<name>[a-z]+):[ \t]*(?P<value>.*)$")
_HEADING = re.compile(r"^(?P<marks>#{1,6})[ \t]+(?P<title>.+?)[ \t]*#*[ \t]*$")
_FENCE = re.compile(r"^(```|~~~)")
_LINK = re.compile(r"\]\(#(?P<anchor>[^)\s]+)\)")
# The labels of the README's headings: the anchor after a prefix, since a bare anchor ("threads") could also
# be read as the name of a page.
LABEL_PREFIX = "readme-"


@dataclass(frozen=True)
class Section:
    anchor: str
    level: int
    first: int  # the heading's line
    end: int  # the line after the last of the section, subsections included


def anchor_of(title: str) -> str:
    """The anchor a Markdown renderer of repositories gives a heading: lower case, inline code and
    punctuation dropped (letters, digits, '_' and '-' kept), spaces as hyphens."""
    text = title.replace("`", "").lower()
    kept = "".join(c for c in text if c.isalnum() or c in " _-")
    return kept.replace(" ", "-")


def headings(lines: list[str]) -> list[tuple[int, int, str]]:
    """(line, level, title) of each heading outside fenced code."""
    found = []
    fenced = False
    for number, line in enumerate(lines):
        if _FENCE.match(line):
            fenced = not fenced
        elif not fenced and (match := _HEADING.match(line)):
            found.append((number, len(match["marks"]), match["title"]))
    return found


def sections(lines: list[str]) -> dict[str, Section]:
    """The README's sections by anchor, in order."""
    marks = headings(lines)
    seen: dict[str, int] = {}
    by_anchor: dict[str, Section] = {}
    for index, (first, level, title) in enumerate(marks):
        anchor = anchor_of(title)
        repeats = seen.get(anchor, 0)
        seen[anchor] = repeats + 1
        if repeats:
            anchor = f"{anchor}-{repeats}"
        end = next((line for line, deeper, _ in marks[index + 1 :] if deeper <= level), len(lines))
        by_anchor[anchor] = Section(anchor, level, first, end)
    return by_anchor


class Readme:
    """README.md, read once per build, and its sections."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.lines = path.read_text(encoding="utf-8").splitlines()
        self.sections = sections(self.lines)
        self.anchors_at = {section.first: anchor for anchor, section in self.sections.items()}

    def markdown(self, anchor: str, level: int, skip: list[str], intro: bool) -> tuple[str, list[str]]:
        """The section's Markdown with its headings shifted to `level` and labelled, and the anchors of the
        sections it holds."""
        section = self.sections[anchor]
        inner = [s for s in self.sections.values() if section.first < s.first < section.end]
        left_out = [(s.first, s.end) for s in inner if s.anchor in skip]
        if intro and inner:
            left_out.append((inner[0].first, section.end))
        shift = level - section.level
        kept_lines: list[str] = []
        shown: list[str] = []
        fenced = False
        for number in range(section.first, section.end):
            if any(first <= number < end for first, end in left_out):
                continue
            line = self.lines[number]
            if _FENCE.match(line):
                fenced = not fenced
            elif not fenced and number in self.anchors_at:
                heading = _HEADING.match(line)
                assert heading is not None
                depth = len(heading["marks"]) + shift
                if not 1 <= depth <= 6:
                    raise ValueError(f"README section {anchor!r} at level {level} puts a heading at level {depth}")
                shown.append(self.anchors_at[number])
                kept_lines += [f"({LABEL_PREFIX}{self.anchors_at[number]})=", "#" * depth + " " + heading["title"]]
                continue
            kept_lines.append(line if fenced else _LINK.sub(rf"](#{LABEL_PREFIX}\g<anchor>)", line))
        return "\n".join(kept_lines) + "\n", shown


def _readme(env: BuildEnvironment) -> Readme:
    readme: Readme | None = getattr(env, "_readme_sections", None)
    if readme is None:
        readme = Readme(Path(env.srcdir, env.config.readme_path).resolve())
        env._readme_sections = readme  # type: ignore[attr-defined]
    return readme


def _options(text: str) -> dict[str, str]:
    options = {}
    for line in text.splitlines():
        match = _OPTION.match(line)
        assert match is not None
        if match["name"] not in ("level", "skip", "intro"):
            raise ValueError(f"unknown option :{match['name']}:")
        options[match["name"]] = match["value"].strip()
    return options


def replace_blocks(app: Sphinx, docname: str, source: list[str]) -> None:
    """source-read: each readme block of the page becomes the section's Markdown."""
    if "{readme}" not in source[0]:
        return
    readme = _readme(app.env)
    app.env.note_dependency(str(readme.path))
    shown_here: list[str] = app.env.readme_shown.setdefault(docname, [])  # type: ignore[attr-defined]

    def replacement(block: re.Match[str]) -> str:
        try:
            anchor = block["anchor"]
            if anchor not in readme.sections:
                raise ValueError(f"README.md has no section {anchor!r}; it has {', '.join(readme.sections)}")
            options = _options(block["options"])
            skip = options.get("skip", "").split()
            unknown = [name for name in skip if name not in readme.sections]
            if unknown:
                raise ValueError(f"README.md has no section {', '.join(unknown)} to skip")
            text, shown = readme.markdown(anchor, int(options.get("level", "1")), skip, "intro" in options)
        except ValueError as error:
            logger.warning("readme block: %s", error, location=docname)
            return ""
        shown_here.extend(shown)
        return text

    source[0] = _BLOCK.sub(replacement, source[0])


def _env_init(app: Sphinx, env: BuildEnvironment, docnames: list[str]) -> None:
    if not hasattr(env, "readme_shown"):
        env.readme_shown = {}  # type: ignore[attr-defined]
    env._readme_sections = None  # type: ignore[attr-defined]  # read afresh by every build


def _purge(app: Sphinx, env: BuildEnvironment, docname: str) -> None:
    getattr(env, "readme_shown", {}).pop(docname, None)


def _merge(app: Sphinx, env: BuildEnvironment, docnames: set[str], other: BuildEnvironment) -> None:
    env.readme_shown.update(other.readme_shown)  # type: ignore[attr-defined]


def check_every_section_shown(app: Sphinx, env: BuildEnvironment) -> None:
    shown = {anchor for anchors in env.readme_shown.values() for anchor in anchors}  # type: ignore[attr-defined]
    missing = [anchor for anchor in _readme(env).sections if anchor not in shown]
    if missing:
        logger.warning("README.md sections shown on no page of the guide: %s", ", ".join(missing))


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_config_value("readme_path", "../README.md", "env")
    app.connect("env-before-read-docs", _env_init)
    app.connect("env-purge-doc", _purge)
    app.connect("env-merge-info", _merge)
    app.connect("source-read", replace_blocks)
    app.connect("env-check-consistency", check_every_section_shown)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
