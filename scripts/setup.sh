#!/usr/bin/env bash
# Installs what building, running and testing need, with apt-get, when missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  nlohmann-json3-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  tmux procps
  xvfb xterm xdotool x11-utils
  qt6-base-dev libqrencode-dev fonts-wqy-microhei dbus netcat-openbsd libx11-dev trayer
  libboost-dev libsqlite3-dev libvterm-dev libcurl4-openssl-dev
  chromium
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev clang-tidy-16 clang-format-16 lld
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The web viewer's packages (xterm.js, esbuild, puppeteer-core), exactly as
# pinned in its lock file. Node.js and npm come with the machine; Debian's npm
# package would conflict with them.
if ! command -v npm >/dev/null; then
  echo "npm is missing: install Node.js 20 or later (it brings npm)" >&2
  exit 1
fi
web="$(cd "$(dirname "$0")/.." && pwd)/web"
if [ ! -f "$web/node_modules/.package-lock.json" ] || ! cmp -s "$web/package-lock.json" "$web/node_modules/.package-lock.json.installed" 2>/dev/null; then
  (cd "$web" && npm ci --no-audit --no-fund --ignore-scripts && cp package-lock.json node_modules/.package-lock.json.installed)
fi
