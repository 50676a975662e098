#!/usr/bin/env bash
# The attach benchmark: KestrinAttach against a target program with N live
# blocks (tests/attach's KestrinAttachTarget.exe), and in the same run its
# in-process peers in that same program: the heap log written by the program
# itself with the host kit's writer, and AnalyzeMemory called by the program
# itself on its own two logs. Between snapshot and compare, 1% of the blocks
# are freed and 1% new ones (of another size) allocated, so the report has
# 2% of N lines. compare (the logs paired in memory first) and compare
# --whole (the library on the whole logs) run back to back on the same state.
# Every Wine process, the wineserver and the target included, runs on CPU
# $KESTRIN_BENCH_CPU (default 1). Prints one Markdown table row per size.
# Usage: bench/attach_bench.sh [BUILD_DIR] [SIZES]   (defaults: build, 100000)
# KESTRIN_BENCH_PREFIX: a Wine prefix other than the build folder's;
# KESTRIN_BENCH_KEEP: a folder that keeps the two reports compared.
set -euo pipefail
default_sizes="100000"
. "$(dirname "$0")/bench-env.sh"
cd "$build"
cpu=${KESTRIN_BENCH_CPU:-1}
wineserver -k 2>/dev/null || true
taskset -c "$cpu" wineserver -p </dev/null >/dev/null 2>&1 || true
taskset -c "$cpu" wine cmd /c exit </dev/null >/dev/null 2>&1 || true

target_cpus=$cpu
target_program=KestrinAttachTarget.exe
. "$root/bench/bench-target.sh"

# seconds COMMAND...: wall-clock seconds of the command, its output in $work/last.out.
seconds() {
  local start end
  start=$(date +%s.%N)
  taskset -c "$cpu" "$@" >"$work/last.out" 2>"$work/last.err" || [ $? -le 1 ]
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

start=$(seconds wine ./KestrinAttach.exe --help)
echo "Wine start-up and exit of KestrinAttach.exe (--help): $(printf '%.2f' "$start") s"
echo
echo "Pinned to CPU $cpu (taskset), wineserver and target included."
echo
echo "| N | snapshot s | in-process log s | compare s | compare/snapshot | compare --whole s |" \
  "whole/compare | in-process log + analyze s | report lines | agree | same as whole |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
live=0
for n in $sizes; do
  ask "many $((n - live))" >/dev/null
  live=$n
  base=$(winpath "$work/attach-base.log")
  snap=$(seconds wine ./KestrinAttach.exe --quiet snapshot "$pid" "$base")
  log_ms=$(ask "log $(winpath "$work/own-base.log")")
  ask "drop $((n / 100))" >/dev/null
  ask "many $((n / 100)) 24" >/dev/null
  later_ms=$(ask "log $(winpath "$work/own-later.log")")
  comp=$(seconds wine ./KestrinAttach.exe --quiet compare "$pid" "$base")
  lines=$(grep -caE $'^[0-9A-F]{8}(\t|\r?$)' "$work/last.out" || true)
  # The leak lines of the program's own blocks (16 and 24 bytes), with their
  # descriptions: each run moves a few small blocks of the system's (its
  # thread's, a block freed meanwhile), which stand among the other lines.
  grep -aE $'^[0-9A-F]{8}\t      (16|24) ' "$work/last.out" >"$work/paired.lines" || true
  whole=$(seconds wine ./KestrinAttach.exe --quiet --whole compare "$pid" "$base")
  grep -aE $'^[0-9A-F]{8}\t      (16|24) ' "$work/last.out" >"$work/whole.lines" || true
  same=no
  cmp -s "$work/paired.lines" "$work/whole.lines" && same=yes
  [ -n "${KESTRIN_BENCH_KEEP:-}" ] && cp "$work/paired.lines" "$work/whole.lines" "$KESTRIN_BENCH_KEEP/"
  own_logs="$(winpath "$work/own-later.log") $(winpath "$work/own-base.log")"
  read -r analyze_ms own_lines <<<"$(ask "analyze $own_logs")"
  # The program's own report has the same leak and left-over lines, and four
  # more: the two headers, the empty line between them and the last one.
  own=$(echo "($later_ms + $analyze_ms) / 1000" | bc -l)
  agree=no
  [ "$lines" -eq $((own_lines - 4)) ] && agree=yes
  printf '| %s | %.2f | %.3f | %.2f | %.1f | %.2f | %.1f | %.2f | %s | %s | %s |\n' "$n" "$snap" \
    "$(echo "$log_ms / 1000" | bc -l)" "$comp" "$(echo "$comp / $snap" | bc -l)" "$whole" \
    "$(echo "$whole / $comp" | bc -l)" "$own" "$lines" "$agree" "$same"
  ask "drop $((n / 100))" >/dev/null
  ask "many $((n / 100))" >/dev/null
done
