#!/usr/bin/env bash
# Runs a program on a private X server inside a private D-Bus session, where the accessibility bus starts on
# demand (at-spi2-core) and nothing else of the machine's does: run_with_a11y_bus.sh <program> [args...].
# Missing tools skip the test, or fail it when CI is set.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../support/missing_facility.sh"
. "$here/../support/private_bus.sh"
for tool in Xvfb dbus-run-session xwininfo xprop; do
  command -v "$tool" >/dev/null || missing_facility run_with_a11y_bus "$tool is missing"
done
[ -x /usr/libexec/at-spi-bus-launcher ] || missing_facility run_with_a11y_bus "at-spi-bus-launcher is missing"
[ -x "${BRUNQ_CHROMIUM:-/usr/bin/chromium}" ] || missing_facility run_with_a11y_bus "chromium is missing"
tmp="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
. "$here/../host/start_xvfb.sh"
start_xvfb
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
private_bus "$tmp/dbus" org.a11y.Bus
status=0
dbus-run-session --config-file="$PRIVATE_BUS_CONFIG" -- "$@" || status=$?
exit $status
