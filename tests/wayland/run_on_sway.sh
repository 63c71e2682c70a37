#!/usr/bin/env bash
# Runs a Wayland test program: run_on_sway.sh <program> [args...]. The program starts its own headless sway
# sessions (tests/support/wayland_session.h), each with a private runtime folder and session bus; this wrapper
# checks that what they need is installed, gives the program a private HOME and leaves it no desktop of the
# caller's.
set -euo pipefail
. "$(dirname "$0")/../support/missing_facility.sh"
for tool in sway swaymsg grim Xwayland dbus-daemon; do
  command -v "$tool" >/dev/null || missing_facility run_on_sway "$tool is missing"
done
if [ "$(id -u)" = 0 ]; then
  command -v unshare >/dev/null || missing_facility run_on_sway "unshare is missing (sway runs in a user namespace as root)"
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp"
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS XDG_SESSION_TYPE
status=0
"$@" || status=$?
exit $status
