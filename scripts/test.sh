#!/usr/bin/env bash
# Every test of the project, from a fresh machine: installs what is missing, then runs the
# Linux stage, the sanitizer stages, the Windows stage under Wine, the Python stage, the
# packages with their consumer test, the arm64 stage under qemu-user, the ABI check and the
# documentation check.
#   scripts/test.sh [linux|sanitize|thread|wine|python|packages|arm64|abi|docs ...]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(linux sanitize thread wine python packages arm64 abi docs)

bash scripts/install-deps.sh

stage() { printf '\n=== %s ===\n' "$1"; }
configure() {  # dir, extra cmake options...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null && ninja -C "$dir"
}

# The Linux build, shared by the stages that use it (packages install to /usr).
linux_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_BUILD_BENCH=ON -DCMAKE_INSTALL_PREFIX=/usr)

failed=()
run_stage() {
  local s=$1
  case "$s" in
    linux)
      stage "Linux: build, unit, integration and export tests"
      configure build "${linux_options[@]}" &&
      ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
      ;;
    sanitize)
      stage "AddressSanitizer and UndefinedBehaviorSanitizer: unit and integration tests"
      configure build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=address,undefined &&
      ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300
      ;;
    thread)
      # The library's tests, the integration ones with the virtual reader in-process: the
      # concurrency of close exports and inventories over the scripted transport and real TCP.
      stage "ThreadSanitizer: the library's unit and integration tests"
      cmake -S "$root" -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=thread >/dev/null &&
      ninja -C build-tsan varnel_unit_tests varnel_integration_tests &&
      TSAN_OPTIONS=halt_on_error=1 timeout 600 build-tsan/tests/varnel_unit_tests &&
      TSAN_OPTIONS=halt_on_error=1 timeout 600 build-tsan/tests/varnel_integration_tests
      ;;
    wine)
      stage "Windows DLL under Wine"
      bash scripts/wine-tests.sh build
      ;;
    python)
      stage "Python package: wheel into a fresh venv, tests against varnel-sim"
      configure build "${linux_options[@]}" &&
      bash python/tools/wheel-tests.sh build
      ;;
    packages)
      # The Debian packages, installed in a staging root, and the examples built against them;
      # the Windows zip from the Windows build.
      stage "Packages: Debian packages and their consumer test, the Windows zip"
      configure build "${linux_options[@]}" &&
      (cd build && rm -rf packages && cpack >cpack.log) &&
      bash scripts/consumer-test.sh build/packages build/consumer-test &&
      configure build-win -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVARNEL_BUILD_TOOLS=ON &&
      (cd build-win && rm -rf packages && cpack >cpack.log) &&
      bash scripts/check-windows-zip.sh build-win/packages/Varnel-*-win64.zip
      ;;
    arm64)
      stage "arm64: cross build, packages, unit and integration tests and examples under qemu-user"
      bash scripts/arm64-tests.sh build
      ;;
    abi)
      stage "ABI of libvarnel.so against abi/libvarnel.abi"
      configure build "${linux_options[@]}" >/dev/null && bash scripts/abi.sh check build
      ;;
    docs)
      stage "Reference documentation: every export and parameter documented, pages well-formed"
      configure build "${linux_options[@]}" >/dev/null &&
      bash scripts/check-docs.sh build
      ;;
    *) echo "unknown stage $s"; return 2 ;;
  esac
}

# Every stage runs even when an earlier one failed, so one run shows every failure.
for s in "${stages[@]}"; do
  start=$SECONDS
  if (run_stage "$s"); then status=passed; else status=FAILED; failed+=("$s"); fi
  echo "--- $s $status in $((SECONDS - start)) s"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
