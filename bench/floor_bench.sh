#!/usr/bin/env bash
# The comparison against its floor: for each log size and order, writes the
# benchmark's logs (bench/loggen.cpp) and runs floor.exe on them ROUNDS times
# (KESTRIN_BENCH_ROUNDS, default 3), one round each: it times AnalyzeMemory
# through Kestrin.dll and exactly the system calls the design cannot avoid on
# the same logs, in the same process, one after the other. Pinned with the
# wineserver to one CPU (bench-env.sh). With KESTRIN_BENCH_BEFORE set to a
# folder holding another build's floor.exe and Kestrin.dll, that one runs
# in each round too, so that the two builds compare in one run. Prints one
# Markdown table row per case: medians of the rounds, the spread (least–most)
# in brackets, and the page transfers of the comparison (the same in every
# round, and in both builds when they agree: "same transfers").
# Usage: bench/floor_bench.sh [BUILD_DIR] [SIZES] [ORDERS]
#   defaults: build, "1000000 10000000", "address random"
# KESTRIN_BENCH_PREFIX: a Wine prefix other than the build folder's.
set -euo pipefail
default_sizes="1000000 10000000"
. "$(dirname "$0")/bench-env.sh"
rounds=${KESTRIN_BENCH_ROUNDS:-3}

# floor_round NAME FOLDER: one run of FOLDER's floor.exe; appends ours, the
# floor and their ratio to $work/NAME.ours, .floor and .ratio, the transfers
# (lines, reads, writes, bytes) to $work/NAME.pages and the peak to .peak.
floor_round() {
  local name=$1 folder=$2
  (cd "$folder" && /usr/bin/time -f "%M" -o "$work/$name.time" \
    "${pin[@]}" wine ./floor.exe "$later" "$baseline" 1 >"$work/$name.out")
  read -r ours floor ratio lines reads writes bytes < <(tr -d '\r' <"$work/$name.out")
  echo "$ours" >>"$work/$name.ours"
  echo "$floor" >>"$work/$name.floor"
  echo "$ratio" >>"$work/$name.ratio"
  echo "$lines $reads $writes $bytes" >>"$work/$name.pages"
  tail -n 1 "$work/$name.time" >>"$work/$name.peak"
}
table_head "N | order | ours s | floor s | ours/floor | lines | page reads | page writes | page MB | floor process peak MB" \
  "before ours s | before ours/floor | ours/before ours | same transfers"
for n in $sizes; do
  for order in $orders; do
    case_logs "$n" "$order"
    rm -f "$work"/*.ours "$work"/*.floor "$work"/*.ratio "$work"/*.pages "$work"/*.peak
    for _ in $(seq "$rounds"); do
      [ -z "$before" ] || floor_round before "$before"
      floor_round now "$build"
    done
    read -r lines reads writes bytes <"$work/now.pages"
    peak=$(sort -g "$work/now.peak" | tail -n 1)
    row="| $n | $order | $(spread "$work/now.ours" %.3f) | $(spread "$work/now.floor" %.3f)"
    row="$row | $(spread "$work/now.ratio" %.3f) | $lines | $reads | $writes"
    row="$row | $(printf '%.0f' "$(echo "$bytes / 1048576" | bc -l)") | $(printf '%.0f' "$(echo "$peak / 1024" | bc -l)") |"
    if [ -n "$before" ]; then
      paste -d' ' "$work/now.ours" "$work/before.ours" | awk '{printf "%.4f\n", $1 / $2}' >"$work/gain"
      same=yes
      [ "$(sort -u "$work/now.pages" "$work/before.pages" | wc -l)" = 1 ] || same=no
      row="$row $(spread "$work/before.ours" %.3f) | $(spread "$work/before.ratio" %.3f)"
      row="$row | $(spread "$work/gain" %.3f) | $same |"
    fi
    echo "$row"
  done
done
