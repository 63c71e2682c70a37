#!/usr/bin/env bash
# scripts/run-dev.sh against a build tree whose program is a stand-in that writes where the XDG folders and the
# home folder send it, as WebKit does with its media registry: everything lands under build/demo, nothing in the
# home folder, and neither the accessibility registry's start line nor the bus's lines on starting the
# accessibility bus (which the program asks for, as GTK and WebKit do) reach the terminal. Then a second run while
# one runs: it hands its launch to the running program and ends with 0, leaving the first its runtime folder and
# its one stand-in.
set -euo pipefail
source_dir="$1"
if ! command -v dbus-run-session >/dev/null; then
  if [ -n "${CI:-}" ]; then echo "dbus-run-session is missing" >&2; exit 1; fi
  echo "dbus-run-session is missing: skipped"; exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build="$work/build"
mkdir -p "$build/src/app" "$work/home"
cat >"$build/src/app/brunq" <<'PROGRAM'
#!/usr/bin/env bash
for name in XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR; do
  folder="${!name:-$HOME/unset-$name}"
  mkdir -p "$folder/brunq-probe"
  echo "$name=$folder" >>"$PROBE"
done
echo "SpiRegistry daemon is running with well-known name - org.a11y.atspi.Registry"
# Asking for the accessibility bus makes the session's bus start it, and say so.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 || true
echo "the program's own line"
PROGRAM
chmod +x "$build/src/app/brunq"
out="$(cd "$source_dir" && HOME="$work/home" PROBE="$work/probe" XDG_CACHE_HOME= XDG_STATE_HOME= \
  scripts/run-dev.sh "$build" 2>&1)"
fail=0
demo="$(cd "$build" && pwd)/demo"
while IFS='=' read -r name folder; do
  case "$folder" in
    "$demo"/*) ;;
    *) echo "$name is $folder, outside $demo" >&2; fail=1 ;;
  esac
done <"$work/probe"
[ "$(wc -l <"$work/probe")" -eq 5 ] || { echo "the program did not report its folders" >&2; fail=1; }
if [ -n "$(find "$work/home" -mindepth 1 -print -quit)" ]; then
  echo "written to the home folder: $(find "$work/home" -mindepth 1)" >&2; fail=1
fi
case "$out" in *SpiRegistry*) echo "the registry's line reached the terminal" >&2; fail=1 ;; esac
case "$out" in *"activated service"* | *"Activating service"*) echo "the bus's activation lines reached the terminal: $out" >&2; fail=1 ;; esac
case "$out" in *"the program's own line"*) ;; *) echo "the program's output was lost: $out" >&2; fail=1 ;; esac

# The second run. The program stands in for the single-instance socket with a pipe in the runtime folder: the
# first copy makes it and waits for one launch on it (10 s at most), then runs on until the test lets it end; a
# later copy that finds the pipe writes its arguments there and ends with 0, as the real hand-over does. The
# stand-in notes each start and waits to be ended.
two="$work/two"
mkdir -p "$two/src/app" "$two/tools/standin"
cat >"$two/src/app/brunq" <<'PROGRAM'
#!/usr/bin/env bash
launches="$XDG_RUNTIME_DIR/launches"
if [ -p "$launches" ]; then echo "$*" >"$launches"; exit 0; fi
mkfifo "$launches"
exec 3<>"$launches"
touch "$XDG_RUNTIME_DIR/first-copy"
read -r -t 10 line <&3 || exit 1
echo "$line" >"$HANDED"
for _ in $(seq 200); do [ -e "$RELEASE" ] && exit 0; sleep 0.05; done
exit 1
PROGRAM
cat >"$two/tools/standin/brunq-standin" <<'STANDIN'
#!/usr/bin/env bash
echo started >>"$STARTS"
echo 1
exec sleep 600
STANDIN
chmod +x "$two/src/app/brunq" "$two/tools/standin/brunq-standin"
export HANDED="$work/handed" STARTS="$work/starts" RELEASE="$work/release"
(cd "$source_dir" && HOME="$work/home" scripts/run-dev.sh "$two" >"$work/first.out" 2>&1) &
first=$!
runtime="$two/demo/runtime"
for _ in $(seq 200); do [ -e "$runtime/first-copy" ] && break; sleep 0.05; done
second_status=0
# Bounded: a second run that starts a demo of its own would wait as long as its program.
(cd "$source_dir" && HOME="$work/home" timeout -k 2 5 scripts/run-dev.sh "$two" --from-the-second >"$work/second.out" 2>&1) ||
  second_status=$?
second="$(cat "$work/second.out")"
[ "$second_status" -eq 0 ] || { echo "the second run ended with $second_status: $second" >&2; fail=1; }
case "$second" in *"already runs"*) ;; *) echo "the second run did not say a demo runs: $second" >&2; fail=1 ;; esac
# Checked while the first still runs: once it ends, its own run removes the folder.
[ -e "$runtime/first-copy" ] || { echo "the second run emptied the first's runtime folder" >&2; fail=1; }
touch "$work/release"
wait "$first" || { echo "the first run failed: $(cat "$work/first.out")" >&2; fail=1; }
[ "$(cat "$HANDED" 2>/dev/null)" = "--from-the-second" ] || { echo "the launch handed over: $(cat "$HANDED" 2>/dev/null)" >&2; fail=1; }
[ "$(wc -l <"$STARTS")" -eq 1 ] || { echo "stand-ins started: $(wc -l <"$STARTS")" >&2; fail=1; }
exit "$fail"
