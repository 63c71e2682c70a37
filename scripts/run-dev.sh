#!/usr/bin/env bash
# Starts the stand-in service and speech provider on loopback, then the program against them.
set -euo pipefail
build="${1:-build}"
shift || true
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -x "$build/tools/standin/brunq-standin" ]; then
  portfile="$(mktemp)"
  "$build/tools/standin/brunq-standin" --port 0 --demo >"$portfile" &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$portfile" ] && break; sleep 0.1; done
  port="$(head -n1 "$portfile")"
  export BRUNQ_API_URL="http://127.0.0.1:${port}"
  # Analytics batches (sent only with BRUNQ_TEST_ANALYTICS_KEY set) go to the stand-in as well.
  export BRUNQ_ANALYTICS_URL="$BRUNQ_API_URL"
  echo "run-dev: stand-in service on $BRUNQ_API_URL"
fi

"$build/src/app/brunq" "$@"
