#!/usr/bin/env bash
# scripts/run-dev.sh against a build tree whose program is a stand-in that writes where the XDG folders and the
# home folder send it, as WebKit does with its media registry: everything lands under build/demo, nothing in the
# home folder, and neither the accessibility registry's start line nor the bus's lines on starting the
# accessibility bus (which the program asks for, as GTK and WebKit do) reach the terminal.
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
exit "$fail"
