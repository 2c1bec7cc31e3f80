#!/usr/bin/env bash
# Line coverage of src/core and src/inventory (the transports aside) from the unit tests plus
# the fuzz corpus, and from the fuzz corpus alone, per file. Builds with clang's source-based
# coverage in build-coverage/.
#   scripts/coverage.sh [BUILD_DIR]          (default build-coverage; needs clang and llvm)
# Prints one line per file and the total, both figures; the HTML report (unit tests and corpus)
# is in BUILD_DIR/coverage/html.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:-build-coverage}
jobs=${VARNEL_COVERAGE_JOBS:-4}
flags="-fprofile-instr-generate -fcoverage-mapping"

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DVARNEL_BUILD_DOCS=OFF -DVARNEL_BUILD_EXAMPLES=OFF >/dev/null
ninja -C "$dir" -j "$jobs" varnel_unit_tests varnel_library_fuzz >/dev/null

out=$dir/coverage
rm -rf "$out"
mkdir -p "$out"
LLVM_PROFILE_FILE="$out/unit-%p.profraw" "$dir/tests/varnel_unit_tests" >"$out/unit.log" 2>&1 ||
  { echo "unit tests failed (see $out/unit.log)"; exit 1; }
LLVM_PROFILE_FILE="$out/fuzz-%p.profraw" "$dir/tests/fuzz/varnel_library_fuzz" -runs=0 \
  "$root/tests/fuzz/corpus" >"$out/fuzz.log" 2>&1 ||
  { echo "the fuzz corpus failed (see $out/fuzz.log)"; exit 1; }
llvm-profdata merge -sparse "$out"/*.profraw -o "$out/all.profdata"
llvm-profdata merge -sparse "$out"/fuzz-*.profraw -o "$out/fuzz.profdata"

files=()
for f in "$root"/src/core/*.cpp "$root"/src/inventory/*.cpp; do files+=("$f"); done
objects=("$dir/tests/varnel_unit_tests" -object "$dir/tests/fuzz/varnel_library_fuzz")
llvm-cov report "${objects[@]}" -instr-profile "$out/all.profdata" "${files[@]}" \
  >"$out/report.txt"
llvm-cov report "$dir/tests/fuzz/varnel_library_fuzz" -instr-profile "$out/fuzz.profdata" \
  "${files[@]}" >"$out/fuzz-report.txt"
llvm-cov show "${objects[@]}" -instr-profile "$out/all.profdata" -format=html \
  -output-dir "$out/html" "${files[@]}" >/dev/null
# Filename, then regions (3), functions (3), lines (3): the line columns are 8 to 10.
awk -v root="$root/" '
  /^Filename/ || /^-/ { next }
  NF >= 10 {
    name = $1; sub(root, "", name)
    if (FNR == NR) { alone[name] = sprintf("%6s missed, %7s", $9, $10); next }
    printf "%-36s lines %5s: %5s missed, %7s covered; fuzz alone %s\n", name, $8, $9, $10,
      (name in alone) ? alone[name] : "(not linked into the target)"
  }' "$out/fuzz-report.txt" "$out/report.txt"
