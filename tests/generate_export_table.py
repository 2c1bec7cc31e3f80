#!/usr/bin/env python3
"""Writes a C++ table of every export of varnel.h: its name, its parameters (pointer or value)
and a caller that takes each argument from an ExportArguments (export_table.hpp).

    generate_export_table.py HEADER OUTPUT

The header is the only source, so a new export is in the table at the next build.
"""
import pathlib
import sys

sys.dont_write_bytecode = True  # a build writes nothing into the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import varnel_header  # noqa: E402


def main():
    header_path, output = sys.argv[1:3]
    try:
        header = varnel_header.read(header_path)
    except varnel_header.HeaderError as error:
        raise SystemExit(str(error))
    callbacks = {callback.name for callback in header.callbacks}
    rows = []
    for export in header.exports:
        name, result = export.name, export.returns.text
        arguments = []
        kinds = []
        for position, parameter in enumerate(export.parameters):
            kind, pname = parameter.type.text, parameter.name
            if parameter.type.is_pointer:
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
