#!/usr/bin/env bash
# What the Windows zip must hold: the DLL, its import library and .def file, the header, the
# CLI and the HTML reference.
#   scripts/check-windows-zip.sh Varnel-1.0.0-win64.zip
set -euo pipefail
zip=$1
listing=$(unzip -Z1 "$zip")
missing=0
for file in bin/Varnel.dll lib/Varnel.dll.a lib/Varnel.def include/varnel.h include/varnel_version.h \
    bin/varnel.exe share/doc/libvarnel-dev/html/index.html share/doc/libvarnel-dev/html/Inventory_G2.html; do
    grep -q "/$file\$" <<<"$listing" || { echo "** $(basename "$zip") lacks $file" >&2; missing=1; }
done
grep -q '^ *OpenNetPort' <(unzip -p "$zip" '*/lib/Varnel.def') || { echo "** Varnel.def names no exports" >&2; missing=1; }
((missing == 0)) && echo "$(basename "$zip"): $(wc -l <<<"$listing") files, every one expected is there"
exit $missing
