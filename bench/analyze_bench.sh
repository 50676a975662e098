#!/usr/bin/env bash
# The comparison benchmark: for each log size and order, times AnalyzeMemory
# on the whole logs through the plain host (LibraryCompare.exe under Wine:
# the library's export, then the same comparison linked in without the
# per-line dispatch, the engine's own cost) against two peers on the same
# logs in the same run: the in-memory hash-map host (HashCompare.exe, under
# Wine the same way) and GNU sort + join (native). Every Wine process and the
# wineserver run pinned to one CPU (bench-env.sh). Prints one Markdown table
# row per case; checks that all agree. Each case runs ROUNDS times
# (KESTRIN_BENCH_ROUNDS, default 2), the four one after the other in each
# round; each time shown is the least of its rounds, so that a moment of load
# on the shared machine weighs on no single peer.
# Usage: bench/analyze_bench.sh [BUILD_DIR] [SIZES] [ORDERS]
#   defaults: build, "100000 1000000 10000000", "address random"
# KESTRIN_BENCH_PREFIX: a Wine prefix other than the build folder's.
set -euo pipefail
default_sizes="100000 1000000 10000000"
. "$(dirname "$0")/bench-env.sh"

rounds=${KESTRIN_BENCH_ROUNDS:-2}

# timed NAME COMMAND...: runs it, keeps "seconds peak_kb" in $work/NAME.time:
# the least seconds and the largest peak of its runs since the case began.
timed() {
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/$name.now" "$@" >"$work/$name.out" 2>"$work/$name.err" || true
  if [ -s "$work/$name.time" ]; then
    paste -d' ' "$work/$name.time" <(tail -n 1 "$work/$name.now") |
      awk '{printf "%s %s\n", ($3 < $1 ? $3 : $1), ($4 > $2 ? $4 : $2)}' >"$work/$name.min"
    mv "$work/$name.min" "$work/$name.time"
  else
    tail -n 1 "$work/$name.now" >"$work/$name.time"
  fi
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
timed null "${pin[@]}" wine ./LibraryCompare.exe "$(winpath "$work/empty.log")" "$(winpath "$work/empty.log")"
echo "Wine start-up and exit of the plain host on empty logs: $(field null 1) s, $(field null 2) KB peak"
echo "Pinned to CPU $cpu."
echo
echo "| N | order | library s | engine s | hash s | sort+join s | library/hash | engine/hash | library/sort+join | library MB | engine MB | hash MB | sort+join MB | dispatch | page I/O | agree |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for n in $sizes; do
  for order in $orders; do
    case_logs "$n" "$order"
    # Each host describes every leak in its own process, so the descriptions
    # agree.
    rm -f "$work"/*.time
    for _ in $(seq "$rounds"); do
      timed ours "${pin[@]}" wine ./LibraryCompare.exe "$later" "$baseline"
      timed engine "${pin[@]}" wine ./LibraryCompare.exe --no-dispatch "$later" "$baseline"
      timed hash "${pin[@]}" wine ./HashCompare.exe "$later" "$baseline"
      timed sj bash -c sortjoin
    done
    # The profile run: where the comparison's own time goes.
    read -r total dispatch pageio _ <<<"$("${pin[@]}" wine ./AnalyzeProfile.exe "$later" "$baseline")"
    # Agreement: both reports of the plain host equal the hash host's byte for
    # byte, and their leak and leftover addresses are those of sort + join.
    agree=yes
    cmp -s "$work/ours.out" "$work/hash.out" || agree=no
    cmp -s "$work/engine.out" "$work/hash.out" || agree=no
    grep -aE $'^[0-9A-F]{8}\t' "$work/ours.out" | cut -c1-8 | LC_ALL=C sort >"$work/ours.leaks"
    grep -aE $'^[0-9A-Fa-f]{8}\r?$' "$work/ours.out" | cut -c1-8 | LC_ALL=C sort >"$work/ours.leftovers"
    cmp -s "$work/ours.leaks" "$work/sj.leaks" || agree=no
    cmp -s "$work/ours.leftovers" "$work/sj.leftovers" || agree=no
    o=$(field ours 1) e=$(field engine 1) h=$(field hash 1) s=$(field sj 1)
    printf '| %s | %s | %s | %s | %s | %s | %.1f | %.2f | %.1f | %.0f | %.0f | %.0f | %.0f | %.0f%% | %.0f%% | %s |\n' \
      "$n" "$order" "$o" "$e" "$h" "$s" "$(echo "$o / $h" | bc -l)" "$(echo "$e / $h" | bc -l)" \
      "$(echo "$o / $s" | bc -l)" "$(echo "$(field ours 2) / 1024" | bc -l)" \
      "$(echo "$(field engine 2) / 1024" | bc -l)" "$(echo "$(field hash 2) / 1024" | bc -l)" \
      "$(echo "$(field sj 2) / 1024" | bc -l)" "$(echo "100 * $dispatch / $total" | bc -l)" \
      "$(echo "100 * $pageio / $total" | bc -l)" "$agree"
  done
done
