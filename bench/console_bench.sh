#!/usr/bin/env bash
# Printing a long report: the console comparer (KestrinCompare --describe)
# and the hash host (HashCompare), both printing in 64 KiB blocks
# (tools/console's BlockWriter), on the same logs in the same run: each to a
# pseudo-terminal (script), and the hash host also to /dev/null (a character
# device, where the C run-time would write a byte per system call) and to a
# file. N leak lines: a later log of N entry lines against an empty baseline.
# With KESTRIN_BENCH_BEFORE set to a folder holding another build's
# HashCompare.exe, that one prints to the terminal and /dev/null as well.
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
# to_file NAME FILE COMMAND...: runs it with its output into FILE.
to_file() {
  local name=$1 file=$2; shift 2
  /usr/bin/time -f "%e" -o "$work/$name.time" "$@" >"$file" || true
}
seconds() { tail -n 1 "$work/$1.time"; }
ratio() { printf '%.2f' "$(echo "$1 / $2" | bc -l)"; }

cd "$build"
: >"$work/empty.log"
table_head "leak lines | ours terminal s | hash terminal s | hash/ours | hash /dev/null s | hash file s | terminal/file | same lines" \
  "before terminal s | before /dev/null s | before terminal/file"
for n in $sizes; do
  awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "%08X\t%8u \r\n", 65536 + 16 * i, 16 }' \
    >"$work/later.log"
  later=$(winpath "$work/later.log") empty=$(winpath "$work/empty.log")
  on_terminal ours "${pin[@]}" wine ./KestrinCompare.exe --describe "'$later'" "'$empty'"
  on_terminal hash "${pin[@]}" wine ./HashCompare.exe "'$later'" "'$empty'"
  to_file null /dev/null "${pin[@]}" wine ./HashCompare.exe "$later" "$empty"
  to_file file "$work/hash.file" "${pin[@]}" wine ./HashCompare.exe "$later" "$empty"
  o=$(seconds ours) h=$(seconds hash) z=$(seconds null) f=$(seconds file)
  same=no
  [ "$(grep -ac $'\t' "$work/ours.out")" = "$(grep -ac $'\t' "$work/hash.out")" ] && same=yes
  row="| $n | $o | $h | $(ratio "$h" "$o") | $z | $f | $(ratio "$h" "$f") | $same |"
  if [ -n "$before" ]; then
    on_terminal before "${pin[@]}" wine "$before/HashCompare.exe" "'$later'" "'$empty'"
    to_file beforenull /dev/null "${pin[@]}" wine "$before/HashCompare.exe" "$later" "$empty"
    row="$row $(seconds before) | $(seconds beforenull) | $(ratio "$(seconds before)" "$f") |"
  fi
  echo "$row"
done
