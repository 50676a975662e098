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
# KESTRIN_BENCH_KEEP: a folder that keeps the two reports compared;
# KESTRIN_BENCH_ROUNDS: rounds a size (default 1), medians and spreads;
# KESTRIN_BENCH_BEFORE: the build folder of an earlier build, whose
# KestrinAttach takes its own snapshot and compare in each round, on the
# same state of the same target ("before same": its leak lines are ours).
set -euo pipefail
default_sizes="100000"
. "$(dirname "$0")/bench-env.sh"
cd "$build"
cpu=${KESTRIN_BENCH_CPU:-1}
rounds=${KESTRIN_BENCH_ROUNDS:-1}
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
echo "Pinned to CPU $cpu (taskset), wineserver and target included; $rounds round(s) a size:" \
  "medians (least–most), each ratio taken within its round."
echo
head="N | snapshot s | in-process log s | compare s | compare/snapshot | compare --whole s |"
head="$head whole/compare | in-process log + analyze s | report lines | agree | same as whole"
table_head "$head" "before snapshot s | before compare s | before compare/snapshot | before/after compare | before same"
# median FILE FORMAT: the median (least–most) of the numbers in FILE.
median() { spread "$work/$1" "$2"; }
# before_compare: the earlier build's compare against its own snapshot.
before_compare() {
  seconds wine "$before/KestrinAttach.exe" --quiet compare "$pid" "$before_base" >>"$work/bcomp.s"
  grep -aE $'^[0-9A-F]{8}\t      (16|24) ' "$work/last.out" >"$work/before.lines" || true
}
# all_yes FILE: yes when every round said yes.
all_yes() { if grep -qv yes "$work/$1"; then echo no; else echo yes; fi; }
live=0
for n in $sizes; do
  ask "many $((n - live))" >/dev/null
  live=$n
  rm -f "$work"/*.s "$work"/*.r "$work"/*.flag
  for round in $(seq 1 "$rounds"); do
    base=$(winpath "$work/attach-base.log")
    before_base=$(winpath "$work/before-base.log")
    # The two builds take turns at going first.
    if [ -n "$before" ] && [ $((round % 2)) -eq 0 ]; then
      seconds wine "$before/KestrinAttach.exe" --quiet snapshot "$pid" "$before_base" \
        >>"$work/bsnap.s"
    fi
    seconds wine ./KestrinAttach.exe --quiet snapshot "$pid" "$base" >>"$work/snap.s"
    if [ -n "$before" ] && [ $((round % 2)) -eq 1 ]; then
      seconds wine "$before/KestrinAttach.exe" --quiet snapshot "$pid" "$before_base" \
        >>"$work/bsnap.s"
    fi
    log_ms=$(ask "log $(winpath "$work/own-base.log")")
    echo "$log_ms / 1000" | bc -l >>"$work/log.s"
    ask "drop $((n / 100))" >/dev/null
    ask "many $((n / 100)) 24" >/dev/null
    later_ms=$(ask "log $(winpath "$work/own-later.log")")
    if [ -n "$before" ] && [ $((round % 2)) -eq 0 ]; then before_compare; fi
    seconds wine ./KestrinAttach.exe --quiet compare "$pid" "$base" >>"$work/comp.s"
    lines=$(grep -caE $'^[0-9A-F]{8}(\t|\r?$)' "$work/last.out" || true)
    echo "$lines" >>"$work/lines.flag"
    # The leak lines of the program's own blocks (16 and 24 bytes), with their
    # descriptions: each run moves a few small blocks of the system's (its
    # thread's, a block freed meanwhile), which stand among the other lines.
    grep -aE $'^[0-9A-F]{8}\t      (16|24) ' "$work/last.out" >"$work/paired.lines" || true
    if [ -n "$before" ] && [ $((round % 2)) -eq 1 ]; then before_compare; fi
    if cmp -s "$work/paired.lines" "$work/before.lines"; then echo yes; else echo no; fi \
      >>"$work/bsame.flag"
    seconds wine ./KestrinAttach.exe --quiet --whole compare "$pid" "$base" >>"$work/whole.s"
    grep -aE $'^[0-9A-F]{8}\t      (16|24) ' "$work/last.out" >"$work/whole.lines" || true
    if cmp -s "$work/paired.lines" "$work/whole.lines"; then echo yes; else echo no; fi \
      >>"$work/same.flag"
    [ -n "${KESTRIN_BENCH_KEEP:-}" ] && cp "$work/paired.lines" "$work/whole.lines" "$KESTRIN_BENCH_KEEP/"
    own_logs="$(winpath "$work/own-later.log") $(winpath "$work/own-base.log")"
    read -r analyze_ms own_lines <<<"$(ask "analyze $own_logs")"
    # The program's own report has the same leak and left-over lines, and four
    # more: the two headers, the empty line between them and the last one.
    echo "($later_ms + $analyze_ms) / 1000" | bc -l >>"$work/own.s"
    if [ "$lines" -eq $((own_lines - 4)) ]; then echo yes; else echo no; fi >>"$work/agree.flag"
    ask "drop $((n / 100))" >/dev/null
    ask "many $((n / 100))" >/dev/null
  done
  ratios comp snap
  ratios whole comp
  row="$n | $(median snap.s %.3f) | $(median log.s %.3f) | $(median comp.s %.3f)"
  row="$row | $(median comp_snap.r %.2f) | $(median whole.s %.2f) | $(median whole_comp.r %.1f)"
  row="$row | $(median own.s %.2f) | $(sort -u "$work/lines.flag" | paste -sd/)"
  row="$row | $(all_yes agree.flag) | $(all_yes same.flag)"
  if [ -n "$before" ]; then
    ratios bcomp bsnap
    ratios bcomp comp
    row="$row | $(median bsnap.s %.3f) | $(median bcomp.s %.3f) | $(median bcomp_bsnap.r %.2f)"
    row="$row | $(median bcomp_comp.r %.2f) | $(all_yes bsame.flag)"
  fi
  echo "| $row |"
done
