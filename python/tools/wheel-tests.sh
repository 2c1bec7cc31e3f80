#!/usr/bin/env bash
# The Python package as a user gets it: builds the wheel from the CMake build at $1, installs it
# into a fresh venv without network and runs the tests there against varnel-sim.
#   bash python/tools/wheel-tests.sh build
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python=/usr/bin/python3

# The committed prototypes must be what the header generates.
"$python" "$root/python/tools/generate_native.py" --check

# -L: LICENSE and NOTICE are links to the project's own.
cp -rL "$root/python" "$work/source"
rm -rf "$work/source/build" "$work/source/dist" "$work/source/src/varnel.egg-info"
(cd "$work/source" && VARNEL_BUILD_DIR="$build" \
  "$python" -m build --no-isolation --wheel --outdir "$work/dist" . >"$work/build.log" 2>&1) ||
  { cat "$work/build.log"; exit 1; }
wheel=$(ls "$work"/dist/varnel-*.whl)
echo "built $(basename "$wheel")"

# What the wheel says of its licence, and the licence texts it carries.
listing=$(unzip -Z1 "$wheel")
metadata=$(unzip -p "$wheel" '*.dist-info/METADATA')
for file in LICENSE NOTICE; do
  grep -qx "varnel-[^/]*\.dist-info/\(licenses/\)\?$file" <<<"$listing" ||
    { echo "the wheel has no $file:" >&2; echo "$listing" >&2; exit 1; }
done
grep -qx 'License: Apache-2.0' <<<"$metadata" || { echo "the wheel's licence is not Apache-2.0:" >&2
  grep -i '^license' <<<"$metadata" >&2; exit 1; }
cmp -s <(unzip -p "$wheel" '*.dist-info/LICENSE' '*.dist-info/licenses/LICENSE' 2>/dev/null) "$root/LICENSE" ||
  { echo "the wheel's LICENSE is not the project's" >&2; exit 1; }

# --system-site-packages only for pytest from apt; varnel itself comes from the wheel.
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --no-index --no-deps --quiet "$wheel"
cd "$work"  # away from the source tree: the installed package is the one tested
env -u VARNEL_LIBRARY VARNEL_SOURCE_DIR="$root" VARNEL_BUILD_DIR="$build" \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests"
