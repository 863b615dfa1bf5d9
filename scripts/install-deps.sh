#!/usr/bin/env bash
# Installs everything the launcher needs to build, test and run its demo on Debian 12 (as root),
# and to cross-build the Windows launcher and run its tests under Wine (MinGW-w64, Wine, NSIS,
# osslsigncode for signing; GoogleTest is built from libgtest-dev's sources).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

pkgs=(
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev clang-tidy-16
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils imagemagick openbox dbus-x11
  chromium curl procps hyperfine locales strace
  tinyproxy nginx
  lintian appstream desktop-file-utils file
  at-spi2-core dbus python3-pyatspi
  python3-gi python3-gi-cairo gir1.2-webkit2-4.1
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 nsis osslsigncode
)
# Node.js may come from another packaging that already carries npm.
command -v npm >/dev/null 2>&1 || pkgs+=(nodejs npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Tests check that numbers are written the same under a desktop locale with a decimal comma.
if ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf-\?8'; then
  localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi

# Page tests drive Debian's Chromium through playwright-core (no browser download).
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/tests/shell/page/package.json" ] && [ ! -d "$here/tests/shell/page/node_modules/playwright-core" ]; then
  (cd "$here/tests/shell/page" && npm install --no-audit --no-fund)
fi
