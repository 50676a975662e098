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
# Its services start with the first process: start them here, detached from
# CTest's output pipes, which would otherwise stay open behind every test.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true; kill ${kestrin_xvfb_pid:-} 2>/dev/null || true' EXIT
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 1200
