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
# Binds a Unix socket at $1, as a program listening there leaves one (perl-base is on every Debian system).
bind_socket() {
  perl -e 'use Socket; socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die $!; bind($s, pack_sockaddr_un($ARGV[0])) or die $!' "$1"
}
export -f bind_socket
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
# first copy makes it and waits for one launch on it (60 s at most), then runs on until the test lets it end; a
# later copy that finds the pipe writes its arguments there and ends with 0, as the real hand-over does. The first
# copy also binds a socket there, as the real one listens on its own. The stand-in notes each start and waits to
# be ended.
two="$work/two"
mkdir -p "$two/src/app" "$two/tools/standin"
cat >"$two/src/app/brunq" <<'PROGRAM'
#!/usr/bin/env bash
launches="$XDG_RUNTIME_DIR/launches"
if [ -p "$launches" ]; then echo "$*" >"$launches"; exit 0; fi
mkfifo "$launches"
exec 3<>"$launches"
bind_socket "$XDG_RUNTIME_DIR/brunq-test.sock"
touch "$XDG_RUNTIME_DIR/first-copy"
read -r -t 60 line <&3 || exit 1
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
(cd "$source_dir" && HOME="$work/home" timeout -k 2 30 scripts/run-dev.sh "$two" --from-the-second >"$work/second.out" 2>&1) ||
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

# A later run while the demo is still starting: its program has been started but listens nowhere yet. The program
# notes every copy that finds nobody to hand over to (one that runs on its own), and the first copy comes up only
# when the test lets it. The later run waits for it, bounded, and then hands over; one whose bound passes first
# starts nothing. Then the stand-in ends on its own, and the run says so while the program runs on.
three="$work/three"
mkdir -p "$three/src/app" "$three/tools/standin"
cat >"$three/src/app/brunq" <<'PROGRAM'
#!/usr/bin/env bash
launches="$XDG_RUNTIME_DIR/launches"
if [ -p "$launches" ]; then echo "$*" >"$launches"; exit 0; fi
echo "$*" >>"$OWN"
touch "$XDG_RUNTIME_DIR/program-started"
up=0
for _ in $(seq 400); do [ -e "$UP" ] && { up=1; break; }; sleep 0.05; done
[ "$up" -eq 1 ] || exit 1
mkfifo "$launches"
exec 3<>"$launches"
bind_socket "$XDG_RUNTIME_DIR/brunq-test.sock"
read -r -t 20 line <&3 || exit 1
echo "$line" >"$HANDED"
for _ in $(seq 400); do [ -e "$RELEASE" ] && exit 0; sleep 0.05; done
exit 1
PROGRAM
cat >"$three/tools/standin/brunq-standin" <<'STANDIN'
#!/usr/bin/env bash
echo 1
for _ in $(seq 400); do [ -e "$STANDIN_END" ] && exit 3; sleep 0.05; done
exit 0
STANDIN
chmod +x "$three/src/app/brunq" "$three/tools/standin/brunq-standin"
rm -f "$HANDED" "$RELEASE"
export OWN="$work/own" UP="$work/up" STANDIN_END="$work/standin-end"
# Waits (bounded) until file $1 holds text $2.
holds() {
  for _ in $(seq 400); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "$1 never said \"$2\": $(cat "$1" 2>/dev/null)" >&2
  return 1
}
(cd "$source_dir" && HOME="$work/home" scripts/run-dev.sh "$three" >"$work/first3.out" 2>&1) &
first=$!
runtime="$three/demo/runtime"
for _ in $(seq 200); do [ -e "$runtime/program-started" ] && break; sleep 0.05; done
[ -e "$runtime/program-started" ] || { echo "the first run's program did not start" >&2; fail=1; }

late_status=0
(cd "$source_dir" && HOME="$work/home" BRUNQ_DEMO_WAIT_SECONDS=1 timeout -k 2 20 scripts/run-dev.sh "$three" --late \
  >"$work/late.out" 2>&1) || late_status=$?
[ "$late_status" -eq 1 ] || { echo "a run whose wait ran out ended with $late_status: $(cat "$work/late.out")" >&2; fail=1; }
case "$(cat "$work/late.out")" in *"did not bring its program up"*) ;;
  *) echo "a run whose wait ran out did not say why: $(cat "$work/late.out")" >&2; fail=1 ;; esac

second_status=0
(cd "$source_dir" && HOME="$work/home" timeout -k 2 60 scripts/run-dev.sh "$three" --while-starting \
  >"$work/second3.out" 2>&1) &
second=$!
holds "$work/second3.out" "waiting for its program" || fail=1
touch "$UP"
wait "$second" || second_status=$?
[ "$second_status" -eq 0 ] || { echo "the run during the start ended with $second_status: $(cat "$work/second3.out")" >&2; fail=1; }
[ "$(wc -l <"$OWN")" -eq 1 ] || { echo "copies that ran on their own (by their arguments): $(tr '\n' '|' <"$OWN")" >&2; fail=1; }
[ "$(cat "$HANDED" 2>/dev/null)" = "--while-starting" ] ||
  { echo "the launch handed over during the start: $(cat "$HANDED" 2>/dev/null)" >&2; fail=1; }

touch "$STANDIN_END"
holds "$work/first3.out" "the stand-in service has ended (exit status 3)" || fail=1
touch "$RELEASE"
wait "$first" || { echo "the first run failed: $(cat "$work/first3.out")" >&2; fail=1; }
exit "$fail"
