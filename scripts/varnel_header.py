"""The one reader of include/varnel.h for every generator: the export table of the tests, the C
reference, the Python package's ctypes prototypes and the .NET binding's P/Invoke layer
(bindings/dotnet/tools/generate_native.py).

    header = varnel_header.read(path)
    header.exports, header.enums, header.structs, header.callbacks    (in header order)
    header.sections                                                   (banner sections, in order)

Every declaration carries the comment right before it (with a comment on the rest of its last
line), the section banner and the "--- subsection ---" it sits under, and its line. A
VARNEL_API the reader cannot take apart is an error, never an export left out quietly.
"""
from __future__ import annotations

import dataclasses
import pathlib
import re


class HeaderError(Exception):
    """The header holds a declaration this reader cannot take apart."""


# Words that name a type, never a parameter: "int" alone is an unnamed parameter, not "int".
TYPE_WORDS = {"void", "char", "short", "int", "long", "float", "double", "signed", "unsigned",
              "const", "volatile", "struct", "enum"}


@dataclasses.dataclass(frozen=True)
class Type:
    """A C type as written, spaces normalised: "const unsigned char *", "char **", "TagCallback"."""

    text: str

    @staticmethod
    def of(text: str) -> Type:
        text = " ".join(text.replace("*", " * ").split())
        return Type(re.sub(r"\*(?: \*)+", lambda stars: stars.group().replace(" ", ""), text))

    @property
    def pointers(self) -> int:
        return self.text.count("*")

    @property
    def is_pointer(self) -> bool:
        return self.pointers > 0

    @property
    def is_const(self) -> bool:
        return "const" in self.text.split()

    @property
    def base(self) -> str:
        """The type without const, pointers and a struct keyword: "unsigned char", "TagReport"."""
        words = [word for word in self.text.replace("*", " ").split() if word not in ("const", "volatile")]
        if words and words[0] == "struct":
            words = words[1:]
        return " ".join(words)

    def declare(self, name: str) -> str:
        """The type and a name as C writes them: "unsigned char *epc", "int handle"."""
        return f"{self.text}{name}" if self.text.endswith("*") else f"{self.text} {name}"

    def __str__(self) -> str:
        return self.text


@dataclasses.dataclass(frozen=True)
class Variable:
    """A parameter or a struct field: its type, its name and, for an array field, its length."""

    type: Type
    name: str
    length: int | None = None


@dataclasses.dataclass
class Section:
    """A banner section of the header: its title, the text after it and the exports under it."""

    title: str
    intro: str
    exports: list[Export] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Declaration:
    name: str
    doc: str  # the comment before the declaration, joined to one line; "" for none
    section: Section
    subsection: str
    line: int


@dataclasses.dataclass
class Export(Declaration):
    returns: Type
    parameters: list[Variable]


@dataclasses.dataclass
class Enum(Declaration):
    members: list[tuple[str, int]]


@dataclasses.dataclass
class Struct(Declaration):
    fields: list[Variable]


@dataclasses.dataclass
class Callback(Declaration):
    returns: Type
    parameters: list[Variable]


@dataclasses.dataclass
class Header:
    text: str
    sections: list[Section]
    exports: list[Export]
    enums: list[Enum]
    structs: list[Struct]
    callbacks: list[Callback]


# No two alternatives of these match the same text, so a declaration that does not match fails
# fast instead of backtracking through every way of reading its comments.
BLOCK_COMMENT = r"/\*(?:[^*]|\*(?!/))*\*/"


def _code(stop: str) -> str:
    """Code up to the character stop; a stop inside a comment ends nothing."""
    return rf"(?:{BLOCK_COMMENT}|//[^\n]*|/(?![*/])|[^{stop}/])*"


TOKEN = re.compile(
    r"(?P<comment>" + BLOCK_COMMENT + ")"
    r"|(?P<line_comment>//[^\n]*)"
    r"|(?P<preprocessor>(?m:^)[ \t]*\#(?:" + BLOCK_COMMENT + r"|\\\n|[^\n])*)"
    # The placeholder class is C++ only; no generator has a use for it.
    r"|(?P<class>\bclass\s+VARNEL_API\s+\w+\s*\{.*?\}\s*;)"
    r"|(?P<export>\bVARNEL_API\s+(?P<export_returns>[\w\s*]+?)\b(?P<export_name>\w+)\s*"
    r"\((?P<export_parameters>" + _code(")") + r")\)\s*;"
    # A comment on the rest of an export's last line belongs to it.
    r"(?:[ \t]*(?P<export_trailing>" + BLOCK_COMMENT + r"))?)"
    r"|(?P<enum>\benum\s+(?P<enum_name>\w+)\s*\{(?P<enum_body>" + _code("}") + r")\}\s*;)"
    r"|(?P<struct>\btypedef\s+struct\s+\w*\s*\{(?P<struct_body>" + _code("}") + r")\}\s*"
    r"(?P<struct_name>\w+)\s*;)"
    r"|(?P<callback>\btypedef\s+(?P<callback_returns>[\w\s*]+?)\s*\(\s*\*\s*(?P<callback_name>\w+)\s*\)"
    r"\s*\((?P<callback_parameters>" + _code(")") + r")\)\s*;)"
    r"|(?P<other>[^\s/]+|/)",
    re.S,
)
COMMENTS = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)


def comment_text(comment: str) -> str:
    """A /* */ comment's words on one line."""
    lines = [line.strip() for line in comment[2:-2].splitlines()]
    return " ".join(line for line in lines if line).strip()


def variable(text: str, where: str) -> Variable:
    """'unsigned char *address' or 'char lastErrorText[96]'."""
    text = " ".join(COMMENTS.sub(" ", text).split())
    match = re.fullmatch(r"(.*?)(\w+)\s*(?:\[\s*(\d+)\s*\])?", text)
    if not match or not match.group(1).strip() or match.group(2) in TYPE_WORDS:
        raise HeaderError(f"{where}: cannot read {text!r}: every parameter and field needs a type and a name")
    kind, name, length = match.groups()
    return Variable(Type.of(kind), name, int(length) if length else None)


def parameter_list(text: str, where: str) -> list[Variable]:
    text = " ".join(COMMENTS.sub(" ", text).split())
    if text in ("", "void"):
        return []
    return [variable(item, where) for item in text.split(",")]


def enum_members(body: str, where: str) -> list[tuple[str, int]]:
    """The members and their values; a member without one is the one before plus 1, as in C."""
    members, value = [], 0
    for item in COMMENTS.sub(" ", body).split(","):
        item = item.strip()
        if not item:
            continue
        match = re.fullmatch(r"(\w+)\s*(?:=\s*(-?\s*(?:0[xX][0-9A-Fa-f]+|\d+))[uUlL]*)?", item)
        if not match:
            raise HeaderError(f"{where}: cannot read enum member {item!r}: a name, else a number after =")
        if match.group(2) is not None:
            value = int(match.group(2).replace(" ", ""), 0)
        members.append((match.group(1), value))
        value += 1
    return members


def parse(text: str, name: str = "varnel.h") -> Header:
    sections = [Section("General", "")]
    header = Header(text, sections, [], [], [], [])
    pending = ""  # the comment right before the next token
    banner_open = False
    subsection = ""
    for match in TOKEN.finditer(text):
        kind = match.lastgroup
        if kind == "comment":
            body = comment_text(match.group())
            if re.fullmatch(r"=+", body):
                banner_open = not banner_open
                pending = ""
            elif banner_open:
                title, intro = (re.split(r"(?<=[^A-Z])[.:]\s", body, maxsplit=1) + [""])[:2]
                sections.append(Section(title.rstrip("."), intro))
                subsection = pending = ""
            elif body.startswith("---") and body.endswith("---"):
                subsection = body.strip("- ").strip()
                pending = ""
            else:
                pending = body
            continue
        if kind == "line_comment":
            continue
        if kind == "other" and "VARNEL_API" in match.group():
            line = text.count("\n", 0, match.start()) + 1
            raise HeaderError(f"{name}:{line}: cannot read the declaration of this VARNEL_API")
        if kind in ("other", "preprocessor", "class"):
            pending = ""
            continue
        line = text.count("\n", 0, match.start()) + 1
        where = f"{name}:{line}"
        doc = pending
        if kind == "export" and match.group("export_trailing"):
            doc = (doc + " " + comment_text(match.group("export_trailing"))).strip()
        common = dict(doc=doc, section=sections[-1], subsection=subsection, line=line)
        if kind == "export":
            export = Export(match.group("export_name"), **common,
                            returns=Type.of(match.group("export_returns")),
                            parameters=parameter_list(match.group("export_parameters"), where))
            header.exports.append(export)
            sections[-1].exports.append(export)
        elif kind == "enum":
            header.enums.append(Enum(match.group("enum_name"), **common,
                                     members=enum_members(match.group("enum_body"), where)))
        elif kind == "struct":
            fields = [variable(field, where) for field in COMMENTS.sub(" ", match.group("struct_body")).split(";")
                      if field.strip()]
            header.structs.append(Struct(match.group("struct_name"), **common, fields=fields))
        elif kind == "callback":
            header.callbacks.append(Callback(match.group("callback_name"), **common,
                                             returns=Type.of(match.group("callback_returns")),
                                             parameters=parameter_list(match.group("callback_parameters"), where)))
        pending = ""
    return header


def read(path) -> Header:
    path = pathlib.Path(path)
    return parse(path.read_text(encoding="utf-8"), path.name)


def write_generated(generate, output: pathlib.Path, check: bool, tool: str) -> int:
    """The generators' common end: writes what generate() gives to output, or with check says
    whether output is up to date; the exit status (a header the generator cannot read is 1)."""
    import sys
    try:
        text = generate()
    except (OSError, HeaderError) as error:
        print(f"{tool}: {error}", file=sys.stderr)
        return 1
    if check:
        current = output.read_text(encoding="utf-8") if output.exists() else ""
        if current != text:
            print(f"{output} is out of date: run {tool}")
            return 1
        return 0
    output.write_text(text, encoding="utf-8")
    return 0
