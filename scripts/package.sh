#!/usr/bin/env bash
# Builds the Debian packages from a Release build: pelorin (the application and its companion)
# and pelorin-server (the directory service and the repeater with their systemd units).
#   bash scripts/package.sh            packages in build-release/packages/
#   PELORIN_MAINTAINER="Name <mail>"   the packages' Maintainer field
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${PELORIN_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh
bin=${PELORIN_BUILD_DIR:-$PWD/build-release}
extra=()
[ -z "${PELORIN_MAINTAINER:-}" ] || extra+=(-DPELORIN_MAINTAINER="$PELORIN_MAINTAINER")
cmake -S . -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELORIN_TESTS=OFF "${extra[@]}" >/dev/null
cmake --build "$bin" -j "$(nproc)"
cpack -G DEB --config "$bin/CPackConfig.cmake" -B "$bin/packages"
ls -1 "$bin"/packages/*.deb
