"""Builds a platform wheel that carries libvarnel next to the Python code.

The library is taken from VARNEL_LIBRARY_FILE, else from the CMake build at ../build (or
VARNEL_BUILD_DIR): libvarnel.so (Linux) or Varnel.dll (Windows).
"""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # building an sdist only
    bdist_wheel = None

HERE = pathlib.Path(__file__).resolve().parent
LIBRARY_NAME = "Varnel.dll" if sys.platform == "win32" else "libvarnel.so"


def library_file() -> pathlib.Path:
    explicit = os.environ.get("VARNEL_LIBRARY_FILE")
    if explicit:
        return pathlib.Path(explicit)
    build = pathlib.Path(os.environ.get("VARNEL_BUILD_DIR", HERE.parent / "build"))
    return build / LIBRARY_NAME


class BuildWithLibrary(build_py):
    """build_py that also copies libvarnel into the package."""

    def run(self) -> None:
        super().run()
        source = library_file()
        if not source.is_file():
            raise SystemExit(f"libvarnel not found at {source}: build it with CMake first, or "
                             "set VARNEL_LIBRARY_FILE")
        target = pathlib.Path(self.build_lib) / "varnel" / LIBRARY_NAME
        # Resolve the link chain (libvarnel.so -> .so.0 -> .so.0.1.0): the wheel holds one file.
        shutil.copyfile(source.resolve(), target)
        strip = shutil.which("strip")
        if strip and sys.platform.startswith("linux"):
            subprocess.run([strip, "--strip-debug", str(target)], check=True)


class BinaryDistribution(Distribution):
    """The wheel carries a shared library, so it is platform-specific."""

    def has_ext_modules(self) -> bool:
        return True


commands = {"build_py": BuildWithLibrary}
if bdist_wheel is not None:

    class PlatformWheel(bdist_wheel):
        """One wheel for every Python 3.11+: only the library is platform-bound (ctypes)."""

        def finalize_options(self) -> None:
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):  # noqa: ANN201
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel

setup(cmdclass=commands, distclass=BinaryDistribution)
