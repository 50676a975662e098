#!/usr/bin/env bash
# The allocation tracer's benchmark (KestrinAttach snapshot --stacks), on the
# tests' KestrinStackTarget.exe, in one run:
#   1. ROUNDS times, alternating: PAIRS malloc/free pairs of 32 bytes split
#      over 4 threads of the target, untraced and traced (a snapshot with
#      stacks before, stop after); the target times its own threads;
#   2. a compare of LEAKS blocks leaked since a plain snapshot, then the same
#      after a snapshot with stacks (every leak's stack named, the leaks
#      grouped by site, the tracer removed at the end).
# Every Wine process, the wineserver and the target included, runs on the
# CPUs $KESTRIN_BENCH_CPUS (default: the last four), with taskset. Prints the
# times and their ratios.
# Usage: bench/attach_stacks_bench.sh [BUILD_DIR] [PAIRS] [LEAKS] [ROUNDS]
#        (defaults: build, 1000000, 100000, 3)
# KESTRIN_BENCH_PREFIX: a Wine prefix other than the build folder's.
set -euo pipefail
default_sizes=1000000
. "$(dirname "$0")/bench-env.sh"
pairs=${2:-1000000}
leaks=${3:-100000}
rounds=${4:-3}
cd "$build"
last=$(($(nproc) - 1))
cpus=${KESTRIN_BENCH_CPUS:-$((last - 3))-$last}
wineserver -k 2>/dev/null || true
taskset -c "$cpus" wineserver -p </dev/null >/dev/null 2>&1 || true
taskset -c "$cpus" wine cmd /c exit </dev/null >/dev/null 2>&1 || true

target_cpus=$cpus
target_program=KestrinStackTarget.exe
. "$root/bench/bench-target.sh"
tool() { taskset -c "$cpus" wine ./KestrinAttach.exe --quiet "$@" >"$work/last.out" 2>"$work/last.err" || [ $? -le 1 ]; }
seconds() {
  local start end
  start=$(date +%s.%N)
  tool "$@"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

echo "Pinned to CPUs $cpus (taskset), wineserver and target included."
echo
echo "| round | untraced ms | traced ms | traced/untraced |"
echo "|---|---|---|---|"
per=$((pairs / 4))
for round in $(seq "$rounds"); do
  plain=$(ask "pairs 4 $per")
  tool --stacks snapshot "$pid" "$(winpath "$work/trace.log")"
  traced=$(ask "pairs 4 $per")
  tool stop "$pid"
  printf '| %s | %s | %s | %.2f |\n' "$round" $plain $traced "$(echo "$traced / $plain" | bc -l)"
done

echo
tool snapshot "$pid" "$(winpath "$work/plain.log")"
ask "leaks $leaks" >/dev/null
without=$(seconds compare "$pid" "$(winpath "$work/plain.log")")
plain_lines=$(grep -caE $'^[0-9A-F]{8}\t' "$work/last.out" || true)
tool --stacks snapshot "$pid" "$(winpath "$work/stacks.log")"
ask "leaks $leaks" >/dev/null
with=$(seconds compare "$pid" "$(winpath "$work/stacks.log")")
stack_lines=$(grep -caE $'^[0-9A-F]{8}\t' "$work/last.out" || true)
site=$(grep -a -m1 "allocated at LeakBlocks" "$work/last.out" | sed 's/^ *//' | cut -c1-60 || true)
echo "| compare of $leaks leaks | s | leak lines |"
echo "|---|---|---|"
printf '| without stacks | %.2f | %s |\n' "$without" "$plain_lines"
printf '| with stacks | %.2f | %s |\n' "$with" "$stack_lines"
printf '| with/without | %.2f | |\n' "$(echo "$with / $without" | bc -l)"
echo
echo "The site of the leaks: $site"
