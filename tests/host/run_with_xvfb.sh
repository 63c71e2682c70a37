#!/usr/bin/env bash
# Runs a command on a private X server and D-Bus session (one that starts none of the machine's services but the
# accessibility bus): run_with_xvfb.sh <program> [args...]
set -euo pipefail
. "$(dirname "$0")/../support/missing_facility.sh"
. "$(dirname "$0")/../support/private_bus.sh"
for tool in Xvfb dbus-run-session; do
  command -v "$tool" >/dev/null || missing_facility run_with_xvfb "$tool is missing"
done
tmp="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
. "$(dirname "$0")/start_xvfb.sh"
start_xvfb
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp"
unset WAYLAND_DISPLAY
# The toolkit asks the session for the accessibility bus when it starts (and warns without it): that one service
# of the machine's (at-spi2-core) is the bus's to start, nothing else.
private_bus "$tmp/dbus" org.a11y.Bus
status=0
dbus-run-session --config-file="$PRIVATE_BUS_CONFIG" -- "$@" || status=$?
exit $status
