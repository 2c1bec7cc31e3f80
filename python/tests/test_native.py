"""varnel.native matches the header and the library: regenerated and compared."""
import importlib
import importlib.metadata
import pathlib
import re
import sys

import pytest

import varnel
from conftest import SOURCE
from varnel import native

HEADER = SOURCE / "include" / "varnel.h"


def load_generator():
    tools = str(SOURCE / "python" / "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    return importlib.import_module("generate_native")


def test_native_is_what_the_header_generates():
    installed = pathlib.Path(native.__file__).read_text(encoding="utf-8")
    assert load_generator().generate(HEADER) == installed, \
        "varnel/native.py is out of date: run python/tools/generate_native.py"


@pytest.mark.parametrize("change", [
    ("unsigned char qValue, unsigned char session,", "int qValue, unsigned char session,"),
    ("VARNEL_API int CheckSense(unsigned char *sensorData);", ""),
    ("int *errorCode, int handle);", "short *errorCode, int handle);"),
])
def test_a_changed_header_no_longer_matches(change):
    generator = load_generator()
    text = HEADER.read_text(encoding="utf-8")
    assert change[0] in text
    changed = generator.render(generator.parse(text.replace(change[0], change[1], 1)))
    assert changed != generator.render(generator.parse(text))


def test_every_export_has_a_prototype_and_a_symbol():
    names = set((SOURCE / "cmake" / "exports.txt").read_text().split())
    names |= set((SOURCE / "cmake" / "extensions.txt").read_text().split())
    assert names == set(native.PROTOTYPES)
    for name in sorted(names):
        assert callable(getattr(native, name)), name


def test_the_wheel_brings_its_own_library(monkeypatch):
    monkeypatch.delenv("VARNEL_LIBRARY", raising=False)
    from varnel import _library
    package = pathlib.Path(varnel.__file__).parent
    if not any(package.glob("libvarnel.so*")) and not (package / "Varnel.dll").exists():
        pytest.skip("the package runs from the source tree, without its library")
    candidates = _library._candidates()
    assert candidates and pathlib.Path(candidates[0]).parent == pathlib.Path(varnel.__file__).parent
    # One version for the project, the library it bundles and the wheel's metadata.
    project = re.search(r"project\(Varnel VERSION ([0-9.]+)",
                        (SOURCE / "CMakeLists.txt").read_text()).group(1)
    assert varnel.__version__ == varnel.library_version() == project
    assert importlib.metadata.version("varnel") == project
