"""Imports of the optional dependencies, failing with the extras that install them."""

from __future__ import annotations

import importlib
from collections.abc import Iterable, Sequence
from types import ModuleType

DISTRIBUTION = "ravelin-grid"

# Module -> (what it is called, the extra of this package that installs it).
_EXTRAS = {
    "dask": ("Dask", "dask"),
    "dask.array": ("Dask", "dask"),
    "dask.array.core": ("Dask", "dask"),
    "dask.base": ("Dask", "dask"),
    "dask.highlevelgraph": ("Dask", "dask"),
    "dask.delayed": ("Dask", "dask"),
    "dask.diagnostics": ("Dask", "dask"),
    "distributed": ("dask.distributed", "dask"),
    "zarr": ("Zarr", "zarr"),
    "xarray": ("xarray", "xarray"),
    "matplotlib": ("matplotlib", "plot"),
    "matplotlib.figure": ("matplotlib", "plot"),
    "tqdm": ("tqdm", "progress"),
}


def install_hint(extras: Sequence[str]) -> str:
    """The pip command that installs this package with `extras`."""
    return f"pip install '{DISTRIBUTION}[{','.join(extras)}]'"


def require(module: str, feature: str) -> ModuleType:
    """Import `module` for `feature`, or raise ImportError saying which extra to install.

    Callers of libraries without type annotations (Dask, distributed, tqdm) use the module returned, whose
    attributes type checkers take as Any; callers of annotated ones import them again to see their types.
    """
    return require_all([(module, feature)])[0]


def require_all(needs: Sequence[tuple[str, str]]) -> list[ModuleType]:
    """Import each module of the (module, feature) pairs, or raise one ImportError that names every
    library missing, the features that need them and all the extras that install them."""
    modules: list[ModuleType] = []
    missing: list[tuple[str, str]] = []
    first_error: ImportError | None = None
    for module, feature in needs:
        try:
            modules.append(importlib.import_module(module))
        except ImportError as exc:
            missing.append((module, feature))
            first_error = first_error or exc
    if not missing:
        return modules
    features = _unique(feature for _, feature in missing)
    libraries = _unique(_EXTRAS[module][0] for module, _ in missing)
    extras = _unique(_EXTRAS[module][1] for module, _ in missing)
    verb = "needs" if len(features) == 1 else "need"
    raise ImportError(f"{_listed(features)} {verb} {_listed(libraries)}: {install_hint(extras)}") from first_error


def _unique(items: Iterable[str]) -> list[str]:
    return list(dict.fromkeys(items))


def _listed(items: Sequence[str]) -> str:
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]
