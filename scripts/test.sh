#!/usr/bin/env bash
# Every test of the project, from a fresh machine: installs what is missing, then runs the
# Linux stage, the sanitizer stages and the Windows stage under Wine.
#   scripts/test.sh [linux|sanitize|thread|wine ...]   (default: all stages)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(linux sanitize thread wine)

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
      stage "ThreadSanitizer: unit and integration tests"
      configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=thread -DVARNEL_BUILD_TOOLS=OFF &&
      TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300
      ;;
    wine)
      stage "Windows DLL under Wine"
      bash scripts/wine-tests.sh build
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
