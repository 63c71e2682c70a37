#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent), then the web project's npm packages.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git python3
  # libraries
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libspdlog-dev libfmt-dev
  libssl-dev openssl libbrotli-dev brotli libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libpulse-dev libavcodec-dev libavformat-dev libavutil-dev libswresample-dev
  libx11-dev libxrandr-dev libpng-dev libsecret-1-dev libatspi2.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libsoxr-dev libspeexdsp-dev
  xvfb xauth x11-utils x11-xkb-utils procps dbus dbus-x11 gnome-keyring libsecret-tools
  pulseaudio pulseaudio-utils espeak-ng sox ffmpeg desktop-file-utils imagemagick
  # the web interface
  nodejs chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js packages from some sources bundle npm and conflict with Debian's npm: add it only when missing.
if ! command -v npm >/dev/null 2>&1; then
  ${SUDO:-} apt-get install -y -qq --no-install-recommends npm
fi

here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/web/package-lock.json" ]; then
  stamp="$here/web/node_modules/.brunq-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/web/package-lock.json" "$stamp"; then
    (cd "$here/web" && npm ci --no-audit --no-fund)
    cp "$here/web/package-lock.json" "$stamp"
  fi
fi
