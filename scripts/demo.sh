#!/usr/bin/env bash
# The main job on a fresh machine: build, then open a reader on loopback and show it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build local_reader_info >/dev/null
exec ./build/examples/local_reader_info "$@"
