"""Imports of the optional dependencies, each failing with the extra that installs it."""

from __future__ import annotations

import importlib
from types import ModuleType

# Module -> (what it is called, the extra of this package that installs it).
_EXTRAS = {
    "dask": ("Dask", "dask"),
    "dask.array": ("Dask", "dask"),
    "dask.array.core": ("Dask", "dask"),
    "dask.base": ("Dask", "dask"),
    "dask.highlevelgraph": ("Dask", "dask"),
    "dask.diagnostics": ("Dask", "dask"),
    "distributed": ("dask.distributed", "dask"),
    "zarr": ("Zarr", "zarr"),
    "xarray": ("xarray", "xarray"),
    "matplotlib": ("matplotlib", "plot"),
    "matplotlib.figure": ("matplotlib", "plot"),
    "tqdm": ("tqdm", "progress"),
}


def require(module: str, feature: str) -> ModuleType:
    """Import `module` for `feature`, or raise ImportError saying which extra to install.

    Callers of libraries without type annotations (Dask, distributed, tqdm) use the module returned, whose
    attributes type checkers take as Any; callers of annotated ones import them again to see their types.
    """
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        library, extra = _EXTRAS[module]
        raise ImportError(f"{feature} needs {library}: pip install 'ravelin[{extra}]'") from exc
