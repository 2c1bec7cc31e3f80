#!/usr/bin/env bash
# The main job on a fresh machine: build the library and the varnel tool, then run
# `varnel demo` (a virtual reader in-process on loopback: info, a live inventory, a summary).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build varnel_cli >/dev/null
exec ./build/tools/cli/varnel demo "$@"
