#!/usr/bin/env bash
# Smoke test of the real program: a private X server and D-Bus session (one that starts none of the machine's
# services but the accessibility bus), the main window opens at its declared size with the embedded main page,
# and the page paints its content.
#   smoke_test.sh <brunq> <web dist folder>
set -euo pipefail
brunq="$1"
dist="${2:-}"

. "$(dirname "$0")/../support/missing_facility.sh"
. "$(dirname "$0")/../support/private_bus.sh"
for tool in Xvfb dbus-run-session xwininfo xprop import identify; do
  command -v "$tool" >/dev/null || missing_facility smoke "$tool is missing"
done
if [ -n "$dist" ] && [ ! -f "$dist/index.html" ]; then
  missing_facility smoke "no web build in $dist (run npm run build in web/)"
fi

tmp="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

. "$(dirname "$0")/start_xvfb.sh"
start_xvfb

mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data"
export XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export BRUNQ_LOG="warn,brunq_desktop_lib::host=debug,brunq_desktop_lib::shortcuts=info"
unset WAYLAND_DISPLAY
# The toolkit asks the session for the accessibility bus when it starts (and warns without it): that one service
# of the machine's (at-spi2-core) is the bus's to start, nothing else.
private_bus "$tmp/dbus" org.a11y.Bus

dbus-run-session --config-file="$PRIVATE_BUS_CONFIG" -- "$brunq" >"$tmp/out.log" 2>&1 &
app_pid=$!

fail() {
  echo "smoke: $*"
  echo "---- program output"; cat "$tmp/out.log"
  exit 1
}

# The host's probe reports the first paint of the page, with what #root holds.
for _ in $(seq 600); do
  grep -q "host: main painted" "$tmp/out.log" && break
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended early"
  sleep 0.1
done
report="$(grep -m1 "host: main painted" "$tmp/out.log" || true)"
[ -n "$report" ] || fail "no paint within 60 s"
echo "smoke: $report"
grep -q '"title":"Brunq"' <<<"$report" || fail "the page is not the main page"
root="$(sed -n 's/.*"root":\([0-9-]*\).*/\1/p' <<<"$report")"
[ "${root:--1}" -ge 1 ] || fail "the page rendered nothing into #root"

# The plugins came up in their order.
order="$(sed -n 's/.*host: plugin \([a-z-]*\) initialised.*/\1/p' "$tmp/out.log" | tr '\n' ' ')"
expected="single-instance deep-link opener notification updater global-shortcut autostart navigation-guard "
[ "$order" = "$expected" ] || fail "plugin order was: $order"

# The main window: title, size, centred on the 1600x1000 screen, minimum size.
# (The tray's status icon is a window of the program's class and title too: the largest of them is the main one.)
line="$(xwininfo -root -tree | grep '"Brunq": ("io.brunq.desktop"' |
  awk '{ if (match($0, /[0-9]+x[0-9]+\+/)) { split(substr($0, RSTART, RLENGTH - 1), d, "x"); print d[1] * d[2], $0 } }' |
  sort -rn | head -n1 | cut -d' ' -f2-)"
[ -n "$line" ] || fail "no main window"
id="$(awk '{print $1}' <<<"$line")"
geometry="$(grep -o '[0-9]*x[0-9]*+[0-9]*+[0-9]*' <<<"$line" | head -n1)"
[ "$geometry" = "1100x760+250+120" ] || fail "main window geometry $geometry"
xprop -id "$id" WM_NORMAL_HINTS | grep -q "minimum size: 760 by 520" || fail "no 760x520 minimum size"

# The screen shows the page, not an empty window: a rendered page has many colours (text, controls). The first
# paint reaches the X window a little later on a loaded machine: look again for up to 30 s.
for _ in $(seq 60); do
  import -window root "$tmp/shot.png"
  colours="$(identify -format '%k' "$tmp/shot.png")"
  [ "$colours" -gt 50 ] && break
  sleep 0.5
done
echo "smoke: screenshot has $colours colours"
[ "$colours" -gt 50 ] || fail "the screenshot looks blank ($colours colours)"

# A polite stop ends the loop with status 0 (the session passes the program's status on).
program="$(pgrep -P "$app_pid" -x "$(basename "$brunq" | cut -c1-15)" || true)"
[ -n "$program" ] || fail "no program process under the session"

# A second copy on the same data folder hands its launch to the first through the socket of their runtime folder.
status=0
timeout 30 "$brunq" >"$tmp/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "a second launch beside the first ended with status $status: $(cat "$tmp/second.log")"
# A shortcut's action from the command line goes to the first copy, which ignores it with no recording.
status=0
timeout 30 "$brunq" --action pause >"$tmp/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "an action launch ended with status $status: $(cat "$tmp/second.log")"
for _ in $(seq 300); do
  grep -q "shortcuts: pause ignored: the shortcuts are off" "$tmp/out.log" && break
  sleep 0.1
done
grep -q "shortcuts: pause ignored: the shortcuts are off" "$tmp/out.log" || fail "the action did not reach the first copy"
# From another runtime folder it cannot reach the first: one error line naming the holder, status 1.
mkdir -p "$tmp/run2"
chmod 700 "$tmp/run2"
status=0
XDG_RUNTIME_DIR="$tmp/run2" timeout 30 "$brunq" >"$tmp/second.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a copy from another runtime folder ended with status $status: $(cat "$tmp/second.log")"
[ "$(wc -l <"$tmp/second.log")" -eq 1 ] || fail "a copy from another runtime folder said: $(cat "$tmp/second.log")"
grep -q "Brunq is already running on the library in $tmp/data/io.brunq.desktop (process $program)" "$tmp/second.log" ||
  fail "a copy from another runtime folder said: $(cat "$tmp/second.log")"
# An action reaches no copy from there either, and starts none: status 1.
status=0
XDG_RUNTIME_DIR="$tmp/run2" timeout 30 "$brunq" --action pause >"$tmp/second.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "an action from another runtime folder ended with status $status: $(cat "$tmp/second.log")"
grep -q -- "--action pause: Brunq is not running" "$tmp/second.log" ||
  fail "an action from another runtime folder said: $(cat "$tmp/second.log")"
kill -0 "$program" 2>/dev/null || fail "the first copy ended"
kill -TERM "$program"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
# A start and a stop the toolkit has nothing to say about.
if grep -q -e "-CRITICAL \*\*" "$tmp/out.log"; then fail "the toolkit complained: $(grep -e "-CRITICAL \*\*" "$tmp/out.log")"; fi
echo "smoke: ok"
