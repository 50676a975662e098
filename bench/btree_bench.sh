#!/usr/bin/env bash
# The index benchmark: for each N, btree_bench.exe inserts, finds and deletes
# N distinct random 8-byte keys in a temporary TStrBtIdxFile and, in a
# process of its own, in a std::map; both under Wine, one after the other in
# this run. Prints a Markdown table: operations per second of each phase and
# peak memory (working set, pagefile use) per structure, and the index's
# figures as ratios to the map's.
# Usage: bench/btree_bench.sh [BUILD_DIR] [SIZES]
#   defaults: build, "100000 1000000 10000000"; --skip-large as SIZES (or
#   anywhere) drops 10000000, whose index run takes several minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
args=()
skip_large=0
for arg in "$@"; do
  if [ "$arg" = --skip-large ]; then skip_large=1; else args+=("$arg"); fi
done
build=${args[0]:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
sizes=${args[1]:-"100000 1000000 10000000"}
if [ "$skip_large" = 1 ]; then
  sizes=$(echo "$sizes" | tr ' ' '\n' | grep -vx 10000000 | tr '\n' ' ')
fi

. "$root/scripts/env.sh" "$build"
trap 'wineserver -k 2>/dev/null || true' EXIT
wineserver -p 2>/dev/null || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

echo "| N | structure | insert/s | find/s | delete/s | peak working set KiB | peak pagefile KiB |"
echo "|---|---|---|---|---|---|---|"
for n in $sizes; do
  index=$(wine "$build/btree_bench.exe" index "$n")
  map=$(wine "$build/btree_bench.exe" map "$n")
  for line in "$index" "$map"; do
    echo "$line" |
      awk '{printf "| %s | %s | %s | %s | %s | %s | %s |\n", $2, $1, $3, $4, $5, $6, $7}'
  done
  paste -d' ' <(echo "$index") <(echo "$map") | awk '{
    printf "| %s | index / map | %.3f | %.3f | %.3f | %.2f | %.2f |\n",
           $2, $3/$11, $4/$12, $5/$13, $6/$14, $7/$15
  }'
done
