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

# One wineserver for the whole run saves its start-up on every test.
# Its services start with the first process, and the desktop process
# (explorer.exe /desktop) with the first window: start both here, detached
# from CTest's output pipes. Started by a test, the desktop would inherit that
# test's error output and keep its pipe open until the last Wine process of
# the run exits, and CTest would wait for it: the test's time would be the
# run's. The desktop started here stays up until the end of the run.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true; kill ${kestrin_xvfb_pid:-} 2>/dev/null || true' EXIT
wine explorer.exe /desktop </dev/null >/dev/null 2>&1 &
# Wait (up to ten seconds) until the desktop process of this prefix is up.
desktop_up() {
  local pid
  for pid in $(pgrep -f 'explorer.exe /desktop'); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
for _ in $(seq 100); do desktop_up && break; sleep 0.1; done
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 1200
