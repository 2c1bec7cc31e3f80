"""Finding and loading libvarnel, and binding exports to their prototypes."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import pathlib
import sys
import threading
from typing import Any

_loaded: ctypes.CDLL | None = None
_load_lock = threading.Lock()


class LibraryNotFoundError(OSError):
    """libvarnel could not be loaded from any of the places the package looks in."""


def _candidates() -> list[str]:
    """Where the library is looked for, in order: VARNEL_LIBRARY, the package, the system."""
    found: list[str] = []
    override = os.environ.get("VARNEL_LIBRARY")
    if override:
        return [override]
    here = pathlib.Path(__file__).resolve().parent
    if sys.platform == "win32":
        names = ["Varnel.dll"]
    elif sys.platform == "darwin":
        names = ["libvarnel.dylib"]
    else:
        names = ["libvarnel.so"] + sorted(p.name for p in here.glob("libvarnel.so.*"))
    found += [str(here / name) for name in names if (here / name).exists()]
    system = ctypes.util.find_library("Varnel" if sys.platform == "win32" else "varnel")
    if system:
        found.append(system)
    return found


def load() -> ctypes.CDLL:
    """The loaded library, loaded on first use."""
    global _loaded
    with _load_lock:
        if _loaded is not None:
            return _loaded
        errors = []
        for path in _candidates():
            try:
                _loaded = ctypes.CDLL(path)
                return _loaded
            except OSError as error:
                errors.append(f"{path}: {error}")
        detail = "; ".join(errors) if errors else "no copy in the package and none on the system"
        raise LibraryNotFoundError(
            f"cannot load libvarnel ({detail}); set VARNEL_LIBRARY to the library's path")


def path() -> str:
    """The file the library was loaded from."""
    return str(load()._name)


def bind(name: str, result: Any, arguments: tuple[tuple[str, Any], ...]) -> Any:
    """The export `name` of the library, with its result and argument types set."""
    function = getattr(load(), name)
    function.restype = result
    function.argtypes = [kind for _, kind in arguments]
    return function
