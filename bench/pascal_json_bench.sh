#!/usr/bin/env bash
# What recording allocation stacks costs a real program: Free Pascal's JSON
# parser (bench/JsonBench.pas) plain, with KestrinMemLog at 0 (no stacks),
# 8 (the default) and 16 frames, and with the run-time library's heap tracer
# (-gh -gl, the tool Free Pascal users know), alternately, ROUNDS times each,
# pinned to one core CORE; prints a Markdown table of the best times and
# their ratios to the plain run.
# Usage: bench/pascal_json_bench.sh [BUILD_DIR] [PARSES] [ROUNDS] [CORE]
#   defaults: build, 300, 5, 2
set -euo pipefail
default_sizes=""
. "$(dirname "$0")/bench-env.sh" "${1:-build}"
parses=${2:-300}
rounds=${3:-5}
core=${4:-2}

runs=("plain:PascalJsonPlain.exe $parses"
      "log, no stacks (depth 0):PascalJsonLog.exe $parses 0"
      "log with stacks (depth 8, the default):PascalJsonLog.exe $parses 8"
      "log with stacks (depth 16):PascalJsonLog.exe $parses 16"
      "heap tracer (-gh -gl):PascalJsonHeaptrc.exe $parses")
cd "$build"
for round in $(seq "$rounds"); do
  for i in "${!runs[@]}"; do
    # shellcheck disable=SC2086
    taskset -c "$core" wine ${runs[$i]#*:} 2>/dev/null | tr -d '\r' |
      sed -n "s/^json /$i /p" >>"$work/times"
  done
done
best() { awk -v r="$1" '$1 == r { if (b == "" || $2 < b) b = $2 } END { print b }' "$work/times"; }
plain=$(best 0)
echo "| fcl-json, $parses parses of a 200-order document | best s | ratio to plain |"
echo "|---|---|---|"
for i in "${!runs[@]}"; do
  t=$(best "$i")
  printf '| %s | %s | %.2f |\n' "${runs[$i]%%:*}" "$t" "$(echo "$t / $plain" | bc -l)"
done
