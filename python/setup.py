"""Builds a platform wheel that carries libvarnel next to the Python code.

The library is taken from VARNEL_LIBRARY_FILE, else from the CMake build at ../build (or
VARNEL_BUILD_DIR): libvarnel.so (Linux) or Varnel.dll (Windows). The package has the project's
version: the build's varnel_version.h, else the project() line of ../CMakeLists.txt.
"""
import os
import pathlib
import re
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


def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VARNEL_BUILD_DIR", HERE.parent / "build"))


def library_file() -> pathlib.Path:
    explicit = os.environ.get("VARNEL_LIBRARY_FILE")
    if explicit:
        return pathlib.Path(explicit)
    return build_dir() / LIBRARY_NAME


def project_version() -> str:
    """The project's one version, as the build configured it or as CMakeLists.txt states it."""
    header = build_dir() / "include" / "varnel_version.h"
    if header.is_file():
        found = re.search(r'#define VARNEL_VERSION_STRING "([^"]+)"', header.read_text())
        if found:
            return found.group(1)
    project = HERE.parent / "CMakeLists.txt"
    if project.is_file():
        found = re.search(r"project\(\s*Varnel\s+VERSION\s+([0-9.]+)", project.read_text())
        if found:
            return found.group(1)
    raise SystemExit(f"no project version: neither {header} nor {project}; set VARNEL_BUILD_DIR "
                     "to the CMake build")


VERSION = project_version()


class BuildWithLibrary(build_py):
    """build_py that also copies libvarnel into the package."""

    def run(self) -> None:
        super().run()
        source = library_file()
        if not source.is_file():
            raise SystemExit(f"libvarnel not found at {source}: build it with CMake first, or "
                             "set VARNEL_LIBRARY_FILE")
        package = pathlib.Path(self.build_lib) / "varnel"
        (package / "_version.py").write_text(
            f'"""The project version this package was built with."""\nversion = "{VERSION}"\n')
        target = package / LIBRARY_NAME
        # Resolve the link chain (libvarnel.so -> the SONAME link -> the versioned file): the
        # wheel holds one file.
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

setup(version=VERSION, cmdclass=commands, distclass=BinaryDistribution)
