#!/usr/bin/env bash
# Every test of the project, from a fresh machine: installs what is missing, then runs the
# Linux stage, the sanitizer stages and the Windows stage under Wine.
#   scripts/test.sh [linux|sanitize|thread|wine|python ...]   (default: all stages)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(linux sanitize thread wine python)

bash scripts/install-deps.sh

stage() { printf '\n=== %s ===\n' "$1"; }
configure() {  # dir, extra cmake options...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null && ninja -C "$dir"
}

failed=()
run_stage() {
  local s=$1
  case "$s" in
    linux)
      stage "Linux: build, unit, integration and export tests"
      configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_BUILD_BENCH=ON &&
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
      configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_BUILD_BENCH=ON &&
      bash python/tools/wheel-tests.sh build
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
