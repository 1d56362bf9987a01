#!/usr/bin/env bash
# The Windows branches are never built here, so they are at least compiled: every source with a
# Windows branch goes through the MinGW-w64 compiler (syntax and types only, against Qt's and
# the libraries' headers of this machine). Exits 1 with the compiler's errors when one fails.
#   bash scripts/check-windows.sh BUILD_DIR     (the build that generated the ui_*.h headers)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-windows.sh BUILD_DIR}
cxx=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++ || true)
if [ -z "$cxx" ]; then
  echo "check-windows.sh: the MinGW-w64 compiler is not installed (scripts/setup.sh)" >&2
  exit 1
fi
qt=$(pkg-config --variable=includedir Qt6Core)
arch=$(gcc -print-multiarch)

# The libraries' headers are platform-neutral; only they are taken from the host, never its C
# library.
inc=$(mktemp -d -t pelorin-wininc.XXXXXX)
trap 'rm -rf "$inc"' EXIT
mkdir -p "$inc/openssl"
for h in zlib.h zconf.h zip.h zipconf.h; do
  for d in /usr/include /usr/include/"$arch"; do [ -e "$d/$h" ] && ln -s "$d/$h" "$inc/"; done
done
ln -s /usr/include/openssl/* "/usr/include/$arch/openssl/"* "$inc/openssl/"

flags=(-std=c++20 -fsyntax-only -Wno-attributes -DQT_NO_DEBUG -Isrc -I"$build/src" -I"$inc"
  -I"$qt" -I"$qt/QtCore" -I"$qt/QtGui" -I"$qt/QtWidgets" -I"$qt/QtNetwork")
while IFS= read -r d; do flags+=(-I"$d"); done < <(find "$build/src" -type d -path '*_autogen/include')

bad=0 n=0
while IFS= read -r f; do
  n=$((n + 1))
  if ! out=$("$cxx" "${flags[@]}" "$f" 2>&1); then
    echo "$out" | grep -E 'error' | head -20
    echo "check-windows.sh: $f does not compile for Windows"
    bad=1
  fi
done < <(grep -rlE '_WIN32|Q_OS_WIN' src services --include='*.cpp' | sort)
(( bad )) && exit 1
echo "windows: $n sources with Windows branches compile"
