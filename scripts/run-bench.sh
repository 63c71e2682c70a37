#!/usr/bin/env bash
# Runs every benchmark program of the build, then the page benchmarks in Chromium, and closes with one table
# of the figures the programs report as lines of the form (bench/bench_report.h)
#   BENCH-RESULT<TAB>measure<TAB>ours<TAB>reference<TAB>unit<TAB>goal
# A goal ">=R" or "<=R" bounds ours / reference, both measured in the same run; "<=+D" bounds ours - reference
# (ours may exceed the reference by at most D of their unit); "ours<=X" bounds ours itself; "-" is none (a measure
# without a reference). Figures in dB show no ratio.
set -euo pipefail
build="${1:-build-bench}"
status=0
results="$(mktemp)"
trap 'rm -f "$results"' EXIT

# Runs one program, its output shown as it comes and its result lines kept.
run() {
  local name="$1"
  shift
  echo "== $name"
  local out
  out="$(mktemp)"
  "$@" | tee "$out" || status=1
  grep -a $'^BENCH-RESULT\t' "$out" >>"$results" || true
  rm -f "$out"
}

for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  run "$(basename "$b")" "$b"
done
if [ -x "$build/tools/standin/brunq-standin" ] && command -v node >/dev/null; then
  (cd web && node e2e/ensure-build.mjs) || status=1
  for b in bench/web/*_bench.mjs; do
    BRUNQ_STANDIN="$build/tools/standin/brunq-standin" run "$(basename "$b" .mjs)" node "$b"
  done
fi

echo
echo "== results"
awk -F'\t' '
  function held(goal, ratio, ours, reference,   op, bound) {
    if (goal == "-" || goal == "") return "-"
    if (substr(goal, 1, 6) == "ours<=") return (ours <= substr(goal, 7) + 0) ? "held" : "NOT HELD"
    op = substr(goal, 1, 2); bound = substr(goal, 3) + 0
    if (op == "<=" && substr(goal, 3, 1) == "+") return (ours - reference <= bound) ? "held" : "NOT HELD"
    if (ratio == "-") return "no reference"
    if (op == ">=") return (ratio + 0 >= bound) ? "held" : "NOT HELD"
    if (op == "<=") return (ratio + 0 <= bound) ? "held" : "NOT HELD"
    return "?"
  }
  BEGIN { printf "%-52s %12s %12s %-10s %8s %10s %s\n", "measure", "ours", "reference", "unit", "ratio", "goal", "held" }
  {
    # The goal is judged on the exact ratio; the table shows it to four digits.
    ratio = "-"; shown = "-"
    if ($5 != "dB" && $4 + 0 != 0) { ratio = $3 / $4; shown = sprintf("%.4g", ratio) }
    printf "%-52s %12.4g %12.4g %-10s %8s %10s %s\n", $2, $3, $4, $5, shown, $6, held($6, ratio, $3 + 0, $4 + 0)
  }' "$results"
exit $status
