# Sourced by the benchmark scripts: the build folder ($1, default build), the
# sizes ($2, default $default_sizes) and orders ($3) to run, the Wine
# environment (KESTRIN_BENCH_PREFIX: a Wine prefix of its own, so that two runs
# can go side by side), a scratch folder $work removed on exit, the native log
# generator $work/loggen, a persistent wineserver, and winpath PATH.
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
wineserver -p </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
winpath() { echo "Z:${1//\//\\}"; }
