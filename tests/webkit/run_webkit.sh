#!/usr/bin/env bash
# Runs a WebKitGTK page test of the real program: a private X server and D-Bus session (one that starts none of
# the machine's services but the accessibility bus) and a temporary HOME, with the program, the stand-in service
# and WebKitWebDriver started by the test itself.
#   run_webkit.sh <test.mjs> <brunq> <brunq-standin> <web dist folder> <folder for failure logs> [more arguments]
set -euo pipefail
script="$1" brunq="$2" standin="$3" dist="$4" folder="$5"
shift 5

. "$(dirname "$0")/../support/missing_facility.sh"
. "$(dirname "$0")/../support/private_bus.sh"
for tool in Xvfb dbus-run-session WebKitWebDriver node xclip import; do
  command -v "$tool" >/dev/null || missing_facility webkit "$tool is missing"
done
[ -f "$dist/index.html" ] || missing_facility webkit "no web build in $dist (run npm run build in web/)"

tmp="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  # A web process of the program may still be writing there for a moment after the program ended; the test's
  # outcome never depends on this removal.
  rm -rf "$tmp" 2>/dev/null || rm -rf "$tmp" 2>/dev/null || true
}
trap cleanup EXIT
. "$(dirname "$0")/../host/start_xvfb.sh"
start_xvfb
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" BRUNQ_STANDIN="$standin"
# Software rendering under Xvfb: no shader cache to write (and to outlive the program) in the temporary HOME.
export MESA_SHADER_CACHE_DISABLE=true
unset WAYLAND_DISPLAY
# The toolkit asks the session for the accessibility bus when it starts (and warns without it): that one service
# of the machine's (at-spi2-core) is the bus's to start, nothing else.
private_bus "$tmp/dbus" org.a11y.Bus
status=0
dbus-run-session --config-file="$PRIVATE_BUS_CONFIG" -- node "$script" "$brunq" "$folder" "$@" || status=$?
exit $status
