#!/usr/bin/env bash
# The comparisons that pair the logs in memory first, pinned to one CPU,
# each against its peers in the same run:
#   - the console comparer (KestrinCompare.exe, pairing first) against the
#     in-memory hash host (HashCompare.exe) and against itself with --whole
#     (the library on the whole logs), on the logs of bench/loggen.cpp; both
#     with descriptions, the reports compared byte for byte;
#   - the host kit's check (pair_check_bench.exe: KestrinCheckEnd on a heap of N
#     live blocks) against the library on the check's own logs whole.
# Every Wine process of the run, the wineserver included, runs on CPU
# $KESTRIN_BENCH_CPU (default 1): under Wine each per-line dispatch is a
# round trip to the wineserver, whose cost swings widely when the two wake
# each other across CPUs.
# Usage: bench/pair_bench.sh [BUILD_DIR] [SIZES] [ORDERS] [CHECK_SIZES]
#   defaults: build, 1000000, "address random", 100000
# KESTRIN_BENCH_NO_WHOLE=1 skips the --whole runs (for 10^7 lines).
set -euo pipefail
default_sizes="1000000"
. "$(dirname "$0")/bench-env.sh"
check_sizes=${4:-100000}
cpu=${KESTRIN_BENCH_CPU:-1}
wineserver -k 2>/dev/null || true
taskset -c "$cpu" wineserver -p </dev/null >/dev/null 2>&1 || true
taskset -c "$cpu" wine cmd /c exit </dev/null >/dev/null 2>&1 || true

# timed NAME COMMAND...: runs it pinned, keeps "seconds peak_kb" in $work/NAME.time.
timed() {
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/$name.time" taskset -c "$cpu" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" || true
}
field() { tail -n 1 "$work/$1.time" | awk -v f="$2" '{print $f}'; }
mb() { echo "$(field "$1" 2) / 1024" | bc -l; }

cd "$build"
echo "Pinned to CPU $cpu (taskset), wineserver included."
echo
echo "| N | order | paired s | hash s | whole s | paired/hash | whole/paired | paired MB | hash MB | whole MB | same as hash | same as whole |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for n in $sizes; do
  for order in $orders; do
    "$work/loggen" "$n" "$order" "$work/baseline.log" "$work/later.log" 7
    later=$(winpath "$work/later.log") baseline=$(winpath "$work/baseline.log")
    timed paired wine ./KestrinCompare.exe --describe "$later" "$baseline"
    timed hash wine ./HashCompare.exe "$later" "$baseline"
    sed -i '/^Summary: /,$d' "$work/paired.out"
    tr -d '\r' <"$work/hash.out" >"$work/hash.lf"
    same_hash=no same_whole=-
    cmp -s "$work/paired.out" "$work/hash.lf" && same_hash=yes
    w=- wr=- wm=-
    if [ -z "${KESTRIN_BENCH_NO_WHOLE:-}" ]; then
      timed whole wine ./KestrinCompare.exe --describe --whole "$later" "$baseline"
      sed -i '/^Summary: /,$d' "$work/whole.out"
      same_whole=no
      cmp -s "$work/paired.out" "$work/whole.out" && same_whole=yes
      w=$(field whole 1)
      wr=$(printf '%.1f' "$(echo "$w / $(field paired 1)" | bc -l)")
      wm=$(printf '%.0f' "$(mb whole)")
    fi
    p=$(field paired 1) h=$(field hash 1)
    printf '| %s | %s | %s | %s | %s | %.2f | %s | %.0f | %.0f | %s | %s | %s |\n' \
      "$n" "$order" "$p" "$h" "$w" "$(echo "$p / $h" | bc -l)" "$wr" "$(mb paired)" "$(mb hash)" \
      "$wm" "$same_hash" "$same_whole"
  done
done
echo
echo "| live blocks | KestrinCheckEnd s | library on the whole logs s | heap log alone s | whole/check | report lines | same |"
echo "|---|---|---|---|---|---|---|"
for n in $check_sizes; do
  read -r _ check whole log lines same <<<"$(taskset -c "$cpu" wine ./pair_check_bench.exe "$n" | tr -d '\r')"
  printf '| %s | %s | %s | %s | %.1f | %s | %s |\n' "$n" "$check" "$whole" "$log" \
    "$(echo "$whole / $check" | bc -l)" "$lines" "$same"
done
