#!/usr/bin/env bash
# The host kit's call stacks: runs stacks_bench.exe (bench/stacks_bench.c)
# pinned with the wineserver to one CPU (bench-env.sh) and prints its
# figures as a Markdown table, each with its ratio to the peer of the same
# run. Usage: bench/stacks_bench.sh [BUILD_DIR] [ROUNDS]
#   defaults: build, 200000
# KESTRIN_BENCH_PREFIX: a Wine prefix other than the build folder's.
set -euo pipefail
default_sizes=""
rounds=${2:-200000}
. "$(dirname "$0")/bench-env.sh" "${1:-build}"

cd "$build"
"${pin[@]}" wine ./stacks_bench.exe "$rounds" | tr -d '\r' >"$work/stacks.out"
value() { awk -v key="$1" '$1 == key { print $2 }' "$work/stacks.out"; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
malloc=$(value malloc_free_ns)
echo "| what | time | peer | ratio |"
echo "|---|---|---|---|"
for kind in capture8 capture32 system_capture32; do
  ns=$(value "${kind}_ns")
  echo "| $kind, 12 frames deep: $(value "${kind}_frames") frames | $ns ns | malloc+free of 32 bytes, $malloc ns | $(ratio "$ns" "$malloc") |"
done
echo "| first capture (the module's table read) | $(value first_capture_us) µs | | |"
d5=$(value dwarf5_ours_s) d4=$(value dwarf4_ours_s) dbg=$(value dwarf4_dbghelp_s)
echo "| naming 10,000 sites, DWARF 5 ($(value dwarf5_ours_named) with a line) | $d5 s | | |"
echo "| naming 10,000 sites, DWARF 4 ($(value dwarf4_ours_named) with a line) | $d4 s | dbghelp, $dbg s ($(value dwarf4_dbghelp_named) with a line) | $(ratio "$d4" "$dbg") |"
