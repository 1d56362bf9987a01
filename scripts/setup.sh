#!/usr/bin/env bash
# Installs what building, running and testing need (Debian packages), when any is missing.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  qt6-base-dev libgl-dev libssl-dev zlib1g-dev libzip-dev libturbojpeg0-dev
  libgtest-dev libbenchmark-dev
  tigervnc-standalone-server tigervnc-viewer tightvncserver xfonts-base x11vnc xvfb
  sway wayvnc grim wev weston foot wl-clipboard libwayland-dev
  libvncserver-dev libx11-dev libxcb1-dev x11-utils x11-xserver-utils xauth xclip
  libasio-dev libsqlite3-dev libpq-dev postgresql unzip iproute2
  x11-apps xterm xdotool g++-mingw-w64-x86-64-posix
  dpkg-dev lintian desktop-file-utils
)
missing=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${PACKAGES[@]}" 2>&1 |
  grep -v '^installed ' || true)
[ -n "$missing" ] || exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
