#!/usr/bin/env bash
# Every test of the project, from a fresh machine: installs what is missing, then runs the
# Linux stage, the sanitizer stages, the Windows stage under Wine, the Python stage, the
# packages with their consumer test, the arm64 stage under qemu-user, the ABI check, the
# documentation check (with the check that varneld's includes only go downwards), the builds a
# user may configure (without tests, as a subproject) and the .NET binding on mono.
#   scripts/test.sh [linux|sanitize|thread|wine|python|packages|arm64|abi|docs|builds|dotnet ...]   (default: all)
# It prints a line per stage, build, check and test program with its counts, the output of what
# failed (everything else is kept in build-logs/), and closes with "N passed, N failed" for all
# the tests together; it exits non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(linux sanitize thread wine python packages arm64 abi docs builds dotnet)

export report_logs=$root/build-logs
rm -rf "$report_logs" && mkdir -p "$report_logs"
VARNEL_TEST_TALLY=$report_logs/tally
: >"$VARNEL_TEST_TALLY"
export VARNEL_TEST_TALLY
source "$root/scripts/test-report.sh"

bash scripts/install-deps.sh >"$report_logs/install-deps.log" 2>&1 ||
  { cat "$report_logs/install-deps.log" >&2; exit 1; }

stage() { printf '\n=== %s\n' "$1"; }
configure() {  # dir, extra cmake options...
  local dir=$1; shift
  quiet_build "$dir" bash -c 'cmake -S "$1" -B "$2" -G Ninja "${@:3}" && ninja -C "$2"' - "$root" "$dir" "$@"
}

# The Linux build, shared by the stages that use it (packages install to /usr).
linux_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_BUILD_BENCH=ON -DCMAKE_INSTALL_PREFIX=/usr)

failed=()
times=()
run_stage() {
  local s=$1
  case "$s" in
    linux)
      stage "linux: build, unit, integration and export tests"
      configure build "${linux_options[@]}" &&
      run_ctest "ctest build" --test-dir build -j "$jobs" --timeout 300
      ;;
    sanitize)
      # Built with CMake's default generator (Make), as `cmake -S . -B build && cmake --build
      # build` does; every other build here uses Ninja.
      stage "sanitize: AddressSanitizer and UndefinedBehaviorSanitizer, built with Make"
      if [[ -f build-asan/CMakeCache.txt ]] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' build-asan/CMakeCache.txt; then
        rm -rf build-asan
      fi
      quiet_build "build-asan (make)" env -u CMAKE_GENERATOR bash -c \
        'cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=address,undefined &&
         cmake --build build-asan -j "$1"' - "$jobs" &&
      ASAN_OPTIONS=detect_leaks=1 run_ctest "ctest build-asan" --test-dir build-asan -j "$jobs" --timeout 300
      ;;
    thread)
      # The library's tests, the integration ones with the virtual reader in-process: the
      # concurrency of close exports and inventories over the scripted transport and real TCP
      # (the large TCP inventories five times: each costs seconds under the sanitizer).
      stage "thread: ThreadSanitizer, the library's unit and integration tests"
      quiet_build build-tsan bash -c 'cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=thread &&
        ninja -C build-tsan varnel_unit_tests varnel_integration_tests' &&
      TSAN_OPTIONS=halt_on_error=1 run_gtest varnel_unit_tests timeout 600 build-tsan/tests/varnel_unit_tests &&
      TSAN_OPTIONS=halt_on_error=1 VARNEL_TCP_INVENTORY_RUNS=5 run_gtest varnel_integration_tests timeout 600 build-tsan/tests/varnel_integration_tests
      ;;
    wine)
      stage "wine: the Windows DLL, its tests and varnel.exe under Wine"
      bash scripts/wine-tests.sh build
      ;;
    python)
      stage "python: mypy --strict, the wheel into a fresh venv, its tests against varnel-sim"
      # The package and the READMEs' Python examples type-check with mypy --strict; the tests
      # run whether or not they do.
      typed=0
      run_check "mypy --strict" bash python/tools/typecheck.sh || typed=1
      configure build "${linux_options[@]}" &&
      run_pytest "python tests" bash python/tools/wheel-tests.sh build && ((typed == 0))
      ;;
    packages)
      # The Debian packages, installed in a staging root, and the examples built against them;
      # the Windows zip from the Windows build.
      stage "packages: Debian packages, lintian, their consumer tests, the Windows zip"
      configure build "${linux_options[@]}" &&
      quiet_build "Debian packages" bash -c 'cd build && rm -rf packages && cpack' &&
      run_check "lintian" bash scripts/lintian-check.sh build/packages &&
      run_check "consumer test" bash scripts/consumer-test.sh build/packages build/consumer-test &&
      run_check "varneld package test" bash scripts/varneld-package-test.sh build/packages build/varneld-package-test &&
      # From a build configured with cmake's default install prefix (/usr/local), as a user's:
      # packages that install under /usr all the same, lintian-clean.
      configure build-local-prefix -DVARNEL_BUILD_TESTS=OFF &&
      quiet_build "Debian packages, /usr/local build" bash -c 'cd build-local-prefix && rm -rf packages && cpack' &&
      run_check "packages of a /usr/local build" bash scripts/packages-prefix-check.sh build-local-prefix/packages &&
      run_check "lintian, /usr/local build" bash scripts/lintian-check.sh build-local-prefix/packages &&
      configure build-win -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVARNEL_BUILD_TOOLS=ON &&
      quiet_build "Windows zip" bash -c 'cd build-win && rm -rf packages && cpack' &&
      run_check "Windows zip" bash -c 'bash scripts/check-windows-zip.sh build-win/packages/Varnel-*-win64.zip'
      ;;
    arm64)
      stage "arm64: cross build, packages, unit and integration tests and examples under qemu-user"
      bash scripts/arm64-tests.sh build
      ;;
    abi)
      stage "abi: libvarnel.so against abi/libvarnel.abi"
      configure build "${linux_options[@]}" && run_check "ABI" bash scripts/abi.sh check build
      ;;
    docs)
      stage "docs: every export and parameter documented, pages well-formed, varneld's layers"
      # Needs no build: it runs (and counts) even when the build fails.
      local layers=0
      run_check "gateway layers" /usr/bin/python3 scripts/check_gateway_layers.py || layers=1
      configure build "${linux_options[@]}" &&
      run_check "reference" bash scripts/check-docs.sh build && return "$layers"
      ;;
    dotnet)
      # After wine and arm64, so that the .nupkg carries their native libraries too.
      stage "dotnet: the .NET binding on mono, its NUnit tests against varnel-sim, the example, the .nupkg"
      configure build "${linux_options[@]}" &&
      bash bindings/dotnet/tools/dotnet-tests.sh build
      ;;
    builds)
      # What a user configures that the other stages do not: the project without its tests
      # (the tools and examples still built), and the project as a CMake subproject of
      # another, tools on (tests/subproject), whose application then runs.
      stage "builds: without tests, and as a CMake subproject with the tools"
      configure build-notests -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_TOOLS=ON &&
      quiet_build "build-subproject" bash -c 'cmake -S tests/subproject -B build-subproject -G Ninja \
          -DVARNEL_SOURCE_DIR="$1" && ninja -C build-subproject' - "$root" &&
      run_check "subproject application" build-subproject/subproject_app &&
      run_check "subproject application, static" build-subproject/subproject_app_static
      ;;
    *) echo "unknown stage $s"; return 2 ;;
  esac
}

# Every stage runs even when an earlier one failed, so one run shows every failure.
tallied_failures() { awk '{ f += $2 } END { print f + 0 }' "$VARNEL_TEST_TALLY"; }
for s in "${stages[@]}"; do
  start=$SECONDS
  before=$(tallied_failures)
  if (run_stage "$s"); then status=passed; else status=FAILED; failed+=("$s"); fi
  # A stage that failed outside a counted test (a build, a check of its own) counts as one.
  if [[ $status == FAILED && $(tallied_failures) == "$before" ]]; then report_tally 0 1; fi
  echo "--- $s $status in $((SECONDS - start)) s"
  times+=("$s $((SECONDS - start)) s")
done
read -r passed failures < <(awk '{ p += $1; f += $2 } END { print p + 0, f + 0 }' "$VARNEL_TEST_TALLY")
echo
printf 'stage times: %s\n' "$(IFS=,; echo "${times[*]}" | sed 's/,/, /g')"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed stages: ${failed[*]} (their outputs: build-logs/)"
fi
echo "$passed passed, $failures failed"
[ ${#failed[@]} -eq 0 ] && [ "$failures" -eq 0 ]
