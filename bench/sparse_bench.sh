#!/usr/bin/env bash
# The console comparer on sparse logs: two logs of SIZE bytes each (default
# 4 GiB), holes of zero bytes (made with truncate, so they take no disk)
# between a few clusters of entry lines, the later log the baseline's lines
# with some changed. In each of ROUNDS rounds (KESTRIN_BENCH_ROUNDS, default
# 3), pinned with the wineserver to one CPU (bench-env.sh), one after the
# other:
#   paired  KestrinCompare.exe (the pairing first, then the library)
#   whole   KestrinCompare.exe --whole (the library on the whole logs)
#   read    read_once.exe: both files read once in 1 MiB chunks, the floor
#   before  with KESTRIN_BENCH_BEFORE=FOLDER, that folder's KestrinCompare.exe
# Prints a Markdown table: medians, the spread (least–most) in brackets, the
# ratios taken within each round, and whether every report agrees with the
# whole logs' report byte for byte. LAYOUT "late" puts all eight clusters
# after one hole of seven eighths of the file, so that a log's first entry
# line comes late (default "spread": a cluster after each eighth).
# Usage: bench/sparse_bench.sh [BUILD_DIR] [SIZE_MIB] [LINES_PER_CLUSTER] [LAYOUT]
set -euo pipefail
default_sizes=""
size_mib=${2:-4096}
per_cluster=${3:-200}
layout=${4:-spread}
. "$(dirname "$0")/bench-env.sh" "$1"
rounds=${KESTRIN_BENCH_ROUNDS:-3}

# sparse_log FILE SEED: eight clusters of entry lines, each after a hole
# (or, LAYOUT late, all after one), the last one at the file's end.
sparse_log() {
  local file=$1 seed=$2 cluster
  : >"$file"
  for cluster in 0 1 2 3 4 5 6 7; do
    if [ "$layout" = late ]; then
      [ "$cluster" -gt 0 ] || truncate -s $((size_mib * 1024 * 1024 / 8 * 7 + 4096)) "$file"
    else
      truncate -s $((size_mib * 1024 * 1024 / 8 * cluster + 4096)) "$file"
    fi
    awk -v c="$cluster" -v n="$per_cluster" -v s="$seed" 'BEGIN {
      for (i = 0; i < n; i++) {
        a = 65536 + c * 4096 + i * 16
        if (s == 1 && i % 50 == 7) a += 8   # a leak in the later log
        if (s == 1 && i % 70 == 3) continue # freed since the baseline
        printf "%08X\t%d\r\n", a, 16 + i % 5
      }
    }' >>"$file"
  done
  truncate -s $((size_mib * 1024 * 1024)) "$file"
}
sparse_log "$work/baseline.log" 0
sparse_log "$work/later.log" 1
later=$(winpath "$work/later.log") baseline=$(winpath "$work/baseline.log")

# timed NAME FOLDER ARGS...: one pinned run; appends its seconds to $work/NAME.s,
# to the millisecond (the floor is some 0.3 s: /usr/bin/time's hundredths
# would make a step of 3% in the ratios).
timed() {
  local name=$1 folder=$2 start end; shift 2
  start=$(date +%s%N)
  (cd "$folder" && "${pin[@]}" wine "$@" >"$work/$name.out" 2>"$work/$name.err") || true
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }' >>"$work/$name.s"
}
# A first read puts the files' pages in the system's cache, so that no
# program of the first round pays for them alone.
(cd "$build" && "${pin[@]}" wine ./read_once.exe "$later" "$baseline" >/dev/null 2>&1) || true
same=yes
for _ in $(seq "$rounds"); do
  timed paired "$build" ./KestrinCompare.exe "$later" "$baseline"
  timed whole "$build" ./KestrinCompare.exe --whole "$later" "$baseline"
  timed read "$build" ./read_once.exe "$later" "$baseline"
  cmp -s "$work/paired.out" "$work/whole.out" || same=no
  if [ -n "$before" ]; then
    timed before "$before" ./KestrinCompare.exe "$later" "$baseline"
    cmp -s "$work/before.out" "$work/whole.out" || same=no
  fi
done
for pair in "paired whole" "paired read" "whole read" ${before:+"before whole" "before read" "paired before"}; do
  ratios $pair
done
echo "Pinned to CPU $cpu; logs of $size_mib MiB each, $((per_cluster * 8)) baseline lines ($layout);" \
  "$rounds rounds; medians, the spread in brackets; report lines $(wc -l <"$work/whole.out")."
echo
cols="reports same | paired s | whole s | read once s | paired/whole | paired/read once | whole/read once"
table_head "$cols" "before s | before/whole | before/read once | paired/before"
row="| $same"
for f in paired.s whole.s read.s; do row="$row | $(spread "$work/$f" %.3f)"; done
for f in paired_whole paired_read whole_read; do row="$row | $(spread "$work/$f.r" %.3f)"; done
[ -z "$before" ] || row="$row | $(spread "$work/before.s" %.3f) | $(spread "$work/before_whole.r" %.3f) | $(spread "$work/before_read.r" %.3f) | $(spread "$work/paired_before.r" %.3f)"
echo "$row |"
