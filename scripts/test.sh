#!/usr/bin/env bash
# Installs, builds (with address and undefined-behaviour sanitizers) and runs every test,
# then runs the fuzz targets for a bounded time. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${PELORIN_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
JOBS=$(nproc)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIN_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
(cd build-asan && ctest --output-on-failure -j "$JOBS" --timeout 600)

# Fuzzing: clang, instrumented build, bounded run per target.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELORIN_FUZZ=ON -DPELORIN_TESTS=ON >/dev/null
cmake --build build-fuzz -j "$JOBS" --target fuzz_targets
for f in build-fuzz/bin/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=tests/fuzz/corpus/$name
  mkdir -p "build-fuzz/corpus-$name"
  echo "fuzzing $name"
  "$f" -max_total_time="${PELORIN_FUZZ_SECONDS:-60}" -rss_limit_mb=2048 -timeout=30 -max_len=65536 \
    "build-fuzz/corpus-$name" $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1 | tail -n 3
done
echo "fuzzing finished without findings"
