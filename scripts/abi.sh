#!/usr/bin/env bash
# The ABI guard of libvarnel.so: its exported functions, their parameter and return types and
# the layout of every public struct, against the baseline abi/libvarnel.abi (abidw XML).
#   scripts/abi.sh check  [BUILD_DIR]   fails when an export was removed or changed, or a type
#                                       it uses changed; added exports pass
#   scripts/abi.sh update [BUILD_DIR]   writes the baseline from the build, on purpose only
# BUILD_DIR (default build) is configured RelWithDebInfo and the library built when needed:
# abidw reads the types from its debugging information.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:-check}
build=${2:-$root/build}
[[ $build = /* ]] || build=$root/$build
baseline=$root/abi/libvarnel.abi
if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target varnel >/dev/null
library=$(readlink -f "$build/libvarnel.so")
current=$build/libvarnel.abi
# Only the public header's types, no paths of this machine.
abidw --headers-dir "$root/include" --header-file "$build/include/varnel_version.h" \
    --drop-private-types --no-corpus-path --no-comp-dir-path --no-show-locs --out-file "$current" "$library"
case $mode in
update)
    cp "$current" "$baseline"
    echo "baseline written: ${baseline#"$root"/} ($(grep -c '<elf-symbol ' "$baseline") symbols)"
    ;;
check)
    [[ -f $baseline ]] || { echo "no baseline: run scripts/abi.sh update" >&2; exit 1; }
    if abidiff --no-added-syms --headers-dir2 "$root/include" "$baseline" "$current"; then
        echo "ABI of $(basename "$library") matches ${baseline#"$root"/}"
    else
        status=$?
        echo "ABI of $(basename "$library") differs from ${baseline#"$root"/} (abidiff status $status)." >&2
        echo "A change on purpose: bump the SONAME for an incompatible one, then scripts/abi.sh update." >&2
        exit 1
    fi
    ;;
*) echo "usage: $0 check|update [BUILD_DIR]" >&2; exit 2 ;;
esac
