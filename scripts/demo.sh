#!/usr/bin/env bash
# The main job on a fresh machine: build the library and the varnel tool, then run
# `varnel demo` (a virtual reader in-process on loopback: info, a live inventory, a summary).
# Installs only what the demo needs (a compiler, CMake, Ninja and four header libraries); the
# test toolchains are scripts/test.sh's business. Builds in build-demo, with ninja's progress.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh demo
echo "configuring build-demo"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_BUILD_TESTS=OFF \
    -DVARNEL_BUILD_EXAMPLES=OFF -DVARNEL_BUILD_DOCS=OFF >/dev/null
echo "building the library and varnel ($(nproc) jobs)"
ninja -C build-demo varnel_cli
exec ./build-demo/tools/cli/varnel demo "$@"
