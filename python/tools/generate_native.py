#!/usr/bin/env python3
"""Generates python/src/varnel/native.py, the ctypes prototypes of every export, from varnel.h.

    python3 python/tools/generate_native.py            # rewrite native.py
    python3 python/tools/generate_native.py --check    # exit 1 when native.py is out of date

The header is the single source: enums become IntEnum classes, structs ctypes Structures,
function-pointer typedefs CFUNCTYPE types and every VARNEL_API function one prototype.
"""
from __future__ import annotations

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADER = ROOT / "include" / "varnel.h"
OUTPUT = ROOT / "python" / "src" / "varnel" / "native.py"

# C type text (without parameter names, const dropped, spaces normalised) -> ctypes expression.
SCALARS = {
    "void": "None",
    "int": "c_int",
    "unsigned int": "c_uint",
    "short": "c_short",
    "unsigned char": "c_ubyte",
    "char": "c_char",
    "float": "c_float",
    "unsigned long long": "c_ulonglong",
}
POINTERS = {
    "char": "c_char_p",
    "void": "c_void_p",
}


class HeaderError(Exception):
    """The header holds a declaration this generator cannot translate."""


def strip(text: str) -> str:
    """The header without comments, preprocessor lines and the C++-only tail."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    lines = [line for line in text.splitlines() if not line.lstrip().startswith("#")]
    text = "\n".join(lines)
    # The placeholder class is C++ only; FFI cannot call it.
    text = re.sub(r"class\s+VARNEL_API\s+\w+\s*\{.*?\};", " ", text, flags=re.S)
    return text


def ctype(text: str, known: set[str]) -> str:
    """The ctypes expression of one C type."""
    text = re.sub(r"\bconst\b", " ", text)
    text = " ".join(text.replace("*", " * ").split())
    depth = text.count("*")
    base = text.replace("*", "").strip()
    base = re.sub(r"^struct\s+", "", base)
    if depth == 0:
        if base in SCALARS:
            return SCALARS[base]
        if base in known:
            return base
        raise HeaderError(f"unknown type {text!r}")
    if depth == 1 and base in POINTERS:
        return POINTERS[base]
    if depth == 1 and (base in SCALARS or base in known):
        return f"POINTER({SCALARS.get(base, base)})"
    raise HeaderError(f"unknown type {text!r}")


def split_declarator(text: str) -> tuple[str, str, int | None]:
    """'unsigned char *address' -> ('unsigned char *', 'address', None); arrays give a length."""
    text = " ".join(text.split())
    match = re.fullmatch(r"(.*?)(\w+)\s*(?:\[(\d+)\])?", text)
    if not match:
        raise HeaderError(f"cannot read declarator {text!r}")
    kind, name, length = match.groups()
    return kind.strip(), name, int(length) if length else None


def parse(header: str) -> dict:
    text = strip(header)
    enums = []
    for name, body in re.findall(r"enum\s+(\w+)\s*\{(.*?)\}\s*;", text, flags=re.S):
        members = []
        for item in body.split(","):
            item = item.strip()
            if not item:
                continue
            member, value = (part.strip() for part in item.split("="))
            members.append((member, int(value, 0)))
        enums.append((name, members))

    known: set[str] = set()
    structs = []
    for body, name in re.findall(r"typedef\s+struct\s+\w*\s*\{(.*?)\}\s*(\w+)\s*;", text, flags=re.S):
        fields = []
        for field in body.split(";"):
            if not field.strip():
                continue
            kind, field_name, length = split_declarator(field)
            expression = ctype(kind, known)
            if length is not None:
                expression = f"{expression} * {length}"
            fields.append((field_name, expression))
        structs.append((name, fields))
        known.add(name)

    callbacks = []
    pattern = r"typedef\s+([\w\s\*]+?)\s*\(\s*\*\s*(\w+)\s*\)\s*\(([^)]*)\)\s*;"
    # Structs must come first for the callback types that take them; parse in header order.
    for result, name, parameters in re.findall(pattern, text):
        arguments = [ctype(split_declarator(p)[0], known) for p in parameters.split(",")]
        callbacks.append((name, ctype(result, known), arguments))
        known.add(name)

    functions = []
    pattern = r"VARNEL_API\s+([\w\s\*]+?)\s*\b(\w+)\s*\(([^)]*)\)\s*;"
    for result, name, parameters in re.findall(pattern, text):
        parameters = parameters.strip()
        arguments = []
        if parameters and parameters != "void":
            for parameter in parameters.split(","):
                kind, parameter_name, _ = split_declarator(parameter)
                arguments.append((parameter_name, ctype(kind, known)))
        functions.append((name, ctype(result, known), arguments))
    return {"enums": enums, "structs": structs, "callbacks": callbacks, "functions": functions}


def render(declarations: dict) -> str:
    out = [
        '"""ctypes prototypes of every export of varnel.h.',
        "",
        "Generated by python/tools/generate_native.py from include/varnel.h: do not edit. Each",
        "export is an attribute of this module, bound to the loaded library on first use, for",
        "example ``native.GetReaderInformation(...)``; the arguments are those of the header.",
        '"""',
        "# fmt: off",
        "from __future__ import annotations",
        "",
        "import enum",
        "from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_char_p, c_float, c_int,",
        "                    c_short, c_ubyte, c_uint, c_ulonglong, c_void_p)",
        "from typing import Any",
        "",
        "from . import _library",
        "",
    ]
    for name, members in declarations["enums"]:
        out.append("")
        out.append(f"class {name}(enum.IntEnum):")
        out.append(f'    """The values of enum {name} of varnel.h."""')
        out.append("")
        for member, value in members:
            out.append(f"    {member} = {value}")
        out.append("")
    for name, fields in declarations["structs"]:
        out.append("")
        out.append(f"class {name}(Structure):")
        out.append(f'    """struct {name} of varnel.h."""')
        out.append("")
        out.append("    _fields_ = [")
        for field, expression in fields:
            out.append(f'        ("{field}", {expression}),')
        out.append("    ]")
        out.append("")
    out.append("")
    for name, result, arguments in declarations["callbacks"]:
        out.append(f"{name} = CFUNCTYPE({', '.join([result, *arguments])})")
        out.append(f'"""The {name} function type of varnel.h."""')
        out.append("")
    out.append("")
    out.append("# Every export: name -> (result type, ((argument name, type), ...)).")
    out.append("PROTOTYPES: dict[str, tuple[Any, tuple[tuple[str, Any], ...]]] = {")
    for name, result, arguments in declarations["functions"]:
        args = "".join(f'("{a}", {t}), ' for a, t in arguments)
        out.append(f'    "{name}": ({result}, ({args})),')
    out.append("}")
    out.append("")
    out.append("")
    out.append("def __getattr__(name: str) -> Any:")
    out.append('    """Binds an export on first use: ``native.OpenNetPort`` and the like."""')
    out.append("    if name not in PROTOTYPES:")
    out.append('        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")')
    out.append("    function = _library.bind(name, *PROTOTYPES[name])")
    out.append("    globals()[name] = function")
    out.append("    return function")
    out.append("")
    out.append("")
    out.append("def __dir__() -> list[str]:")
    out.append("    return sorted([*globals(), *PROTOTYPES])")
    out.append("")
    return "\n".join(out)


def generate(header_path: pathlib.Path = HEADER) -> str:
    """The text of native.py for the header at header_path."""
    return render(parse(header_path.read_text(encoding="utf-8")))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--header", type=pathlib.Path, default=HEADER)
    parser.add_argument("--output", type=pathlib.Path, default=OUTPUT)
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    options = parser.parse_args()
    text = generate(options.header)
    if options.check:
        current = options.output.read_text(encoding="utf-8") if options.output.exists() else ""
        if current != text:
            print(f"{options.output} is out of date: run {pathlib.Path(__file__).name}")
            return 1
        return 0
    options.output.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
