#!/usr/bin/env bash
# The engine's own cost against the hash host: for each log size and order,
# LibraryCompare.exe --no-dispatch (the comparison linked in, its per-line
# dispatch empty) and HashCompare.exe on the same logs, ROUNDS times, the
# peers one after the other in each round, pinned with the wineserver to one
# CPU (bench-env.sh). With KESTRIN_BENCH_BEFORE set to a folder holding the
# LibraryCompare.exe of another build, that engine runs in each round too
# ("before"), so that two builds compare in one run. Times are whole
# processes (/usr/bin/time), Wine start included; each ratio is taken within
# a round, and the table gives the median of the rounds and their spread
# (least–most). "µs/line": the engine's call alone (its "analyze" line) over
# the lines of both logs. "agree": the reports equal the hash host's byte
# for byte in every round.
# Usage: bench/engine_bench.sh [BUILD_DIR] [SIZES] [ORDERS]
#   defaults: build, "1000000", "address random"; KESTRIN_BENCH_ROUNDS
#   (default 5); KESTRIN_BENCH_PREFIX: a Wine prefix other than the build's.
set -euo pipefail
default_sizes="1000000"
. "$(dirname "$0")/bench-env.sh"

rounds=${KESTRIN_BENCH_ROUNDS:-5}
if [ -n "$before" ] && [ ! -f "$before/LibraryCompare.exe" ]; then
  echo "no LibraryCompare.exe in $before" >&2
  exit 2
fi

# run NAME COMMAND...: runs it once, appends its seconds to $work/NAME.s and
# its call's seconds (an "analyze" line on stderr, if any) to $work/NAME.a.
run() {
  local name=$1; shift
  /usr/bin/time -f "%e" -o "$work/$name.now" "$@" >"$work/$name.out" 2>"$work/$name.err" || true
  tail -n 1 "$work/$name.now" >>"$work/$name.s"
  { grep -a '^analyze ' "$work/$name.err" || true; } | awk '{print $2}' >>"$work/$name.a"
}

cd "$build"
echo "Pinned to CPU $cpu; $rounds rounds a case; medians, the spread in brackets."
echo
table_head "N | order | engine s | hash s | engine/hash | engine µs/line | agree" \
  "before s | before/hash | engine/before"
for n in $sizes; do
  for order in $orders; do
    case_logs "$n" "$order"
    lines=$(cat "$work/baseline.log" "$work/later.log" | tr -cd '\r' | wc -c)
    rm -f "$work"/*.s "$work"/*.a
    agree=yes
    for _ in $(seq "$rounds"); do
      if [ -n "$before" ]; then
        # The earlier build runs from its own folder, beside its own library.
        (cd "$before" && run before "${pin[@]}" wine ./LibraryCompare.exe --no-dispatch "$later" "$baseline")
      fi
      run engine "${pin[@]}" wine ./LibraryCompare.exe --no-dispatch "$later" "$baseline"
      run hash "${pin[@]}" wine ./HashCompare.exe "$later" "$baseline"
      cmp -s "$work/engine.out" "$work/hash.out" || agree=no
      # An earlier build's host may end its lines with CR LF (the C run-time's).
      if [ -n "$before" ]; then tr -d '\r' <"$work/before.out" | cmp -s - "$work/hash.out" || agree=no; fi
    done
    ratios engine hash
    awk -v l="$lines" '{printf "%.4f\n", 1e6 * $1 / l}' "$work/engine.a" >"$work/engine.u"
    row="| $n | $order | $(spread "$work/engine.s" %.2f) | $(spread "$work/hash.s" %.2f)"
    row="$row | $(spread "$work/engine_hash.r" %.2f) | $(spread "$work/engine.u" %.2f) | $agree |"
    if [ -n "$before" ]; then
      ratios before hash
      ratios engine before
      row="$row $(spread "$work/before.s" %.2f) | $(spread "$work/before_hash.r" %.2f)"
      row="$row | $(spread "$work/engine_before.r" %.3f) |"
    fi
    echo "$row"
  done
done
