#!/usr/bin/env python3
"""The C reference of Varnel, generated from include/varnel.h and docs/reference/exports.ref.

The header gives every export's declaration, its summary comment and its section; the reference
file gives, per export, the command code it sends, the results it can return and each
parameter's direction, size and meaning (shared parameters once, in its @common block).

  varnel_reference.py check    HEADER REFERENCE [EXPORT_LIST...]
  varnel_reference.py generate HEADER REFERENCE OUTDIR [EXPORT_LIST...]

check fails (exit 1) when an export of the header or of an export list has no entry, a
parameter has no documentation, an entry names a parameter the declaration lacks, or an entry
has no command, results or whatis line; when an output that holds records names no record
layout of varnel(3); and when the pages it would write go wrong for a reader: a NAME line that
whatis cuts, a paragraph pasted into the descriptions of several pages, an output described by
its position only, or address forms that disagree. generate checks, then writes
OUTDIR/man3/*.3 (one page per export and varnel.3) and OUTDIR/html/ (index.html and one page
per export).
"""
import datetime
import html
import os
import pathlib
import re
import sys

sys.dont_write_bytecode = True  # a build writes nothing into the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import varnel_header  # noqa: E402


def parameter_key(parameter):
    """The parameter as the synopsis writes it and exports.ref may name it: "unsigned char *epc"."""
    return parameter.type.declare(parameter.name)


# --- The reference file ----------------------------------------------------------------------

DIRECTIONS = {
    "in": "in",
    "out": "out",
    "inout": "in/out",
    "in-opt": "in, optional",
    "out-opt": "out, optional",
}


class ParameterDoc:
    def __init__(self, direction, size, text, origin):
        self.direction = direction
        self.size = size
        self.text = text
        self.origin = origin


class Entry:
    def __init__(self, name, origin):
        self.name = name
        self.origin = origin
        self.command = None
        self.results = []  # ResultDoc: a code or group name, and its note
        self.results_text = ""
        self.parameters = {}
        self.notes = []
        self.whatis = None  # the NAME line's phrase
        self.records = []  # RecordsDoc: an output that holds tag records, and their layout


class Note:
    def __init__(self, text):
        self.text = text


class RecordsDoc:
    def __init__(self, output, layout, statistics, origin):
        self.output = output
        self.layout = layout
        self.statistics = statistics
        self.origin = origin


# Record layouts, each a subsection of TAG RECORDS in varnel(3), by the name a records line uses.
LAYOUTS = {
    "plain": "Plain records",
    "mixed": "Mixed records",
    "extended": "Extended mixed records",
    "buffer": "Gen2 buffer records",
    "tag-buffer": "Tag-buffer records",
    "list": "List-search records",
    "uid": "ISO 18000-6B UIDs",
    "single": "The single-tag answer",
}


class Reference:
    def __init__(self):
        self.common = {}  # "type name" or "name" -> ParameterDoc
        self.groups = {}  # result group -> [(code, note)]
        self.entries = {}
        self.errors = []


def parse_reference(path):
    reference = Reference()
    block = None  # ("common",) | ("group", name) | ("export", Entry)
    last = None  # the ParameterDoc, result or note a continuation line extends
    for number, raw in enumerate(open(path, encoding="utf-8"), 1):
        origin = f"{path}:{number}"
        line = raw.rstrip("\n")
        if not line.strip() or line.lstrip().startswith("#"):
            last = None if not line.strip() else last
            continue
        if line.startswith("    ") and last is not None:  # continuation
            last[0].__setattr__(last[1], getattr(last[0], last[1]) + " " + line.strip())
            continue
        if line.startswith("@common"):
            block, last = ("common",), None
            continue
        if line.startswith("@results "):
            block, last = ("group", line.split()[1]), None
            reference.groups[block[1]] = []
            continue
        if line.startswith("@export "):
            names = line.split()[1:]
            entry = Entry(names[0], origin)
            for name in names:
                if name in reference.entries:
                    reference.errors.append(f"{origin}: {name} has a second entry")
                reference.entries[name] = entry
            block, last = ("export", entry), None
            continue
        if block is None:
            reference.errors.append(f"{origin}: text outside a block")
            continue
        if block[0] == "group":
            result = ResultDoc(*split_result(line))
            reference.groups[block[1]].append(result)
            last = (result, "note")
            continue
        entry = block[1] if block[0] == "export" else None
        keyword, _, rest = line.partition(" ")
        if entry is not None and keyword == "command":
            entry.command = rest.strip()
            last = (entry, "command")
            continue
        if entry is not None and keyword == "results":
            entry.results_text = rest.strip()
            last = (entry, "results_text")
            continue
        if entry is not None and keyword == "note":
            entry.notes.append(Note(rest.strip()))
            last = (entry.notes[-1], "text")
            continue
        if entry is not None and keyword == "whatis":
            entry.whatis = rest.strip()
            last = (entry, "whatis")
            continue
        if entry is not None and keyword == "records":
            words = rest.split()
            if len(words) not in (2, 3) or (len(words) == 3 and words[2] != "statistics"):
                reference.errors.append(f"{origin}: records OUTPUT LAYOUT [statistics]: {rest.strip()}")
            else:
                entry.records.append(RecordsDoc(words[0], words[1], len(words) == 3, origin))
            last = None
            continue
        match = re.match(r"^(\S+(?: \*?\S+)*?)\s{2,}(\S+)\s{2,}(\S+)\s{2,}(.*)$", line)
        if not match or match.group(2) not in DIRECTIONS:
            reference.errors.append(f"{origin}: not a parameter line: {line.strip()}")
            continue
        doc = ParameterDoc(DIRECTIONS[match.group(2)], match.group(3), match.group(4).strip(), origin)
        key = match.group(1)
        if block[0] == "common":
            reference.common[key] = doc
        else:
            entry.parameters[key] = doc
        last = (doc, "text")
    for entry in set(reference.entries.values()):
        entry.results = [ResultDoc(*split_result(item)) for item in split_list(entry.results_text)]
    return reference


class ResultDoc:
    def __init__(self, code, note):
        self.code = code
        self.note = note


RESULT_START = re.compile(r"\s*(VARNEL_\w+|0x[0-9A-Fa-f]{2}|Status|none|-?\d+(?:\.\d+)?|[a-z]+)\s*(?::|,|$)")


def split_list(text):
    """Splits "A: note, B, C: a note, with commas" where a comma is followed by a result code
    (VARNEL_*, 0xNN, Status, none, a number) or a group name."""
    items, start = [], 0
    for match in re.finditer(",", text):
        if RESULT_START.match(text, match.end()):
            items.append(text[start:match.start()].strip())
            start = match.end()
    items.append(text[start:].strip())
    return [item for item in items if item]


def split_result(text):
    code, _, note = text.partition(":")
    return code.strip(), note.strip()


# --- Joining the two -------------------------------------------------------------------------

RESULT_VALUES = {}


def result_values(header):
    for enum in header.enums:
        for name, number in enum.members:
            RESULT_VALUES[name] = f"0x{number:02X}" if number >= 0 else str(number)


def parameter_doc(reference, entry, parameter):
    for table in (entry.parameters, reference.common):
        for key in (parameter_key(parameter), parameter.name):
            if key in table:
                return table[key]
    return None


def flatten(reference, results):
    for result in results:
        if result.code in reference.groups:
            yield from flatten(reference, reference.groups[result.code])
        else:
            yield result


def expand_results(reference, entry):
    """The export's results in order, groups expanded; an export's own line for a code replaces
    the group's, and a code comes once."""
    own = {r.code: r for r in entry.results if r.code not in reference.groups}
    results, seen = [], set()
    for result in flatten(reference, entry.results):
        if result.code not in seen:
            seen.add(result.code)
            results.append(own.get(result.code, result))
    return results


def check(exports, reference, export_lists):
    errors = list(reference.errors)
    declared = {export.name: export for export in exports}
    for path in export_lists:
        for name in (line.strip() for line in open(path, encoding="utf-8")):
            if name and name not in declared:
                errors.append(f"{path}: {name} is not declared in the header")
    for export in exports:
        entry = reference.entries.get(export.name)
        where = f"varnel.h:{export.line}: {export.name}"
        if entry is None:
            errors.append(f"{where}: no entry in the reference")
            continue
        if not export.doc:
            errors.append(f"{where}: no comment in the header")
        if not entry.command:
            errors.append(f"{where}: no command line")
        if not entry.results:
            errors.append(f"{where}: no results line")
        for result in entry.results:
            if result.code not in reference.groups and not re.match(r"^(VARNEL_[A-Z_0-9]+|0x[0-9A-F]{2}|none|Status|-?\d+(\.\d+)?)$", result.code):
                errors.append(f"{entry.origin}: {export.name}: unknown result {result.code}")
            if result.code.startswith("VARNEL_") and result.code not in RESULT_VALUES:
                errors.append(f"{entry.origin}: {export.name}: {result.code} is not in the header")
        names = {p.name for p in export.parameters}
        for parameter in export.parameters:
            if parameter_doc(reference, entry, parameter) is None:
                errors.append(f"{where}: parameter {parameter.name} ({parameter.type}) is not documented")
        for key in entry.parameters:
            if key.split()[-1].lstrip("*") not in names:
                errors.append(f"{entry.origin}: {export.name} has no parameter {key}")
        errors += check_whatis(export, entry)
        errors += check_outputs(export, entry, reference)
    for name, entry in reference.entries.items():
        if name not in declared:
            errors.append(f"{entry.origin}: {name} is not declared in the header")
    return errors


WHATIS_WIDTH = 80  # whatis and apropos print "NAME (3)", padded to 20, " - " and the phrase


def whatis_line(name, phrase):
    return f"{name} (3)".ljust(20) + " - " + phrase


def check_whatis(export, entry):
    """The NAME line is a short phrase that whatis and apropos print whole."""
    where = f"{entry.origin}: {export.name}"
    if not entry.whatis:
        return [f"{where}: no whatis line (the phrase of its NAME line)"]
    errors = []
    if entry.whatis.endswith(".") or ";" in entry.whatis:
        errors.append(f"{where}: whatis is a sentence, not a phrase: {entry.whatis}")
    line = whatis_line(export.name, entry.whatis)
    if len(line) > WHATIS_WIDTH:
        errors.append(f"{where}: whatis prints {len(line)} columns (at most {WHATIS_WIDTH}): {line}")
    return errors


def check_outputs(export, entry, reference):
    """Every output buffer that holds tag records names their layout; no output is described by
    its position alone."""
    errors = []
    names = {p.name for p in export.parameters}
    for records in entry.records:
        if records.layout not in LAYOUTS:
            errors.append(f"{records.origin}: {export.name}: unknown record layout {records.layout} "
                          f"(known: {', '.join(LAYOUTS)})")
        if records.output not in names:
            errors.append(f"{records.origin}: {export.name} has no output {records.output}")
    with_layout = {r.output for r in entry.records}
    for parameter in export.parameters:
        doc = parameter_doc(reference, entry, parameter)
        if doc is None:
            continue
        buffer = doc.direction.startswith("out") and doc.size not in ("-", "int", "1")
        if buffer and "record" in doc.text.lower() and parameter.name not in with_layout:
            errors.append(f"{doc.origin}: {export.name}: {parameter.name} holds records: a records "
                          "line names their layout")
        if re.match(r"^(Information|Data|Answer) byte \d+\b", doc.text):
            errors.append(f"{doc.origin}: {export.name}: {parameter.name} says where its byte is, "
                          f"not what it is: {doc.text}")
    return errors


def description_paragraphs(page):
    """The paragraphs of a man page's DESCRIPTION section, as text."""
    section = re.search(r"^\.SH DESCRIPTION\n(.*?)(?=^\.SH )", page, flags=re.M | re.S)
    if not section:
        return []
    return [" ".join(p.split()) for p in re.split(r"^\.PP\n", section.group(1), flags=re.M) if p.strip()]


# The enums whose every member an export returns: each is on the page of an export that returns
# it and in the RESULT CODES of varnel(3).
RESULT_ENUMS = ("VarnelResult", "VarnelIdentityResult")
FOLDED_RESULT = re.compile(r"[.,;]\s+(VARNEL_[A-Z_0-9]+):")


def check_result_codes(header, reference, exports, template):
    errors = []
    documented = set()
    for export in exports:
        entry = reference.entries.get(export.name)
        if entry is None:
            continue
        for result in expand_results(reference, entry):
            documented.add(result.code)
            folded = FOLDED_RESULT.search(result.note or "")
            if folded:
                errors.append(f"{entry.origin}: {export.name}: the note of {result.code} holds "
                              f"another result, {folded.group(1)} (one result a line)")
    overview = open(template, encoding="utf-8").read()
    codes = overview.partition(".SH RESULT CODES")[2].partition("\n.SH ")[0]
    for enum in header.enums:
        if enum.name not in RESULT_ENUMS:
            continue
        for name, _ in enum.members:
            if name not in documented:
                errors.append(f"{enum.name}: {name} is on no export's page")
            if not re.search(rf"\b{name}\b", codes):
                errors.append(f"varnel.3.in: {name} is not in RESULT CODES")
    return errors


def check_pages(pages, entries):
    """What a reader of the generated pages would trip over. pages: name -> man text; entries:
    name -> its reference entry (aliases share one, and so their description)."""
    errors = []
    seen = {}  # paragraph -> (page, entry)
    for name, page in sorted(pages.items()):
        for paragraph in description_paragraphs(page):
            if paragraph.startswith("Group:"):
                continue
            first = seen.setdefault(paragraph, (name, entries.get(name)))
            if first[0] != name and (first[1] is None or first[1] is not entries.get(name)):
                errors.append(f"{name}(3) repeats a paragraph of {first[0]}(3): {paragraph[:90]}...")
        # One set of address forms: a page that names IPv4 names IPv6 as well.
        if "IPv4" in page and "IPv6" not in page:
            errors.append(f"{name}(3) names IPv4 addresses only")
    return errors


def render_pages(exports, reference, template, sections, version, date):
    pages = {e.name: man_page(e, reference.entries[e.name], reference, version, date) for e in exports}
    pages["varnel"] = man_overview(template, sections, version, date)
    return pages


def check_overview_layouts(template):
    """Each record layout a records line may name is a subsection of varnel(3)."""
    text = open(template, encoding="utf-8").read()
    return [f"{template}: no .SS {title} (record layout {key})" for key, title in LAYOUTS.items()
            if f".SS {man_escape(title)}\n" not in text]


# --- Output ----------------------------------------------------------------------------------


def code_text(result):
    if result.code in RESULT_VALUES:
        return f"{result.code} ({RESULT_VALUES[result.code]})"
    return result.code


def size_text(size):
    if size == "-":
        return ""
    if size == "int":
        return ", one int"
    if size == "1":
        return ", 1 byte"
    return f", {size} bytes"


def synopsis_lines(export):
    """The declaration, one parameter a line."""
    head = export.returns.declare(export.name) + "("
    if not export.parameters:
        return [head + "void);"]
    keys = [parameter_key(p) for p in export.parameters]
    return [head + keys[0] + ("," if len(keys) > 1 else ");")] + [
        " " * len(head) + key + ("," if i < len(keys) - 1 else ");") for i, key in enumerate(keys[1:], 1)]


def man_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def man_page(export, entry, reference, version, date):
    out = [f'.TH {export.name.upper()} 3 {date} "Varnel {version}" "Varnel reference"', ".SH NAME"]
    out.append(f"{man_escape(export.name)} \\- {man_escape(entry.whatis or '')}")
    out += [".SH SYNOPSIS", ".nf", ".B #include <varnel.h>", ".PP"]
    out += [man_escape(line) for line in synopsis_lines(export)]
    out += [".fi", ".SH DESCRIPTION", man_escape(export.doc)]
    context = export.section.title + (f" ({export.subsection})" if export.subsection else "")
    # The group's introduction is varnel(3)'s, once.
    out += [".PP", man_escape(f"Group: {context} (introduced in varnel(3), EXPORTS).")]
    for note in entry.notes:
        out += [".PP", man_escape(note.text)]
    if export.parameters:
        out.append(".SH PARAMETERS")
        for parameter in export.parameters:
            doc = parameter_doc(reference, entry, parameter)
            out += [".TP", f'.BR {parameter.name} " ({man_escape(doc.direction + size_text(doc.size))})"',
                    man_escape(doc.text)]
    if entry.records:
        out.append(".SH RECORDS")
        for records in entry.records:
            out += [".PP", man_escape(records_text(records))]
    out += [".SH COMMAND", man_escape("Command code: " + entry.command)]
    out.append(".SH RETURN VALUE")
    for result in expand_results(reference, entry):
        out += [".TP", f".B {man_escape(code_text(result))}", man_escape(result.note or "")]
    related = [e.name for e in export.section.exports if e.name != export.name and e.subsection == export.subsection]
    out += [".SH SEE ALSO", man_escape(", ".join(f"{n}(3)" for n in ["varnel"] + related[:12]))]
    return "\n".join(out) + "\n"


def records_text(records):
    text = (f"{records.output} holds {LAYOUTS[records.layout].lower()}, back to back: varnel(3), "
            f"TAG RECORDS, gives their bytes with a worked example.")
    if records.statistics:
        text += (" When the result is VARNEL_STATUS_STATISTICS (0x26), 6 statistics bytes come "
                 "first and are counted in *totalLength.")
    return text


def man_overview(template, sections, version, date):
    text = open(template, encoding="utf-8").read()
    index = []
    for section in sections:
        if not section.exports:
            continue
        index += [".SS " + man_escape(section.title)]
        if section.intro:
            index += [man_escape(section.intro), ".PP"]
        index += [".nf"]
        index += [man_escape(e.name) for e in section.exports]
        index.append(".fi")
    return text.replace("@VERSION@", version).replace("@DATE@", date).replace("@INDEX@", "\n".join(index))


def html_page(title, body, depth=""):
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{html.escape(title)}</title>
<link rel="stylesheet" href="{depth}varnel.css"></head>
<body><nav><a href="{depth}index.html">Varnel reference</a></nav>
{body}
</body></html>
"""


def html_export(export, entry, reference):
    e = html.escape
    rows = []
    for parameter in export.parameters:
        doc = parameter_doc(reference, entry, parameter)
        rows.append(f"<tr><td><code>{e(parameter.name)}</code></td><td>{e(doc.direction)}</td>"
                    f"<td>{e(size_text(doc.size)[2:])}</td><td>{e(doc.text)}</td></tr>")
    results = "".join(f"<tr><td><code>{e(code_text(r))}</code></td><td>{e(r.note or '')}</td></tr>"
                      for r in expand_results(reference, entry))
    notes = "".join(f"<p>{e(n.text)}</p>" for n in entry.notes)
    notes += "".join(f"<p>{e(records_text(r))}</p>" for r in entry.records)
    params = (f"<h2>Parameters</h2><table><tr><th>Name</th><th>Direction</th><th>Size</th><th></th></tr>"
              f"{''.join(rows)}</table>") if rows else ""
    context = export.section.title + (f" — {export.subsection}" if export.subsection else "")
    return html_page(export.name, f"""<h1>{e(export.name)}</h1>
<pre class="synopsis">#include &lt;varnel.h&gt;

{e(chr(10).join(synopsis_lines(export)))}</pre>
<p>{e(export.doc)}</p>
<p class="context">{e(context)}</p>{notes}
{params}
<h2>Command</h2><p>Command code: {e(entry.command)}</p>
<h2>Results</h2><table>{results}</table>
<p><a href="index.html">All exports</a> · <a href="varnel.html">Overview: varnel(3)</a></p>""")


def html_index(sections):
    e = html.escape
    parts = ["<h1>Varnel C reference</h1>",
             '<p>The overview — transports, handles, result codes, threading, the tag callback, '
             'the trace — is <a href="varnel.html">varnel(3)</a>. Every export has a page of its '
             'own, as it has a man page: <code>man 3 Inventory_G2</code>.</p>']
    for section in sections:
        if not section.exports:
            continue
        parts.append(f"<h2>{e(section.title)}</h2>")
        if section.intro:
            parts.append(f"<p>{e(section.intro)}</p>")
        parts.append("<table>")
        for export in section.exports:
            first = re.split(r"(?<=[.;])\s", export.doc, maxsplit=1)[0]
            parts.append(f'<tr><td><a href="{e(export.name)}.html"><code>{e(export.name)}</code></a></td>'
                         f"<td>{e(first)}</td></tr>")
        parts.append("</table>")
    return html_page("Varnel C reference", "\n".join(parts))


def man_to_html(man_text):
    """Enough of man(7) for varnel.3: .SH, .SS, .PP, .TP, .nf/.fi, .B/.BR/.I."""
    e = html.escape
    out, pre, in_dl, pending_term = [], False, False, False

    def plain(text):
        text = text.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "").replace("\\(em", "—")
        text = re.sub(r"\\f[BIR]", "", text)
        return text

    for line in man_text.splitlines():
        if line.startswith(".TH") or line.startswith('.\\"'):
            continue
        macro, _, rest = line.partition(" ")
        rest = plain(rest).strip('"') if line.startswith(".") else rest
        if macro in (".SH", ".SS"):
            if in_dl:
                out.append("</dl>")
                in_dl = False
            out.append(f"<h2>{e(rest)}</h2>" if macro == ".SH" else f"<h3>{e(rest)}</h3>")
        elif macro == ".PP":
            if in_dl:
                out.append("</dl>")
                in_dl = False
            out.append("<p></p>")
        elif macro == ".TP":
            if not in_dl:
                out.append("<dl>")
                in_dl = True
            pending_term = True
        elif macro == ".nf":
            out.append("<pre>")
            pre = True
        elif macro == ".fi":
            out.append("</pre>")
            pre = False
        elif macro in (".B", ".BR", ".I", ".BI"):
            text = e(rest.replace('"', ""))
            out.append(f"<dt><code>{text}</code></dt>" if pending_term else f"<code>{text}</code>")
            pending_term = False
        else:
            text = e(plain(line))
            if pending_term:
                out.append(f"<dt>{text}</dt>")
                pending_term = False
            else:
                out.append(text if pre else f"{text}")
    if in_dl:
        out.append("</dl>")
    body = "\n".join(out).replace("<p></p>\n", "<p>")
    return body


CSS = """body { font-family: sans-serif; max-width: 60rem; margin: 1rem auto; padding: 0 1rem; line-height: 1.4; }
code, pre { font-family: monospace; }
pre { background: #f4f4f4; padding: 0.5rem; overflow-x: auto; }
table { border-collapse: collapse; width: 100%; margin-bottom: 1rem; }
td, th { border-bottom: 1px solid #ddd; padding: 0.25rem 0.5rem; text-align: left; vertical-align: top; }
nav { margin-bottom: 1rem; } .context { color: #555; } dt { font-weight: bold; margin-top: 0.5rem; }
"""


def main(argv):
    if len(argv) < 3 or argv[0] not in ("check", "generate"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, header, reference_path = argv[0], argv[1], argv[2]
    rest = argv[3:]
    outdir = rest.pop(0) if mode == "generate" else None
    try:
        parsed = varnel_header.read(header)
    except varnel_header.HeaderError as error:
        print(error, file=sys.stderr)
        return 1
    sections, exports = parsed.sections, parsed.exports
    result_values(parsed)
    reference = parse_reference(reference_path)
    template = os.path.join(os.path.dirname(reference_path), "varnel.3.in")
    errors = check(exports, reference, rest) + check_overview_layouts(template)
    errors += check_result_codes(parsed, reference, exports, template)
    version = re.search(r"project\(Varnel VERSION ([0-9.]+)",
                        open(os.path.join(os.path.dirname(header), "..", "CMakeLists.txt")).read()).group(1)
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    day = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch else datetime.datetime.now(datetime.timezone.utc)
    date = day.strftime("%Y-%m-%d")
    if not errors:
        pages = render_pages(exports, reference, template, sections, version, date)
        errors += check_pages(pages, reference.entries)
    if errors:
        for error in errors:
            print(error, file=sys.stderr)
        print(f"{len(errors)} documentation errors", file=sys.stderr)
        return 1
    if mode == "check":
        print(f"{len(exports)} exports documented")
        return 0
    man3 = os.path.join(outdir, "man3")
    web = os.path.join(outdir, "html")
    os.makedirs(man3, exist_ok=True)
    os.makedirs(web, exist_ok=True)
    for name, page in pages.items():
        write(os.path.join(man3, f"{name}.3"), page)
    for export in exports:
        write(os.path.join(web, f"{export.name}.html"), html_export(export, reference.entries[export.name], reference))
    overview = pages["varnel"]
    write(os.path.join(web, "varnel.html"), html_page("varnel(3)", "<h1>varnel(3)</h1>\n" + man_to_html(overview)))
    write(os.path.join(web, "index.html"), html_index(sections))
    write(os.path.join(web, "varnel.css"), CSS)
    print(f"{len(exports)} exports: {man3}, {web}")
    return 0


def write(path, text):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
