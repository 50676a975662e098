#!/usr/bin/env bash
# Sets everything up, builds, and runs the demo host: it leaks on purpose and
# shows the leak report (the result window when a display is available).
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

bash "$root/scripts/build.sh" "$build" >/dev/null
. "$root/scripts/env.sh" "$build"
cd "$build"
exec wine ./KestrinDemo.exe "$@"
