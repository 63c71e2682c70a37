#!/usr/bin/env bash
# Runs every benchmark program of the build, then the page benchmarks in Chromium.
set -euo pipefail
build="${1:-build-test}"
status=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
if [ -x "$build/tools/standin/brunq-standin" ] && command -v node >/dev/null; then
  (cd web && node e2e/ensure-build.mjs) || status=1
  for b in bench/web/*_bench.mjs; do
    echo "== $(basename "$b" .mjs)"
    BRUNQ_STANDIN="$build/tools/standin/brunq-standin" node "$b" || status=1
  done
fi
exit $status
