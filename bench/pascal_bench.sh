#!/usr/bin/env bash
# KestrinMemLog's wrapper against the plain memory manager: runs
# PascalMemPlain.exe and PascalMemLog.exe (bench/MemLogBench.pas) alternately,
# ROUNDS times each, pinned to one core CORE (and once more on the four cores
# from CORE on, for the threads), and prints a Markdown table of the best
# times and the ratios (the log against one write of the same bytes).
# Usage: bench/pascal_bench.sh [BUILD_DIR] [OPERATIONS] [ROUNDS] [CORE]
#   defaults: build, 4000000, 3, 2
set -euo pipefail
default_sizes=""
. "$(dirname "$0")/bench-env.sh" "${1:-build}"
operations=${2:-4000000}
rounds=${3:-3}
core=${4:-2}

cd "$build"
for round in $(seq "$rounds"); do
  for exe in PascalMemPlain PascalMemLog; do
    taskset -c "$core" wine "./$exe.exe" "$operations" | tr -d '\r' | sed "s/^/$exe /" >>"$work/times"
    taskset -c "$core-$((core + 3))" wine "./$exe.exe" "$operations" | tr -d '\r' |
      sed -n "s/^threads /$exe threads_4_cores /p" >>"$work/times"
  done
done
best() { awk -v e="$1" -v n="$2" '$1 == e && $2 == n { if (b == "" || $3 < b) b = $3 } END { print b }' "$work/times"; }
echo "| work ($operations operations) | plain s | wrapped s | wrapped/plain |"
echo "|---|---|---|---|"
for name in churn objects strings moves threads threads_4_cores; do
  plain=$(best PascalMemPlain "$name")
  wrapped=$(best PascalMemLog "$name")
  printf '| %s | %s | %s | %.2f |\n' "$name" "$plain" "$wrapped" "$(echo "$wrapped / $plain" | bc -l)"
done
log=$(best PascalMemLog log)
floor=$(best PascalMemLog log_floor)
printf '| log of 100000 live blocks (floor: one write of its bytes) | %s | %s | %.2f |\n' \
  "$floor" "$log" "$(echo "$log / $floor" | bc -l)"
plainlog=$(best PascalMemLog log_no_table)
printf '| the same log with its table of stacks (plain: without it) | %s | %s | %.2f |\n' \
  "$plainlog" "$log" "$(echo "$log / $plainlog" | bc -l)"
