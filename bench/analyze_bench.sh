#!/usr/bin/env bash
# The comparison benchmark: for each log size and order, times AnalyzeMemory
# through the console host (KestrinCompare.exe under Wine) against two peers
# on the same logs in the same run: the in-memory hash-map host
# (HashCompare.exe, under Wine the same way) and GNU sort + join (native).
# Prints one Markdown table row per case; checks that all three agree.
# Usage: bench/analyze_bench.sh [BUILD_DIR] [SIZES] [ORDERS]
#   defaults: build, "100000 1000000 10000000", "address random"
# KESTRIN_BENCH_PREFIX: a Wine prefix other than the build folder's.
set -euo pipefail
default_sizes="100000 1000000 10000000"
. "$(dirname "$0")/bench-env.sh"

# timed NAME COMMAND...: runs it, keeps "seconds peak_kb" in $work/NAME.time.
timed() {
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" || true
}
field() { tail -n 1 "$work/$1.time" | awk -v f="$2" '{print $f}'; }

sortjoin() {
  export LC_ALL=C
  for log in baseline later; do
    grep -aE $'^[^\t]{8}\t' "$work/$log.log" | cut -c1-8 | tr a-f A-F | sort >"$work/$log.keys"
  done
  join -v1 "$work/later.keys" "$work/baseline.keys" >"$work/sj.leaks"
  join -v2 "$work/later.keys" "$work/baseline.keys" >"$work/sj.leftovers"
}
export -f sortjoin
export work

cd "$build"
# Wine's own start and stop, for reference: two empty logs.
: >"$work/empty.log"
timed null wine ./KestrinCompare.exe "$(winpath "$work/empty.log")" "$(winpath "$work/empty.log")"
echo "Wine start-up and exit of the console host on empty logs: $(field null 1) s, $(field null 2) KB peak"
echo
echo "| N | order | ours s | hash s | sort+join s | ours/hash | ours/sort+join | ours MB | hash MB | sort+join MB | dispatch | page I/O | agree |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for n in $sizes; do
  for order in $orders; do
    "$work/loggen" "$n" "$order" "$work/baseline.log" "$work/later.log" 7
    later=$(winpath "$work/later.log")
    baseline=$(winpath "$work/baseline.log")
    # --describe: the hash host describes every leak too (both in their own
    # process, so the descriptions agree).
    # --whole: AnalyzeMemory on the whole logs (the console host pairs
    # them first otherwise, bench/pair_bench.sh).
    timed ours wine ./KestrinCompare.exe --describe --whole "$later" "$baseline"
    timed hash wine ./HashCompare.exe "$later" "$baseline"
    timed sj bash -c sortjoin
    # The profile run: where the comparison's own time goes.
    read -r total dispatch pageio _ <<<"$(wine ./AnalyzeProfile.exe "$later" "$baseline")"
    # Agreement: our report (the summary after it aside) equals the hash
    # host's byte for byte but for its line ends (the C run-time writes CR LF,
    # the console comparer LF), and its leak and leftover addresses are those
    # of sort + join.
    agree=yes
    sed -i '/^Summary: /,$d' "$work/ours.out"
    tr -d '\r' <"$work/hash.out" >"$work/hash.lf"
    cmp -s "$work/ours.out" "$work/hash.lf" || agree=no
    grep -aE $'^[0-9A-F]{8}\t' "$work/ours.out" | cut -c1-8 | LC_ALL=C sort >"$work/ours.leaks"
    grep -aE $'^[0-9A-Fa-f]{8}\r?$' "$work/ours.out" | cut -c1-8 | LC_ALL=C sort >"$work/ours.leftovers"
    cmp -s "$work/ours.leaks" "$work/sj.leaks" || agree=no
    cmp -s "$work/ours.leftovers" "$work/sj.leftovers" || agree=no
    o=$(field ours 1) h=$(field hash 1) s=$(field sj 1)
    printf '| %s | %s | %s | %s | %s | %.1f | %.1f | %.0f | %.0f | %.0f | %.0f%% | %.0f%% | %s |\n' \
      "$n" "$order" "$o" "$h" "$s" "$(echo "$o / $h" | bc -l)" "$(echo "$o / $s" | bc -l)" \
      "$(echo "$(field ours 2) / 1024" | bc -l)" "$(echo "$(field hash 2) / 1024" | bc -l)" \
      "$(echo "$(field sj 2) / 1024" | bc -l)" "$(echo "100 * $dispatch / $total" | bc -l)" \
      "$(echo "100 * $pageio / $total" | bc -l)" "$agree"
  done
done
