#!/usr/bin/env bash
# The comparison against its floor: for each log size and order, writes the
# benchmark's logs (bench/loggen.cpp) and runs floor.exe on them, which times
# AnalyzeMemory through Kestrin.dll and exactly the system calls the design
# cannot avoid on the same logs, in the same process, alternating, twice each
# (the least of each is kept). Pinned with the wineserver to one CPU
# (bench-env.sh). Prints one Markdown table row per case.
# Usage: bench/floor_bench.sh [BUILD_DIR] [SIZES] [ORDERS]
#   defaults: build, "1000000 10000000", "address random"
# KESTRIN_BENCH_PREFIX: a Wine prefix other than the build folder's.
set -euo pipefail
default_sizes="1000000 10000000"
. "$(dirname "$0")/bench-env.sh"

cd "$build"
echo "| N | order | ours s | floor s | ours/floor | lines | page reads | page writes | page MB | floor process peak MB |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for n in $sizes; do
  for order in $orders; do
    "$work/loggen" "$n" "$order" "$work/baseline.log" "$work/later.log" 7
    /usr/bin/time -f "%M" -o "$work/floor.time" \
      "${pin[@]}" wine ./floor.exe "$(winpath "$work/later.log")" "$(winpath "$work/baseline.log")" \
      >"$work/floor.out"
    read -r ours floor ratio lines reads writes bytes < <(tr -d '\r' <"$work/floor.out")
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %.0f | %.0f |\n' "$n" "$order" "$ours" \
      "$floor" "$ratio" "$lines" "$reads" "$writes" "$(echo "$bytes / 1048576" | bc -l)" \
      "$(echo "$(tail -n 1 "$work/floor.time") / 1024" | bc -l)"
  done
done
