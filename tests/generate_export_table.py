#!/usr/bin/env python3
"""Writes a C++ table of every export of varnel.h: its name, its parameters (pointer or value)
and a caller that takes each argument from an ExportArguments (export_table.hpp).

    generate_export_table.py HEADER OUTPUT

The header is the only source, so a new export is in the table at the next build.
"""
import pathlib
import re
import sys


def strip(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = "\n".join(l for l in text.splitlines() if not l.lstrip().startswith("#"))
    return re.sub(r"class\s+VARNEL_API\s+\w+\s*\{.*?\};", " ", text, flags=re.S)


def parameters(text):
    text = " ".join(text.split())
    if text in ("", "void"):
        return []
    result = []
    for item in text.split(","):
        match = re.fullmatch(r"\s*(.*?)\s*(\w+)\s*", item)
        if not match:
            raise SystemExit(f"cannot read parameter {item!r}")
        kind, name = match.groups()
        result.append((" ".join(kind.replace("*", " * ").split()), name))
    return result


def main():
    header, output = sys.argv[1:3]
    text = strip(pathlib.Path(header).read_text())
    callbacks = set(re.findall(r"typedef\s+[\w\s\*]+?\(\s*\*\s*(\w+)\s*\)", text))
    rows = []
    pattern = r"VARNEL_API\s+([\w\s\*]+?)\s*\b(\w+)\s*\(([^)]*)\)\s*;"
    for result, name, params in re.findall(pattern, text):
        result = " ".join(result.replace("*", " * ").split())
        arguments = []
        kinds = []
        for position, (kind, pname) in enumerate(parameters(params)):
            if "*" in kind:
                arguments.append(f"static_cast<{kind}>(a.pointer({position}))")
                kinds.append(f'{{"{pname}", ParameterKind::Pointer}}')
            elif kind in callbacks:
                arguments.append(f"static_cast<{kind}>(nullptr)")
                kinds.append(f'{{"{pname}", ParameterKind::Callback}}')
            elif pname == "handle" and kind == "int":
                arguments.append("a.handle")
                kinds.append(f'{{"{pname}", ParameterKind::Handle}}')
            else:
                arguments.append(f"static_cast<{kind}>(a.value({position}))")
                kinds.append(f'{{"{pname}", ParameterKind::Value}}')
        call = f"{name}({', '.join(arguments)})"
        if result == "void":
            body = f"{call}; return 0;"
        elif result == "int":
            body = f"return {call};"
        else:
            body = f"(void){call}; return 0;"
        rows.append(
            f'    {{"{name}", {{{", ".join(kinds)}}},\n'
            f"     []([[maybe_unused]] const ExportArguments& a) -> int {{ {body} }}}},"
        )
    pathlib.Path(output).write_text(
        "// Generated from varnel.h by tests/generate_export_table.py; do not edit.\n"
        + "\n".join(rows)
        + "\n"
    )


if __name__ == "__main__":
    main()
