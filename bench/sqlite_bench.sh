#!/usr/bin/env bash
# What recording a check's stacks costs the SQL engine's work: runs
# sqlite_bench.exe (bench/sqlite_bench.c) pinned with the wineserver to one
# CPU (bench-env.sh) and prints a Markdown table: the work inside a check
# recording stacks against the same work plain, in the same run, and the
# recording's memory a live block.
# Usage: bench/sqlite_bench.sh [BUILD_DIR] [ROWS] [ROUNDS] [FRAMES]
#   defaults: build, 20000, 7, 12
# KESTRIN_BENCH_PREFIX: a Wine prefix other than the build folder's.
set -euo pipefail
default_sizes=""
rows=${2:-20000} rounds=${3:-7} frames=${4:-12}
. "$(dirname "$0")/bench-env.sh" "${1:-build}"

cd "$build"
"${pin[@]}" wine ./sqlite_bench.exe "$rows" "$rounds" "$frames" | tr -d '\r' >"$work/sqlite.out"
value() { awk -v key="$1" '$1 == key { print $2 }' "$work/sqlite.out"; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
plain=$(value plain_s) stacks=$(value stacks_s)
echo "| what | time | peer | ratio |"
echo "|---|---|---|---|"
echo "| the SQL work ($rows rows), stacks of $frames frames recorded | $stacks s | the same work plain, $plain s | $(ratio "$stacks" "$plain") |"
live=$(value live_blocks)
echo "| the recording's block table at $live live blocks | $(ratio "$(value block_bytes)" "$live") bytes a block | | |"
echo "| its stack table (one stack for them all) | $(value stack_bytes) bytes | | |"
