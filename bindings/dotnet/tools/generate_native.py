#!/usr/bin/env python3
"""Generates bindings/dotnet/src/Varnel/Native.g.cs, the P/Invoke layer of every export, from
varnel.h, through the header reader that also feeds the ABI guard and the Python prototypes.

    python3 bindings/dotnet/tools/generate_native.py            # rewrite Native.g.cs
    python3 bindings/dotnet/tools/generate_native.py --check    # exit 1 when it is out of date

The header is the single source: enums become C# enums, structs blittable sequential structs
(arrays as fixed buffers), function-pointer typedefs Cdecl delegates, the numeric #defines
constants and every VARNEL_API function one DllImport (Cdecl, ExactSpelling, the C name as the
entry point). Pointers stay pointers (byte*, int*, struct*): the calls are blittable, nothing is
copied or converted on the way, and NULL can be passed where the header allows it.
"""
from __future__ import annotations

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[3]
HEADER = ROOT / "include" / "varnel.h"
OUTPUT = ROOT / "bindings" / "dotnet" / "src" / "Varnel" / "Native.g.cs"

sys.dont_write_bytecode = True  # running the generator writes nothing into the source tree
sys.path.insert(0, str(ROOT / "scripts"))
import varnel_header  # noqa: E402
from varnel_header import HeaderError  # noqa: E402

# The base of a C type (varnel_header.Type.base) -> its C# type, the same size on every platform
# the library is built for (LP64 Linux and LLP64 Windows: int and unsigned int are 32 bits).
SCALARS = {
    "void": "void",
    "int": "int",
    "unsigned int": "uint",
    "short": "short",
    "unsigned char": "byte",
    "char": "byte",  # text is UTF-8 bytes; the idiomatic layer decodes it
    "float": "float",
    "unsigned long long": "ulong",
}
KEYWORDS = {"abstract", "as", "base", "bool", "break", "byte", "case", "catch", "char", "checked",
            "class", "const", "continue", "decimal", "default", "delegate", "do", "double",
            "else", "enum", "event", "explicit", "extern", "false", "finally", "fixed", "float",
            "for", "foreach", "goto", "if", "implicit", "in", "int", "interface", "internal",
            "is", "lock", "long", "namespace", "new", "null", "object", "operator", "out",
            "override", "params", "private", "protected", "public", "readonly", "ref", "return",
            "sbyte", "sealed", "short", "sizeof", "stackalloc", "static", "string", "struct",
            "switch", "this", "throw", "true", "try", "typeof", "uint", "ulong", "unchecked",
            "unsafe", "ushort", "using", "virtual", "void", "volatile", "while"}
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(VARNEL_\w+)[ \t]+(0[xX][0-9A-Fa-f]+|\d+)([uU]?)[ \t]*"
                    r"(?:/\*(.*?)\*/)?[ \t]*$", re.M)


def cs_type(kind: varnel_header.Type, structs: set[str], callbacks: set[str]) -> str:
    """The C# type of one C type; const makes no difference to the call."""
    base = kind.base
    if kind.pointers == 0:
        if base in SCALARS:
            return SCALARS[base]
        if base in callbacks:
            return base
        if base in structs:
            return base
        raise HeaderError(f"no C# type for {kind.text!r}")
    if kind.pointers == 1:
        if base == "void":
            return "IntPtr"
        if base in SCALARS or base in structs:
            return SCALARS.get(base, base) + "*"
    raise HeaderError(f"no C# type for {kind.text!r}")


def name(text: str) -> str:
    return "@" + text if text in KEYWORDS else text


def xml(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def summary(doc: str, indent: str, fallback: str) -> list[str]:
    """An XML documentation comment with the header's comment, wrapped at 100 columns."""
    words = xml(doc or fallback).split()
    lines, line = [], ""
    width = 100 - len(indent) - 4
    for word in words:
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    if line:
        lines.append(line)
    return [f"{indent}/// <summary>"] + [f"{indent}/// {item}" for item in lines] + \
           [f"{indent}/// </summary>"]


def member_comments(body: str) -> dict[str, str]:
    """The comment after each enum member or struct field of a declaration's body, by name:
    "VARNEL_COMM_ERROR = 0x30,  /* no (complete) answer ... */" -> its words on one line."""
    comments: dict[str, str] = {}
    pattern = re.compile(r"\b(\w+)\s*(?:=[^,;/]*)?(?:\[\s*\d+\s*\])?\s*[,;]?\s*(/\*(?:[^*]|\*(?!/))*\*/)", re.S)
    for match in pattern.finditer(body):
        comments.setdefault(match.group(1), varnel_header.comment_text(match.group(2)))
    return comments


def body_of(text: str, kind: str, declared: str) -> str:
    """The text between the braces of enum NAME { } or typedef struct NAME { } NAME."""
    if kind == "enum":
        match = re.search(r"\benum\s+" + declared + r"\s*\{(.*?)\}\s*;", text, re.S)
    else:
        match = re.search(r"\btypedef\s+struct\s+\w*\s*\{((?:[^}])*)\}\s*" + declared + r"\s*;", text, re.S)
    return match.group(1) if match else ""


def parse(text: str, header_name: str = "varnel.h") -> dict:
    """The header's declarations with their C# types, in header order."""
    parsed = varnel_header.parse(text, header_name)
    structs_known: set[str] = set()
    structs = []
    for struct in parsed.structs:
        fields = []
        for field in struct.fields:
            kind = cs_type(field.type, structs_known, set())
            if field.length is not None and field.type.pointers == 0 and kind in ("byte",):
                fields.append((field.name, kind, field.length, field.name))
            elif field.length is not None and field.type.pointers == 0 and kind in structs_known:
                # C# has no fixed buffers of structs: one field per element keeps the layout
                # and the struct blittable.
                for index in range(int(field.length)):
                    fields.append((f"{field.name}{index}", kind, None, f"{field.name}[{index}]"))
            elif field.length is not None:
                raise HeaderError(f"{struct.name}.{field.name}: only byte and struct arrays are kept")
            else:
                fields.append((field.name, kind, None, field.name))
        comments = member_comments(body_of(text, "struct", struct.name))
        # Each field: its C# name, type, fixed length, comment, and how C names it.
        fields = [(n, k, l, comments.get(c.split("[")[0], ""), c) for n, k, l, c in fields]
        structs.append((struct.name, struct.doc, fields))
        structs_known.add(struct.name)
    callbacks_known: set[str] = set()
    callbacks = []
    for callback in parsed.callbacks:
        arguments = [(p.name, cs_type(p.type, structs_known, callbacks_known))
                     for p in callback.parameters]
        callbacks.append((callback.name, callback.doc,
                          cs_type(callback.returns, structs_known, callbacks_known), arguments))
        callbacks_known.add(callback.name)
    functions = []
    for export in parsed.exports:
        arguments = [(p.name, cs_type(p.type, structs_known, callbacks_known))
                     for p in export.parameters]
        functions.append((export.name, export.doc, export.section.title,
                          cs_type(export.returns, structs_known, callbacks_known), arguments))
    enums = []
    for enum in parsed.enums:
        comments = member_comments(body_of(text, "enum", enum.name))
        enums.append((enum.name, enum.doc, [(m, v, comments.get(m, "")) for m, v in enum.members]))
    defines = [(m.group(1), m.group(2), "uint" if m.group(3) else "int", (m.group(4) or "").strip())
               for m in DEFINE.finditer(text) if m.group(1) not in ("VARNEL_H",)]
    return {"enums": enums, "structs": structs, "callbacks": callbacks, "functions": functions,
            "defines": defines}


def render(d: dict) -> str:
    out = [
        "// <auto-generated>",
        "// Generated by bindings/dotnet/tools/generate_native.py from include/varnel.h: do not edit.",
        "// </auto-generated>",
        "using System;",
        "using System.Runtime.InteropServices;",
        "using System.Security;",
        "",
        "namespace Varnel",
        "{",
    ]
    for enum_name, doc, members in d["enums"]:
        out += summary(doc, "    ", f"enum {enum_name} of varnel.h.")
        out.append(f"    public enum {enum_name}")
        out.append("    {")
        for member, value, comment in members:
            out += summary(comment, "        ", f"{member} of enum {enum_name}.")
            out.append(f"        {member} = {value},")
        out.append("    }")
        out.append("")
    for struct_name, doc, fields in d["structs"]:
        out += summary(doc, "    ", f"struct {struct_name} of varnel.h.")
        out.append("    [StructLayout(LayoutKind.Sequential)]")
        out.append(f"    public unsafe struct {struct_name}")
        out.append("    {")
        for field, kind, length, comment, _ in fields:
            out += summary(comment, "        ", f"{field} of struct {struct_name}.")
            if length is None:
                out.append(f"        public {kind} {name(field)};")
            else:
                out.append(f"        public fixed {kind} {name(field)}[{length}];")
        out.append("    }")
        out.append("")
    for callback_name, doc, result, arguments in d["callbacks"]:
        out += summary(doc, "    ", f"The {callback_name} function type of varnel.h.")
        out.append("    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]")
        args = ", ".join(f"{kind} {name(arg)}" for arg, kind in arguments)
        out.append(f"    public unsafe delegate {result} {callback_name}({args});")
        out.append("")
    out += summary("Every export of varnel.h, one DllImport each, under its C name and with its C "
                   "parameters: the first layer of the binding. Reader and the classes beside it "
                   "are the second.", "    ", "")
    out.append("    [SuppressUnmanagedCodeSecurity]")
    out.append("    public static unsafe partial class Native")
    out.append("    {")
    for define, value, kind, doc in d["defines"]:
        out += summary(doc, "        ", f"#define {define} of varnel.h.")
        out.append(f"        public const {kind} {define} = {value};")
        out.append("")
    section = None
    for function, doc, title, result, arguments in d["functions"]:
        if title != section:
            out.append(f"        // --- {title} ---")
            out.append("")
            section = title
        out += summary(doc, "        ", f"{function} of varnel.h.")
        out.append(f"        [DllImport(LibraryName, EntryPoint = \"{function}\", "
                   "CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]")
        args = ", ".join(f"{kind} {name(arg)}" for arg, kind in arguments)
        out.append(f"        public static extern {result} {function}({args});")
        out.append("")
    out.append("        /// <summary>The exports above, by name, in header order.</summary>")
    out.append("        public static readonly string[] ExportNames =")
    out.append("        {")
    names = [f[0] for f in d["functions"]]
    for i in range(0, len(names), 4):
        out.append("            " + " ".join(f'"{n}",' for n in names[i:i + 4]))
    out.append("        };")
    out.append("    }")
    out.append("}")
    out.append("")
    return "\n".join(out)


def layout_program(d: dict) -> str:
    """A C program that prints the size of every struct and the offset of every field as the C
    compiler lays them out ("TagReport 40", "TagReport.epcText 8"), for the layout test."""
    out = ["/* Generated by bindings/dotnet/tools/generate_native.py --layout-c: do not edit. */",
           "#include <stddef.h>", "#include <stdio.h>", '#include "varnel.h"', "",
           "int main(void) {"]
    for struct_name, _, fields in d["structs"]:
        out.append(f'    printf("{struct_name} %zu\\n", sizeof({struct_name}));')
        for field, _, _, _, c_name in fields:
            out.append(f'    printf("{struct_name}.{field} %zu\\n", offsetof({struct_name}, {c_name}));')
    out += ["    return 0;", "}", ""]
    return "\n".join(out)


def generate(header_path: pathlib.Path = HEADER) -> str:
    return render(parse(header_path.read_text(encoding="utf-8"), header_path.name))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--header", type=pathlib.Path, default=HEADER)
    parser.add_argument("--output", type=pathlib.Path, default=OUTPUT)
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    parser.add_argument("--layout-c", action="store_true",
                        help="print a C program that prints every struct's size and field offsets")
    options = parser.parse_args()
    if options.layout_c:
        try:
            print(layout_program(parse(options.header.read_text(encoding="utf-8"), options.header.name)), end="")
        except (OSError, HeaderError) as error:
            print(f"{pathlib.Path(__file__).name}: {error}", file=sys.stderr)
            return 1
        return 0
    return varnel_header.write_generated(lambda: generate(options.header), options.output,
                                         options.check, pathlib.Path(__file__).name)


if __name__ == "__main__":
    sys.exit(main())
