#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent), then the web project's npm packages.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git python3 lld
  # libraries
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libspdlog-dev libfmt-dev
  libssl-dev openssl libbrotli-dev brotli libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  # AAC (M4A) playback in the web views; the microphone for the main window's dictation; the elements WebKit's
  # media player looks for (fakevideosink, webvttenc), without which it warns on the terminal
  gstreamer1.0-libav gstreamer1.0-pulseaudio gstreamer1.0-plugins-bad
  libpulse-dev libavcodec-dev libavformat-dev libavutil-dev libswresample-dev libsoxr-dev
  libx11-dev libxext-dev libxrandr-dev libxcb1-dev libxcb-randr0-dev libpng-dev libsecret-1-dev libatspi2.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils x11-xkb-utils procps dbus dbus-x11 gnome-keyring libsecret-tools at-spi2-core librsvg2-common
  pulseaudio pulseaudio-utils espeak-ng sox ffmpeg desktop-file-utils imagemagick minisign zbar-tools
  # the program's pages in WebKitGTK under WebDriver, and the X clipboard they write
  webkit2gtk-driver xclip
  # xrandr: monitors made on the test X servers
  x11-xserver-utils
  # the web interface
  nodejs chromium
)

# One query for all of them: the warm path of `make run` stays quick.
declare -A installed=()
while read -r name state; do
  [ "$state" = "installed" ] && installed["$name"]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# apt-get stays quiet (-qq) while it reads the package lists and downloads: each step is announced first.
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: ${#missing[@]} of ${#PACKAGES[@]} packages are missing: ${missing[*]}"
  echo "install-deps: reading the package lists, then downloading and installing them (minutes on a fresh machine)"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  echo "install-deps: packages installed"
fi

# Node.js packages from some sources bundle npm and conflict with Debian's npm: add it only when missing.
if ! command -v npm >/dev/null 2>&1; then
  echo "install-deps: installing npm"
  ${SUDO:-} apt-get install -y -qq --no-install-recommends npm
fi

# The web tools run on Debian 12's own Node.js (18.20) and on newer ones; older ones cannot build the pages.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 18 || (a === 18 && b >= 19) ? 0 : 1)' 2>/dev/null; then
  echo "install-deps: the web build needs Node.js 18.19 or newer, but this machine has $(node --version 2>/dev/null || echo "no Node.js")." >&2
  echo "install-deps: install Debian 12's nodejs package (apt-get install nodejs) or a newer Node.js, then run this again." >&2
  exit 1
fi

here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/web/package-lock.json" ]; then
  stamp="$here/web/node_modules/.brunq-lock-stamp"
  if [ -L "$here/web/node_modules" ]; then
    # A linked folder belongs to another checkout: npm ci would empty it through the link.
    if [ ! -f "$stamp" ] || ! cmp -s "$here/web/package-lock.json" "$stamp"; then
      echo "install-deps: web/node_modules is a link and may not match web/package-lock.json; left as it is." >&2
    fi
  elif [ ! -f "$stamp" ] || ! cmp -s "$here/web/package-lock.json" "$stamp"; then
    echo "install-deps: installing the web project's packages (npm ci in web/, a minute or two)"
    (cd "$here/web" && npm ci --no-audit --no-fund)
    cp "$here/web/package-lock.json" "$stamp"
  fi
fi
