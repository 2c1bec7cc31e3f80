#!/usr/bin/env bash
# The arm64 stage: cross-builds the library, its tests, the CLI, varneld and the examples for
# 64-bit ARM Linux in build-arm64 (Debian's aarch64 toolchain and the arm64 libraries varneld
# links, scripts/install-deps.sh), builds its Debian packages, and runs the packaged varneld,
# the unit and integration tests and the examples under qemu-user against native varnel-sim
# virtual readers on free loopback ports (the simulator needs asio, which has no arm64 headers
# here; the protocol it speaks is the same on every host).
#
#   scripts/arm64-tests.sh [NATIVE_BUILD_DIR]    (default: build; configured if it is not yet)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
native=${1:-build}
[[ $native = /* ]] || native=$root/$native
arm=$root/build-arm64
# Programs run on Debian's arm64 C library (multiarch, installed with varneld's libraries), its
# loader and all; only without it on the cross toolchain's. The cross loader beside the
# multiarch C library (the host's ld.so.cache names it) would mix two builds of glibc, and
# threads would hang.
if [[ -e /lib/ld-linux-aarch64.so.1 ]]; then
    unset QEMU_LD_PREFIX
    qemu=(qemu-aarch64-static)
else
    export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
    qemu=(qemu-aarch64-static -L "$QEMU_LD_PREFIX")
fi
failures=()
source "$root/scripts/test-report.sh"
say() { printf '== %s\n' "$*"; }
fail() { printf '** %s\n' "$*" >&2; failures+=("$*"); }
finish() {
    if ((${#failures[@]})); then
        printf '** failed: %s\n' "${failures[@]}" >&2
        exit 1
    fi
    say "all passed"
    exit 0
}

say "cross-building in $arm"
cmake -S "$root" -B "$arm" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >"$arm.configure.log" 2>&1 ||
    { cat "$arm.configure.log" >&2; fail "configure build-arm64"; finish; }
rm -f "$arm.configure.log"
quiet_build build-arm64 ninja -C "$arm" || { fail "build build-arm64"; finish; }
[[ $(readelf -h "$arm/libvarnel.so.1" | sed -n 's/.*Machine: *//p') == AArch64 ]] || fail "libvarnel.so.1 is not AArch64"
cmake -DLIBRARY="$arm/libvarnel.so" -DEXPECTED="$root/cmake/exports.txt" -DREQUIRE_ALL=ON \
    -P "$root/cmake/check_exports.cmake" || fail "exported symbols of the arm64 library"
(cd "$arm" && cpack >"$arm/cpack.log" 2>&1) || { cat "$arm/cpack.log" >&2; fail "arm64 packages"; }
ls "$arm"/packages/*_arm64.deb 2>/dev/null | sed 's/^/   /'
run_check "lintian (arm64)" bash "$root/scripts/lintian-check.sh" "$arm/packages" || fail "lintian of the arm64 packages"
# The dissector in the arm64 triplet's Wireshark Lua plugins folder.
tools_listing=$(dpkg-deb -c "$arm"/packages/varnel-tools_*_arm64.deb 2>/dev/null || true)
grep -q ' \./usr/lib/aarch64-linux-gnu/wireshark/plugins/varnel\.lua$' <<<"$tools_listing" ||
    fail "varnel-tools (arm64) has no /usr/lib/aarch64-linux-gnu/wireshark/plugins/varnel.lua"
# The cross build cannot ask dpkg-shlibdeps, so varneld's Depends are written out
# (cmake/packaging.cmake): every library it links must be in them.
varneld_deb=$(ls "$arm"/packages/varneld_*_arm64.deb 2>/dev/null)
if [[ -f $varneld_deb ]]; then
    depends=$(dpkg-deb -f "$varneld_deb" Depends)
    for library in $(readelf -d "$arm/tools/gateway/varneld" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
        [[ $library == libvarnel.so.* ]] && continue
        package=$(dpkg -S "/usr/lib/aarch64-linux-gnu/$library" "/lib/aarch64-linux-gnu/$library" \
            /usr/aarch64-linux-gnu/lib/"$library" 2>/dev/null | sed -n '1s/:.*//p')
        package=${package%-arm64-cross}
        [[ -n $package && ( ", $depends," == *", $package "* || ", $depends," == *", $package,"* ) ]] ||
            fail "varneld links $library (${package:-no package}), which its Depends do not name: $depends"
    done
else
    fail "no arm64 varneld package (are the arm64 libraries installed? scripts/install-deps.sh)"
fi

say "building varnel-sim in $native"
if [[ ! -f $native/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$native" -G Ninja >/dev/null || { fail "configure $native"; finish; }
fi
quiet_build "varnel-sim in $native" cmake --build "$native" --target varnel-sim || { fail "build varnel-sim"; finish; }
simulator=$native/tools/sim/varnel-sim

simulator_logs=$arm
source "$root/scripts/simulator-processes.sh"
trap stop_simulators EXIT
start_simulator varnel-sim-link 1 || { fail "varnel-sim did not start"; finish; }
tcp_port=$simulator_ports
start_simulator varnel-sim 3 || { fail "varnel-sim did not start"; finish; }
sim_ports=$simulator_ports
start_simulator varnel-sim-slow 1 --chunks 32 --chunk-delay 50 || { fail "varnel-sim did not start"; finish; }
slow_port=$simulator_ports

# The packaged varneld under qemu, against a native mosquitto and varnel-sim.
[[ -f ${varneld_deb:-} ]] && { VARNELD_EMULATOR="${qemu[*]}" VARNEL_SIM=$simulator \
    run_check "varneld package test (arm64)" bash "$root/scripts/varneld-package-test.sh" \
    "$arm/packages" "$arm/varneld-package-test" || fail "varneld package test (arm64)"; }

# Their output is shown when they fail (scripts/test-report.sh).
run_suite() {
    local name=$1
    (cd "$arm/tests" && VARNEL_TEST_TCP_PORT=$tcp_port VARNEL_TEST_SIM_TCP_PORT=$sim_ports \
        VARNEL_TEST_SLOW_SIM_TCP_PORT=$slow_port run_gtest "$name (qemu)" timeout 600 "${qemu[@]}" "./$name") ||
        fail "$name"
}
run_suite varnel_unit_tests
run_suite varnel_integration_tests

say "running the examples under qemu"
bash "$root/examples/run_examples.sh" "$simulator" "$arm/examples" "${qemu[@]}" >"$arm/examples.log" 2>&1 ||
    { cat "$arm/examples.log" >&2; fail "examples"; }

stop_simulators
finish
