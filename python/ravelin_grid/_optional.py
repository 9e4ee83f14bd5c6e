"""Imports of the optional dependencies, each failing with the extra that installs it."""

from __future__ import annotations

import importlib

# Module -> (what it is called, the extra of this package that installs it).
_EXTRAS = {
    "dask": ("Dask", "dask"),
    "dask.array": ("Dask", "dask"),
    "dask.diagnostics": ("Dask", "dask"),
    "distributed": ("dask.distributed", "dask"),
    "zarr": ("Zarr", "zarr"),
    "xarray": ("xarray", "xarray"),
    "matplotlib": ("matplotlib", "plot"),
    "matplotlib.figure": ("matplotlib", "plot"),
    "tqdm": ("tqdm", "progress"),
}


def require(module: str, feature: str) -> None:
    """Import `module` for `feature`, or raise ImportError saying which extra to install.

    Callers import the module themselves afterwards, so that type checkers see its real types.
    """
    try:
        importlib.import_module(module)
    except ImportError as exc:
        library, extra = _EXTRAS[module]
        raise ImportError(f"{feature} needs {library}: pip install 'ravelin[{extra}]'") from exc
