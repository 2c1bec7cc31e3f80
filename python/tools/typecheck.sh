#!/usr/bin/env bash
# mypy --strict on the package (python/src/varnel) and on every Python example of the READMEs
# (README.md, python/README.md), each block as a module of its own.
#   bash python/tools/typecheck.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
examples=()
for readme in "$root/README.md" "$root/python/README.md"; do
    stem=$(basename "$(dirname "$readme")")_$(basename "$readme" .md)
    count=$(awk -v dir="$work" -v stem="$stem" '
        /^```python$/ { n++; file = sprintf("%s/%s_example%d.py", dir, stem, n); inside = 1; next }
        /^```/ { inside = 0; next }
        inside { print > file }
        END { print n + 0 }' "$readme")
    ((count > 0)) || { echo "no Python example in $readme" >&2; exit 1; }
    for ((i = 1; i <= count; i++)); do examples+=("$work/${stem}_example$i.py"); done
done
echo "mypy --strict: the package and ${#examples[@]} README examples"
cd "$root/python"
MYPYPATH=src mypy --strict --no-incremental --cache-dir=/dev/null src/varnel "${examples[@]}"
