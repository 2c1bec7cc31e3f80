#!/usr/bin/env python3
"""The header reader the generators share: what it takes from a declaration, and that a
declaration it cannot take apart stops every generator instead of dropping out of its output."""
import pathlib
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import varnel_header  # noqa: E402

FIXTURE = """
#define VARNEL_API __attribute__((visibility("default")))
enum Mode { MODE_A = 0x10, MODE_B, MODE_C = -2, MODE_D /* after -2 */ };
typedef struct Record {
    const unsigned char *bytes; /* may be NULL; ends no field) */
    char text[96];
} Record;
typedef void (*Handler)(const Record *record, void *userData);
/* ============================== */
/* Connection. Opens and closes: every export takes the handle. */
/* ============================== */
/* --- serial --- */
/* Opens the port (a comment with a ")" in it). */
VARNEL_API int OpenPort(int port /* COMn) */, unsigned char **address,
                        int *handle); /* on the same line */
VARNEL_API const char *Name(void);
/* a comment the class below takes away */
class VARNEL_API CPlaceholder { CPlaceholder(); };
"""


class ReadsDeclarations(unittest.TestCase):
    def test_a_small_header(self):
        header = varnel_header.parse(FIXTURE)
        self.assertEqual([("MODE_A", 0x10), ("MODE_B", 0x11), ("MODE_C", -2), ("MODE_D", -1)],
                         header.enums[0].members)
        fields = [(f.type.text, f.name, f.length) for f in header.structs[0].fields]
        self.assertEqual([("const unsigned char *", "bytes", None), ("char", "text", 96)], fields)
        handler = header.callbacks[0]
        self.assertEqual(("Handler", "void"), (handler.name, handler.returns.text))
        self.assertEqual((True, "Record"), (handler.parameters[0].type.is_const, handler.parameters[0].type.base))

        open_port, name = header.exports
        self.assertEqual(["int port", "unsigned char **address", "int *handle"],
                         [p.type.declare(p.name) for p in open_port.parameters])
        self.assertEqual('Opens the port (a comment with a ")" in it). on the same line', open_port.doc)
        self.assertEqual(("Connection", "Opens and closes: every export takes the handle.", "serial"),
                         (open_port.section.title, open_port.section.intro, open_port.subsection))
        self.assertEqual(14, open_port.line)
        # The trailing comment is OpenPort's, not the summary of the export after it.
        self.assertEqual(("Name", "const char *", [], ""), (name.name, name.returns.text, name.parameters, name.doc))
        self.assertEqual([["OpenPort", "Name"]], [[e.name for e in s.exports] for s in header.sections[1:]])


class RefusesWhatItCannotRead(unittest.TestCase):
    def test_errors_name_the_line(self):
        cases = [
            ("VARNEL_API int Run(void (*done)(int));", "cannot read the declaration"),
            ("VARNEL_API int Run(unsigned char *);", "needs a type and a name"),
            ("VARNEL_API int Run(int handle, unsigned int);", "needs a type and a name"),
            ("enum E { A = 1 << 2 };", "cannot read enum member"),
            ("typedef struct S { int; } S;", "needs a type and a name"),
        ]
        for text, message in cases:
            with self.subTest(text), self.assertRaisesRegex(varnel_header.HeaderError, rf"^h\.h:3: .*{message}"):
                varnel_header.parse("\n\n" + text, "h.h")


if __name__ == "__main__":
    unittest.main()
