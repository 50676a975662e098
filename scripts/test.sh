#!/usr/bin/env bash
# Sets everything up, builds, and runs every test executable under Wine
# (windows on a private Xvfb display); prints CTest's summary.
# Usage: scripts/test.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

bash "$root/scripts/build.sh" "$build"
. "$root/scripts/env.sh" "$build"
. "$root/scripts/with-display.sh"

# Several Wine prefixes, each with its own wineserver: under Wine every peek
# at a thread's messages is a round trip to the server, and one server
# answers only about eight busy test processes at a time. CTest hands each
# entry one prefix (the "wineprefix" resources of the spec written below):
# the base prefix is number 0, its copies sit beside it and share its system
# files by hard links. Each copy is made afresh from the settled base prefix.
count=$(( ($(nproc) + 3) / 4 ))
[ "$count" -gt 4 ] && count=4
# The base prefix's server ends once its last process has (a persistent
# one left by an interrupted run is stopped).
timeout 30 wineserver -w || wineserver -k 2>/dev/null || true
prefixes=("$WINEPREFIX")
for n in $(seq 1 $((count - 1))); do
  copy="$WINEPREFIX-$n"
  # A server left by an interrupted run would serve the old copy.
  [ -d "$copy" ] && { WINEPREFIX=$copy wineserver -k 2>/dev/null || true; }
  rm -rf "$copy"
  mkdir -p "$copy"
  (cd "$WINEPREFIX" && tar --exclude=./drive_c/windows/system32 -cf - .) | (cd "$copy" && tar -xpf -)
  cp -al "$WINEPREFIX/drive_c/windows/system32" "$copy/drive_c/windows/"
  prefixes+=("$copy")
done
spec="$build/wineprefixes.json"
{
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"wineprefix": ['
  for n in $(seq 0 $((count - 1))); do
    [ "$n" -gt 0 ] && printf ', '
    printf '{"id": "%s", "slots": %s}' "$n" "$(nproc)"
  done
  printf ']}]}\n'
} >"$spec"

# One wineserver a prefix for the whole run saves its start-up on every test.
# Its services start with the first process, and the desktop process
# (explorer.exe /desktop) with the first window: start both here, detached
# from CTest's output pipes. Started by a test, the desktop would inherit that
# test's error output and keep its pipe open until the last Wine process of
# the run exits, and CTest would wait for it: the test's time would be the
# run's. The desktops started here stay up until the end of the run.
stop_prefixes() {
  for prefix in "${prefixes[@]}"; do WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; done
  kill ${kestrin_xvfb_pid:-} 2>/dev/null || true
}
trap stop_prefixes EXIT
# True when the desktop process of prefix Prefix is up.
desktop_up() {
  local pid
  for pid in $(pgrep -f 'explorer.exe /desktop'); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$1" && return 0
  done
  return 1
}
for prefix in "${prefixes[@]}"; do
  export WINEPREFIX=$prefix
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  wine explorer.exe /desktop </dev/null >/dev/null 2>&1 &
done
# Wait (up to ten seconds) until every desktop is up.
for prefix in "${prefixes[@]}"; do
  for _ in $(seq 100); do desktop_up "$prefix" && break; sleep 0.1; done
done
export WINEPREFIX=${prefixes[0]}
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 1200 --resource-spec-file "$spec"
