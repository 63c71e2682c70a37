#!/usr/bin/env bash
# Runs a program inside a private D-Bus session with its own unlocked gnome-keyring (secrets component only),
# under a temporary HOME; the bus starts none of the machine's services (not the keyring either: this script
# starts its own), so the real Secret Service path is exercised without touching the user's keyring.
# Usage: run_with_keyring.sh <program> [args...]. When the tools are missing it exits 77 (skipped), or fails
# under CI.
set -euo pipefail

if [ -z "${BRUNQ_KEYRING_INNER:-}" ]; then
  . "$(dirname "$0")/../support/missing_facility.sh"
  . "$(dirname "$0")/../support/private_bus.sh"
  for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
    command -v "$tool" >/dev/null 2>&1 || missing_facility run_with_keyring "$tool is missing"
  done
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/brunq-keyring-XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
  chmod 700 "$tmp/run"
  private_bus "$tmp/dbus"
  status=0
  env -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK -u DBUS_SESSION_BUS_ADDRESS -u BRUNQ_TEST_CREDENTIALS \
    BRUNQ_KEYRING_INNER=1 HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
    XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run" \
    dbus-run-session --config-file="$PRIVATE_BUS_CONFIG" -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the private session: start the keyring daemon in the foreground (so this script owns its pid) with
# the login keyring unlocked by a password on its standard input.
printf '%s' "brunq-test-password" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$HOME/keyring-daemon.log" 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT

ready=0
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "run_with_keyring: the secret service did not come up" >&2
  cat "$HOME/keyring-daemon.log" >&2 || true
  exit 1
fi

"$@"
