#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${PELORIN_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELORIN_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target pelorin
exec ./build-release/src/pelorin "$@"
