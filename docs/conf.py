"""Sphinx configuration of the ravelin documentation: the guide (the README's sections, see
_ext/readme_sections.py), the API reference of ravelin_grid from its docstrings, and the gallery
(_ext/gallery.py). Built by scripts/docs.sh, offline: nothing is fetched."""

import sys
from pathlib import Path

import ravelin_grid

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "ravelin"
author = "the ravelin developers"
copyright = "the ravelin developers"
release = version = ravelin_grid.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "readme_sections",
    "gallery",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
root_doc = "index"

# The docstrings write code between single backticks.
default_role = "code"
autodoc_member_order = "bysource"
# Signatures without annotations: those of the overloads (one per dtype) would repeat each function three times.
autodoc_typehints = "none"
autodoc_preserve_defaults = True
autosummary_generate = False
add_module_names = False


html_theme = "alabaster"
html_title = f"ravelin {release}"
html_theme_options = {
    "description": "Regular grids filled from closed-form expressions",
    "fixed_sidebar": True,
    # The benchmark tables are wide.
    "page_width": "1280px",
    "body_max_width": "none",
}
html_static_path = ["_static"]
html_css_files = ["ravelin.css"]
# A page's source is mostly a readme block: the README itself is the source to read.
html_copy_source = False
html_show_sourcelink = False


def check_api_complete(app, env):  # type: ignore[no-untyped-def]
    """Every public name of the package has its entry in the API reference."""
    documented = {name.removeprefix("ravelin_grid.") for name in env.get_domain("py").objects}
    missing = sorted(set(ravelin_grid.__all__) - documented)
    if missing:
        from sphinx.util import logging

        logging.getLogger(__name__).warning("public names missing from api.rst: %s", ", ".join(missing))


def setup(app):  # type: ignore[no-untyped-def]
    app.connect("env-check-consistency", check_api_complete)
