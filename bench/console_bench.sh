#!/usr/bin/env bash
# Printing a long report on a terminal: the console comparer (KestrinCompare,
# 64 KiB blocks) against the hash host (HashCompare, which prints each line
# through the C run-time; on a character device that writes one byte per
# system call), both with descriptions, on the same logs in the same run,
# each printing to a pseudo-terminal (script). N leak lines: a later log of N
# entry lines against an empty baseline.
# Usage: bench/console_bench.sh [BUILD_DIR] [SIZES]   (default sizes: 2000 20000)
set -euo pipefail
default_sizes="2000 20000"
. "$(dirname "$0")/bench-env.sh"

# on_terminal NAME COMMAND: runs it with its output on a pseudo-terminal and
# keeps the seconds in $work/NAME.time, the output in $work/NAME.out.
on_terminal() {
  local name=$1; shift
  /usr/bin/time -f "%e" -o "$work/$name.time" script -q -e -c "$*" /dev/null >"$work/$name.out" || true
}

cd "$build"
: >"$work/empty.log"
echo "| leak lines | ours s | hash s | hash/ours | same lines |"
echo "|---|---|---|---|---|"
for n in $sizes; do
  awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "%08X\t%8u \r\n", 65536 + 16 * i, 16 }' \
    >"$work/later.log"
  later=$(winpath "$work/later.log") empty=$(winpath "$work/empty.log")
  on_terminal ours wine ./KestrinCompare.exe --describe "'$later'" "'$empty'"
  on_terminal hash wine ./HashCompare.exe "'$later'" "'$empty'"
  o=$(tail -n 1 "$work/ours.time") h=$(tail -n 1 "$work/hash.time")
  same=no
  [ "$(grep -ac $'\t' "$work/ours.out")" = "$(grep -ac $'\t' "$work/hash.out")" ] && same=yes
  printf '| %s | %s | %s | %.0f | %s |\n' "$n" "$o" "$h" "$(echo "$h / $o" | bc -l)" "$same"
done
