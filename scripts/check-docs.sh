#!/usr/bin/env bash
# The documentation check: every export of varnel.h (and of the export lists) and every
# parameter has its reference entry, and the generated man pages render without a warning.
#   scripts/check-docs.sh [BUILD_DIR]    (a configured build; default build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
/usr/bin/python3 "$root/docs/reference/varnel_reference.py" check "$root/include/varnel.h" \
    "$root/docs/reference/exports.ref" "$root/cmake/exports.txt" "$root/cmake/extensions.txt"
# Rules that are not the library's (issue 28): one connection per IP address (it is per address
# text and port), opens and closes one at a time (they may run on any thread at once).
stale=$(cd "$root" && grep -nE 'same IP address|one connection per (IP )?address|run one at a time|one at a time \(the mutex' \
    README.md python/README.md examples/*.c examples/python/*.py docs/reference/exports.ref \
    docs/reference/varnel.3.in include/varnel.h || true)
if [[ -n $stale ]]; then
    printf 'stale rules:\n%s\n' "$stale" >&2
    exit 1
fi
ninja -C "$build" varnel_reference varnel_manual varnel_sim_manual >/dev/null
pages=("$build"/docs/reference/man3/*.3 "$build/tools/cli/varnel.1" "$build/docs/reference/varnel-sim.1")
warnings=$(for page in "${pages[@]}"; do groff -ww -z -man "$page" 2>&1 | sed "s|^|${page#"$build"/}: |"; done)
if [[ -n $warnings ]]; then
    echo "$warnings" >&2
    exit 1
fi
# CloseNetPort's pause, the reader's settle time, and what a caller closing many links does.
for page in "$build/docs/reference/man3/CloseNetPort.3" "$root/README.md"; do
    if ! grep -q '200 ms' "$page" || ! grep -qi 'in parallel' "$page"; then
        echo "${page#"$root"/}: CloseNetPort's 200 ms pause and closing many links in parallel are not said" >&2
        exit 1
    fi
done
html=$(ls "$build"/docs/reference/html/*.html | wc -l)
echo "${#pages[@]} man pages render cleanly; $html HTML pages"
