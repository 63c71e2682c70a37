#!/usr/bin/env bash
# Runs a command on a private X server and D-Bus session: run_with_xvfb.sh <program> [args...]
set -euo pipefail
if ! command -v Xvfb >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "run_with_xvfb: Xvfb or dbus-run-session missing, skipped"; exit 77
fi
tmp="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
display=""
for n in $(seq 161 260); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "run_with_xvfb: no free display"; exit 1; }
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
export DISPLAY="$display" XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp"
unset WAYLAND_DISPLAY
status=0
dbus-run-session -- "$@" || status=$?
exit $status
