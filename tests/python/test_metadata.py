"""The installed distribution: one version for both layers, from pyproject.toml; its name, licence and
the extras that refer to it."""

import importlib.metadata
import tomllib
from pathlib import Path

import pytest

import ravelin
import ravelin_grid as rg

REPO = Path(__file__).resolve().parents[2]
DISTRIBUTION = "ravelin-grid"


@pytest.fixture(scope="module")
def project():
    return tomllib.loads((REPO / "pyproject.toml").read_text())["project"]


def test_both_layers_carry_the_version_of_the_project(project):
    installed = importlib.metadata.version(DISTRIBUTION)
    assert installed == project["version"], "the installed distribution is not built from this tree: reinstall"
    assert rg.__version__ == installed
    assert ravelin.__version__ == installed


def test_distribution_name_licence_and_extras(project):
    metadata = importlib.metadata.metadata(DISTRIBUTION)
    assert metadata["Name"] == DISTRIBUTION
    assert metadata["License-Expression"] == "BSD-3-Clause"
    assert "LICENSE" in metadata.get_all("License-File")
    assert "the ravelin developers" in (REPO / "LICENSE").read_text()
    # Extras that pull in other extras name this distribution, never another one.
    requirements = importlib.metadata.requires(DISTRIBUTION) or []
    self_references = [r for r in requirements if r.split("[")[0].strip() in ("ravelin", DISTRIBUTION)]
    assert self_references and all(r.startswith(DISTRIBUTION + "[") for r in self_references), self_references


def test_the_files_have_one_owner():
    # A distribution of another name that installed the same package (an earlier install of this tree
    # under a former name) would delete these files when it is removed.
    owners = [
        dist.metadata["Name"]
        for dist in importlib.metadata.distributions()
        if any(str(path).startswith("ravelin_grid/") for path in dist.files or [])
    ]
    assert owners == [DISTRIBUTION]
