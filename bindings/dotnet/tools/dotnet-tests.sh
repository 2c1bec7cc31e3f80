#!/usr/bin/env bash
# The .NET stage: checks that Varnel.Native is what the header generates, builds the Varnel
# assembly, its NUnit tests and the example with mono's mcs, runs the tests with nunit-console
# against libvarnel.so.1 of the native build and varnel-sim (TCP and a pseudo-terminal), runs the
# example and builds the .nupkg. One report line per step (scripts/test-report.sh), counts into
# $VARNEL_TEST_TALLY.
#   bash bindings/dotnet/tools/dotnet-tests.sh [NATIVE_BUILD_DIR]    (default: build)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
native=${1:-build}
[[ $native = /* ]] || native=$root/$native
dotnet=$root/bindings/dotnet
out=$native/dotnet
source "$root/scripts/test-report.sh"

# mcs against the mono profile of .NET Framework 4.6.1 and later, C# 7.2 at most: the sources
# stay what the netstandard2.0 project (src/Varnel.csproj) compiles on Windows.
mcs_options=(-langversion:7.2 -unsafe -optimize+ -debug- -nologo -warnaserror+)
facades=/usr/lib/mono/4.5/Facades
nunit=$(pkg-config --variable=Libraries nunit 2>/dev/null | tr ' ' '\n' | grep 'nunit.framework.dll$' | head -n 1)
[[ -n $nunit ]] || nunit=$(ls /usr/lib/cli/nunit.framework-2.6*/nunit.framework.dll 2>/dev/null | head -n 1)

# nunit-console 2.6's closing lines: "Tests run: N, Errors: E, Failures: F, Inconclusive: I,
# Time: ..." and "Not run: N, Invalid: V, Ignored: G, Skipped: S". A run without them (a crash,
# a time-out) counts as one failure more.
run_nunit() {
    local label=$1 log start=$SECONDS status run errors failures inconclusive invalid passed failed
    shift
    log=$(report_log "$label")
    "$@" >"$log" 2>&1
    status=$?
    run=$(sed -n 's/^Tests run: \([0-9]*\), Errors: \([0-9]*\), Failures: \([0-9]*\), Inconclusive: \([0-9]*\).*/\1 \2 \3 \4/p' "$log" | tail -n 1)
    invalid=$(sed -n 's/.*Not run: [0-9]*, Invalid: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
    read -r run errors failures inconclusive <<<"${run:-0 0 0 0}"
    failed=$((errors + failures + ${invalid:-0}))
    passed=$((run - errors - failures - inconclusive))
    report_counts "$label" "$passed" "$failed" "$status" "$log" "$start"
}

status=0
run_check "dotnet native layer" python3 "$dotnet/tools/generate_native.py" --check || status=1

rm -rf "$out" && mkdir -p "$out"
quiet_build "dotnet assembly" mcs "${mcs_options[@]}" -target:library -doc:"$out/Varnel.xml" \
    -r:"$facades/System.Runtime.InteropServices.RuntimeInformation.dll" \
    -out:"$out/Varnel.dll" "$dotnet"/src/Varnel/*.cs || exit 1
cp "$dotnet/src/Varnel.dll.config" "$out/"
quiet_build "dotnet tests" mcs "${mcs_options[@]}" -nowarn:618 -target:library -r:"$nunit" \
    -r:"$out/Varnel.dll" -r:System.Core.dll -out:"$out/Varnel.Tests.dll" "$dotnet"/tests/*.cs || exit 1
quiet_build "dotnet example" mcs "${mcs_options[@]}" -target:exe -r:"$out/Varnel.dll" \
    -out:"$out/VarnelInventory.exe" "$dotnet"/examples/VarnelInventory/*.cs || exit 1

# Every struct's size and field offsets as the C compiler lays them out, for the layout test.
layout() {
    python3 "$dotnet/tools/generate_native.py" --layout-c >"$out/layout.c" &&
    cc -I"$root/include" -I"$native/include" "$out/layout.c" -o "$out/layout" && "$out/layout" >"$out/layout.txt"
}
quiet_build "dotnet struct layout (C)" layout || exit 1
export VARNEL_LAYOUT=$out/layout.txt
export LD_LIBRARY_PATH=$native${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export VARNEL_SOURCE_DIR=$root VARNEL_BUILD_DIR=$native VARNEL_SIM=$native/tools/sim/varnel-sim
run_nunit "dotnet tests (nunit-console)" timeout 900 nunit-console -nologo -labels \
    -xml="$out/TestResult.xml" "$out/Varnel.Tests.dll" || status=1

# The example against a virtual reader, as a user runs it.
example() {
    local sim_log=$out/example-sim.log port output
    "$VARNEL_SIM" --tcp 127.0.0.1:0 --tags 50 >"$sim_log" 2>&1 &
    local sim=$! result=0
    for _ in $(seq 100); do
        port=$(sed -n 's/.*tcp 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$sim_log" | head -n 1)
        [[ -n $port ]] && break
        sleep 0.05
    done
    output=$(timeout 60 mono "$out/VarnelInventory.exe" "tcp://127.0.0.1:$port" 1) || result=1
    kill "$sim" 2>/dev/null
    wait "$sim" 2>/dev/null
    echo "$output"
    ((result == 0)) && grep -q '^one round: 50 tags$' <<<"$output" &&
        grep -q '^live for 1 s: [0-9]* reads of 50 tags$' <<<"$output"
}
run_check "dotnet example" example || status=1

# The package: the assembly and every native library this tree has built.
pack() {
    local natives=(--native "linux-x64=$native/libvarnel.so.1")
    [[ -f $root/build-win/Varnel.dll ]] && natives+=(--native "win-x64=$root/build-win/Varnel.dll")
    [[ -f $root/build-arm64/libvarnel.so.1 ]] && natives+=(--native "linux-arm64=$root/build-arm64/libvarnel.so.1")
    local version package listing
    version=$(sed -n 's/^project(Varnel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
    package=$(python3 "$dotnet/tools/pack.py" --assembly-dir "$out" --out "$out/package" --version "$version" "${natives[@]}") || return 1
    listing=$(python3 "$dotnet/tools/pack.py" --list "$package")
    echo "$package:"
    echo "$listing"
    for entry in Varnel.nuspec README.md lib/net461/Varnel.dll lib/net461/Varnel.xml lib/net461/Varnel.dll.config \
                 build/net461/Varnel.targets \
                 runtimes/linux-x64/native/libvarnel.so.1; do
        grep -qxF "$entry" <<<"$listing" || { echo "missing: $entry"; return 1; }
    done
    unzip -p "$package" Varnel.nuspec | grep -q "<version>$version</version>" || return 1
    # As an application gets it: the assembly and the linux-x64 library side by side, the
    # example built against them, run without LD_LIBRARY_PATH (the library found beside it).
    local app=$out/package/app output
    rm -rf "$app" && mkdir -p "$app" && (cd "$app" && unzip -q "$package" 'lib/*' 'runtimes/linux-x64/*') &&
    cp "$app"/lib/net461/* "$app"/runtimes/linux-x64/native/libvarnel.so.1 "$app/" &&
    mcs -nologo -r:"$app/Varnel.dll" -out:"$app/VarnelInventory.exe" "$dotnet"/examples/VarnelInventory/*.cs || return 1
    output=$(env -u LD_LIBRARY_PATH mono "$app/VarnelInventory.exe" tcp://127.0.0.1:1 2>&1)
    echo "the packaged example: $output"
    grep -q 'VARNEL_OPEN_REFUSED' <<<"$output"
}
run_check "dotnet package" pack || status=1

# Varnel.dll, when this tree has built it: every DllImport of Varnel.Native names one of its
# exports exactly (ExactSpelling: no decorated or A/W names are looked for).
windows_exports() {
    local dll=$root/build-win/Varnel.dll names exports missing
    names=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1] + "/scripts"); import varnel_header as h
print("\n".join(e.name for e in h.read(sys.argv[1] + "/include/varnel.h").exports))' "$root")
    exports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
              sed -n 's/^\s*\[ *[0-9]*\] //p')
    missing=$(comm -23 <(sort <<<"$names") <(sort <<<"$exports"))
    [[ -z $missing ]] || { echo "Varnel.dll lacks: $missing"; return 1; }
    echo "$(wc -l <<<"$names") imports, all exported by $dll"
}
if [[ -f $root/build-win/Varnel.dll ]]; then
    run_check "dotnet imports in Varnel.dll" windows_exports || status=1
fi
exit "$status"
