#!/usr/bin/env bash
# The demo of `make run`: the stand-in service and speech provider on loopback, then the program against
# them. It runs apart from the user's desktop: its own XDG data, config, cache, state and runtime folders under the
# build tree and its own D-Bus session, so it registers no start-at-login entry or link handler for this binary,
# and nothing it starts (the bus and the accessibility bus it launches) outlives it.
set -euo pipefail
build="${1:-build}"
shift || true
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
build="$(cd "$build" && pwd)"
demo="$build/demo"

# Whether the demo that owns `runtime` is this build folder's live run and its program listens on its
# single-instance socket. A folder left by a run that was killed names a process that has ended.
demo_listens() {
  local runtime="$1" pid socket
  pid="$(head -n1 "$runtime/demo-pid" 2>/dev/null)" || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  for socket in "$runtime"/*.sock; do
    [ -S "$socket" ] && return 0
  done
  return 1
}

if [ -z "${BRUNQ_DEMO_SESSION:-}" ]; then
  runtime="$demo/runtime"
  mkdir -p "$demo/data" "$demo/config" "$demo/cache" "$demo/state"
  # The user's sound server and display stay reachable although the runtime folder is our own.
  user_runtime="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}"
  if [ -z "${PULSE_SERVER:-}" ] && [ -S "$user_runtime/pulse/native" ]; then
    export PULSE_SERVER="unix:$user_runtime/pulse/native"
  fi
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
    export WAYLAND_DISPLAY="$user_runtime/$WAYLAND_DISPLAY"
  fi
  # WebKit's media registry and caches go to the cache folder: nothing is written outside build/demo.
  export XDG_DATA_HOME="$demo/data" XDG_CONFIG_HOME="$demo/config" XDG_CACHE_HOME="$demo/cache" \
    XDG_STATE_HOME="$demo/state" XDG_RUNTIME_DIR="$runtime"
  # No settings daemon and no virtual file systems. GTK's own accessibility bridge stays off (NO_AT_BRIDGE); the
  # program's call detection reads other windows through AT-SPI, which starts the accessibility bus inside the
  # private session below, so it ends with that session.
  export GSETTINGS_BACKEND=memory GIO_USE_VFS=local NO_AT_BRIDGE=1
  # No keyring in this session: the sign-in stays in the demo's own credential store, so it lasts from one run to
  # the next, as the stand-in's users and meetings do (below).
  mkdir -p "$demo/credentials"
  chmod 700 "$demo/credentials"
  export BRUNQ_TEST_CREDENTIALS="file:$demo/credentials"

  # One demo at a time on this build folder: the run that holds this lock owns the runtime folder, the stand-in
  # and its state. A later run touches none of them: its program, in the same folders, hands its launch to the
  # running one (which comes to the front) through the single-instance socket, and ends. While the demo is still
  # starting (no program of its own listening yet) the later run waits for it, bounded: a program started earlier
  # would find nobody to hand over to and run on its own, outside the demo's session.
  exec 9>"$demo/run-dev.lock"
  if ! flock -n 9; then
    owner=0
    if ! demo_listens "$runtime"; then
      wait_s="${BRUNQ_DEMO_WAIT_SECONDS:-120}"
      echo "run-dev: a demo is starting on $demo; waiting for its program (at most $wait_s s)"
      deadline=$((SECONDS + wait_s))
      until demo_listens "$runtime"; do
        if flock -n 9; then
          owner=1
          break
        fi
        if [ "$SECONDS" -ge "$deadline" ]; then
          echo "run-dev: the demo on $demo did not bring its program up within $wait_s s; nothing started" >&2
          exit 1
        fi
        sleep 0.2
      done
    fi
    if [ "$owner" -eq 0 ]; then
      echo "run-dev: a demo already runs on $demo; this launch goes to its program"
      if [ -s "$runtime/standin-url" ]; then
        BRUNQ_API_URL="$(head -n1 "$runtime/standin-url")"
        export BRUNQ_API_URL BRUNQ_ANALYTICS_URL="$BRUNQ_API_URL"
      fi
      exec "$build/src/app/brunq" "$@" 9>&-
    fi
    echo "run-dev: the demo that was starting on $demo ended before its program came up; this run starts its own"
  fi

  rm -rf "$runtime"
  mkdir -p "$runtime"
  chmod 700 "$runtime"
  # Names this run as the runtime folder's owner, for a later run waiting on its program.
  echo "$$" >"$runtime/demo-pid"
  # The window icon, where the icon theme looks for it.
  icons="$demo/data/icons/hicolor/scalable/apps"
  mkdir -p "$icons"
  cp -f "$here/data/icons/io.brunq.desktop.svg" "$icons/"
  export BRUNQ_DEMO_SESSION=1
  # The session's bus daemons say expected things on every start: that they may not raise their limit of open
  # files (a container or an unprivileged root), that they start and started the accessibility bus and registry,
  # and that the registry is running (on its standard output). Those lines are left out of what they write; the
  # stand-in and the program write to this terminal untouched (the inner run reopens it through this shell's
  # descriptor 3).
  exec 3>&2
  export BRUNQ_DEMO_STDERR="/proc/$$/fd/3"
  # Raise the soft limit of open files to the hard one, where the daemons would try to.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  status=0
  dbus-run-session -- "$0" "$build" "$@" 9>&- \
    > >(grep --line-buffered -v -e 'SpiRegistry daemon is running') \
    2> >(grep --line-buffered -v -e 'Failed to set fd limit' -e 'SpiRegistry daemon is running' \
      -e "Activating service name='org\.a11y\." -e "Successfully activated service 'org\.a11y\." >&2) || status=$?
  rm -rf "$runtime"
  exit "$status"
fi

if [ -n "${BRUNQ_DEMO_STDERR:-}" ] && [ -w "$BRUNQ_DEMO_STDERR" ]; then
  exec 2>"$BRUNQ_DEMO_STDERR"
fi
unset BRUNQ_DEMO_STDERR

pids=()
portfile="$(mktemp)"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -f "$portfile"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

standin=""
if [ -x "$build/tools/standin/brunq-standin" ]; then
  # Its users (one id per e-mail), sessions and recorded meetings stay in build/demo: after a crash the next run
  # signs in as the same user and finishes the meeting left behind.
  "$build/tools/standin/brunq-standin" --port 0 --demo --demo-state "$demo/standin-state.json" >"$portfile" &
  standin=$!
  pids+=("$standin")
  for _ in $(seq 50); do [ -s "$portfile" ] && break; sleep 0.1; done
  port="$(head -n1 "$portfile")"
  export BRUNQ_API_URL="http://127.0.0.1:${port}"
  # Analytics batches (sent only with BRUNQ_TEST_ANALYTICS_KEY set) go to the stand-in as well.
  export BRUNQ_ANALYTICS_URL="$BRUNQ_API_URL"
  echo "run-dev: stand-in service on $BRUNQ_API_URL"
  # A second run hands its launch over with this address, should the program have to start on its own after all.
  echo "$BRUNQ_API_URL" >"$XDG_RUNTIME_DIR/standin-url"
fi
echo "run-dev: data, settings and sign-in of this demo stay in $demo"

"$build/src/app/brunq" "$@" &
program=$!
pids+=("$program")
status=0
if [ -n "$standin" ]; then
  # The stand-in ending first (it failed, or something stopped it) is said once; the program runs on without it.
  ended=""
  wait -n -p ended "$standin" "$program" || status=$?
  if [ "$ended" = "$standin" ]; then
    how="exit status $status"
    [ "$status" -gt 128 ] && how="signal $((status - 128))"
    echo "run-dev: the stand-in service has ended ($how); the program runs on, its calls to the service fail"
    status=0
    wait "$program" || status=$?
  fi
else
  wait "$program" || status=$?
fi
exit "$status"
