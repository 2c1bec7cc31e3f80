#!/usr/bin/env bash
# The Windows test stage: cross-builds the Windows x64 build in build-win, checks what Varnel.dll
# exports and which DLLs it needs, and runs the unit and integration tests under Wine against
# native varnel-sim virtual readers: one on loopback TCP and COM5 (mapped to its pseudo-terminal)
# for the connection tests, three plain ones and one whose answers trickle in for the others.
#
#   scripts/wine-tests.sh [NATIVE_BUILD_DIR]    (default: build; configured if it is not yet)
#
# Runs without a display or a terminal. Exits non-zero when any step or test failed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
native=${1:-build}
[[ $native = /* ]] || native=$root/$native
win=$root/build-win
com_port=5

stage_start=$(date +%s.%N)
failures=()
source "$root/scripts/test-report.sh"

say() { printf '== %s\n' "$*"; }
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
fail() {
    printf '** %s\n' "$*" >&2
    failures+=("$*")
}
finish() {
    say "stage time: $(seconds_since "$stage_start") s"
    if ((${#failures[@]})); then
        printf '** failed: %s\n' "${failures[@]}" >&2
        exit 1
    fi
    say "all passed"
    exit 0
}

# --- Windows build --------------------------------------------------------------------------
say "cross-building in $win"
cmake -S "$root" -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DVARNEL_BUILD_TOOLS=ON >"$win.configure.log" 2>&1 || {
    cat "$win.configure.log" >&2
    fail "configure build-win"
    finish
}
rm -f "$win.configure.log"
quiet_build build-win ninja -C "$win" || { fail "build build-win"; finish; }

say "checking the export table"
cmake -DLIBRARY="$win/Varnel.dll" -DEXPECTED="$root/cmake/exports.txt" -DREQUIRE_ALL=ON -P "$root/cmake/check_exports.cmake" ||
    fail "export table of Varnel.dll"

# Only DLLs every Windows has; a MinGW runtime DLL (libstdc++, libgcc, winpthread) must not appear.
say "checking the DLLs the binaries need"
system_dll='^(kernel32|msvcrt|ucrtbase|ntdll|ws2_32|setupapi|advapi32|user32|bcrypt|api-ms-win-.*)\.dll$'
check_imports() {
    local binary=$1 extra=${2:-}
    local names
    names=$(x86_64-w64-mingw32-objdump -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p')
    printf '   %s: %s\n' "${binary#"$win"/}" "$(echo $names)"
    local name
    for name in $names; do
        local lower=${name,,}
        [[ $lower =~ $system_dll || $lower == "$extra" ]] || fail "${binary#"$win"/} needs $name"
    done
}
check_imports "$win/Varnel.dll"
check_imports "$win/tests/varnel_unit_tests.exe"
check_imports "$win/tests/varnel_integration_tests.exe" varnel.dll
check_imports "$win/tools/cli/varnel.exe" varnel.dll

# --- Native virtual reader -----------------------------------------------------------------
say "building varnel-sim in $native"
if [[ ! -f $native/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$native" -G Ninja >/dev/null || {
        fail "configure $native"
        finish
    }
fi
quiet_build "varnel-sim in $native" cmake --build "$native" --target varnel-sim || {
    fail "build varnel-sim (needs VARNEL_BUILD_TOOLS=ON in $native and the simulator's packages)"
    finish
}
simulator=$native/tools/sim/varnel-sim

# --- Wine prefix ----------------------------------------------------------------------------
# A private prefix, no display, no Mono or Gecko installers, no Wine chatter.
export WINEPREFIX=$win/wineprefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
unset WAYLAND_DISPLAY

if [[ ! -f $WINEPREFIX/system.reg ]]; then
    say "creating the Wine prefix $WINEPREFIX"
    boot_start=$(date +%s.%N)
    if ! wineboot -i >"$win/wineboot.log" 2>&1; then
        cat "$win/wineboot.log" >&2
        fail "wineboot"
        finish
    fi
    boot_time=$(seconds_since "$boot_start")
    # The prefix is complete once its server has written the registry and gone.
    wineserver -w
    say "wineboot: $boot_time s, prefix written after $(seconds_since "$boot_start") s"
fi

# --- Virtual readers, tests ----------------------------------------------------------------
simulator_logs=$win
source "$root/scripts/simulator-processes.sh"
stop_everything() {
    # The wine server of our own prefix first: it may have taken the pseudo-terminal as its
    # controlling terminal, and would be sent SIGHUP (and dump its objects) when the virtual
    # reader closes the other side.
    wineserver -k 2>/dev/null
    stop_simulators
}
trap stop_everything EXIT
trap 'fail "interrupted"; finish' INT TERM

# The connection tests' reader, on TCP and on COM5 through its pseudo-terminal.
start_simulator varnel-sim-link 1 --pty-link "$WINEPREFIX/dosdevices/com$com_port" || {
    fail "the varnel-sim on COM$com_port did not start"
    finish
}
tcp_port=$simulator_ports
# One reader per test family (inventory, tag operations, configuration), and a slow one.
start_simulator varnel-sim 3 || { fail "varnel-sim did not start"; finish; }
sim_ports=$simulator_ports
start_simulator varnel-sim-slow 1 --chunks 32 --chunk-delay 50 || {
    fail "the slow varnel-sim did not start"
    finish
}
slow_sim_port=$simulator_ports
start_simulator varnel-sim-cli 1 || { fail "the varnel-sim for varnel.exe did not start"; finish; }
cli_sim_port=$simulator_ports
say "varnel-sim ${simulator_pids[*]}: tcp $sim_ports, slow $slow_sim_port, cli $cli_sim_port"

# Their output is shown when they fail (scripts/test-report.sh).
run_suite() {
    local name=$1
    (cd "$win/tests" &&
        VARNEL_TEST_TCP_PORT=$tcp_port VARNEL_TEST_COM_PORT=$com_port \
            VARNEL_TEST_SIM_TCP_PORT=$sim_ports VARNEL_TEST_SLOW_SIM_TCP_PORT=$slow_sim_port \
            run_gtest "$name.exe (Wine)" timeout 600 wine "./$name.exe") ||
        fail "$name"
}
run_suite varnel_unit_tests
run_suite varnel_integration_tests

# varnel.exe as a user runs it: the reader's information, and one inventory whose JSON lines
# name every tag of the field.
say "running varnel.exe under Wine"
cli_dir=$win/tools/cli
if [[ -f $cli_dir/varnel.exe ]]; then
    (cd "$cli_dir" && timeout 60 wine ./varnel.exe info --tcp "127.0.0.1:$cli_sim_port") >"$win/cli-info.log" 2>&1 &&
        grep -q "inventory scan time" "$win/cli-info.log" || { cat "$win/cli-info.log" >&2; fail "varnel.exe info"; }
    (cd "$cli_dir" && timeout 60 wine ./varnel.exe inventory --once --json --tcp "127.0.0.1:$cli_sim_port") \
        >"$win/cli-inventory.log" 2>/dev/null
    tags=$(grep -o '"epc":"[0-9A-F]*"' "$win/cli-inventory.log" | sort -u | wc -l)
    say "varnel.exe inventory: $tags distinct tags"
    [[ $tags -gt 0 ]] || { head -5 "$win/cli-inventory.log" >&2; fail "varnel.exe inventory"; }
else
    fail "varnel.exe was not built"
fi

stop_everything
finish
