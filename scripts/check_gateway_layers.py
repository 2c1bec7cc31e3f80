#!/usr/bin/python3
"""Checks that varneld's includes only go downwards through its folders.

tools/gateway/src is in folders by what they do, one above the other (ORDER, bottom first); the
gateway's assembly (main.cpp, gateway.*) sits at the top. A file may include its own folder and
the folders under it, always as "folder/name.hpp" from tools/gateway/src; never a folder above it
nor the top. A few uses are narrower than the order allows (NARROW). A folder not in ORDER fails too, so that a new one is
placed before anything lands in it.
  scripts/check_gateway_layers.py [source root]   (default: tools/gateway/src)
"""
import os
import re
import sys

ORDER = ["base", "commands", "delivery", "fleet", "readers", "events", "serve", "fronts"]
TOP = "."  # main.cpp and the gateway's assembly: above every folder
# (user, used folder) -> the only files of the used folder it may include. Readers hand
# messages to the output seam and read their fence, never an output or the lease manager; what
# serves reads the parts' plain figures and the tag events, never the parts' classes. Zones stand
# on the reads and the events' form, and hand on messages as readers do.
NARROW = {
    ("readers", "delivery"): {"delivery/message.hpp"},
    ("readers", "fleet"): {"fleet/fence.hpp"},
    ("events", "delivery"): {"delivery/message.hpp"},
    ("events", "fleet"): set(),
    ("events", "readers"): {"readers/tag_events.hpp"},
    ("serve", "delivery"): {"delivery/outbox_statistics.hpp"},
    ("serve", "fleet"): {"fleet/lease_statistics.hpp"},
    ("serve", "readers"): {"readers/reader_counters.hpp", "readers/tag_events.hpp"},
    ("serve", "events"): {"events/zone_statistics.hpp"},
    # The protocol fronts (LLRP) stand beside serve/ on its terms, and of it use only the plain
    # figures of the snapshot.
    ("fronts", "delivery"): {"delivery/outbox_statistics.hpp"},
    ("fronts", "fleet"): {"fleet/lease_statistics.hpp"},
    ("fronts", "readers"): {"readers/reader_counters.hpp", "readers/tag_events.hpp"},
    ("fronts", "serve"): {"serve/snapshot.hpp"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def rank(folder):
    return len(ORDER) if folder == TOP else ORDER.index(folder)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "tools", "gateway", "src")
    root = os.path.normpath(root)
    sources = {}  # path from the root -> folder
    problems = []
    for directory, folders, files in os.walk(root):
        folders.sort()
        relative = os.path.relpath(directory, root)
        folder = relative.split(os.sep)[0]
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.normpath(os.path.join(relative, name)).replace(os.sep, "/")
            sources[path] = folder
            if folder != TOP and folder not in ORDER:
                problems.append(f"{path}: folder {folder}/ is not in the order of "
                                f"scripts/check_gateway_layers.py: place it there")
    by_name = {}
    for path in sources:
        by_name.setdefault(os.path.basename(path), []).append(path)

    includes = 0
    for path, folder in sorted(sources.items()):
        with open(os.path.join(root, path), encoding="utf-8") as source:
            text = source.read()
        for match in INCLUDE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            target = match.group(1)
            where = f"{path}:{line}: includes \"{target}\""
            if target not in sources:
                if ".." in target.split("/") or os.path.basename(target) in by_name:
                    problems.append(f"{where}: name it from tools/gateway/src "
                                    f"({', '.join(by_name.get(os.path.basename(target), []))})")
                continue  # the library's, tools/common's or a system header
            includes += 1
            used = sources[target]
            if folder == TOP or used == folder:
                continue
            if folder not in ORDER or used not in ORDER and used != TOP:
                continue  # reported above
            if rank(used) > rank(folder):
                above = "the gateway's assembly" if used == TOP else f"{used}/"
                problems.append(f"{where}: upwards, {above} is above {folder}/ "
                                f"(order, bottom first: {', '.join(ORDER)}, then the top)")
                continue
            allowed = NARROW.get((folder, used))
            if allowed is not None and target not in allowed:
                only = (f"may use of {used}/ only {', '.join(sorted(allowed))}" if allowed
                        else f"may not use {used}/")
                problems.append(f"{where}: {folder}/ {only} (NARROW in this script)")

    for problem in problems:
        print(problem)
    print(f"gateway layers: {len(sources)} files, {includes} includes between them, "
          f"{len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
