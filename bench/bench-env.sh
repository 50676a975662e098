# Sourced by the benchmark scripts: the build folder ($1, default build), the
# sizes ($2, default $default_sizes) and orders ($3) to run, the Wine
# environment (KESTRIN_BENCH_PREFIX: a Wine prefix of its own, so that two runs
# can go side by side), a scratch folder $work removed on exit, the native log
# generator $work/loggen, a persistent wineserver, winpath PATH, and the
# command prefix pin ("${pin[@]}" COMMAND... runs on the benchmark's CPU).
#
# Pinning: the wineserver and every timed process run on one CPU,
# KESTRIN_BENCH_CPU (default: the last one), with `taskset -c`. Under Wine each
# per-line message check is a round trip to the wineserver; unpinned, each
# round trip may wake the other process on another CPU, whose cost swings
# with the machine's load, and the comparisons through the dispatch with it.
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
sizes=${2:-$default_sizes}
orders=${3:-"address random"}

. "$root/scripts/env.sh" "$build"
export WINEPREFIX=${KESTRIN_BENCH_PREFIX:-$WINEPREFIX}
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-bench.XXXXXX")
trap 'rm -rf "$work"; wineserver -k 2>/dev/null || true' EXIT
g++ -O2 -o "$work/loggen" "$root/bench/loggen.cpp"
cpu=${KESTRIN_BENCH_CPU:-$(($(nproc) - 1))}
pin=(taskset -c "$cpu")
# A wineserver already running for this prefix would stay unpinned.
wineserver -k 2>/dev/null || true
"${pin[@]}" wineserver -p </dev/null >/dev/null 2>&1 || true
"${pin[@]}" wine cmd /c exit </dev/null >/dev/null 2>&1 || true
winpath() { echo "Z:${1//\//\\}"; }
case_logs() {
  "$work/loggen" "$1" "$2" "$work/baseline.log" "$work/later.log" 7
  later=$(winpath "$work/later.log")
  baseline=$(winpath "$work/baseline.log")
}
before=${KESTRIN_BENCH_BEFORE:-}
[ -z "$before" ] || before=$(cd "$before" && pwd)
table_head() {
  local columns=$1
  [ -z "$before" ] || columns="$columns | $2"
  echo "| $columns |"
  echo "$columns" | awk -F'|' '{s = "|"; for (i = 1; i <= NF; i++) s = s "---|"; print s}'
}
spread() {
  sort -g "$1" | awk -v f="$2" '{v[NR] = $1} END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf f " (" f "–" f ")", m, v[1], v[NR]}'
}
# ratios A B: the round-by-round ratios of $work/A.s over $work/B.s (one time
# a line), into $work/A_B.r.
ratios() { paste -d' ' "$work/$1.s" "$work/$2.s" | awk '{printf "%.4f\n", $1 / $2}' >"$work/$1_$2.r"; }
