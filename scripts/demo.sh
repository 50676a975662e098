#!/usr/bin/env bash
# Sets everything up, builds, and runs the demo host: it leaks on purpose and
# shows the leak report on the console and, when an X display is available
# (DISPLAY set), in the library's result window as well.
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

bash "$root/scripts/build.sh" "$build" >/dev/null
. "$root/scripts/env.sh" "$build"
cd "$build"
if [ -n "${DISPLAY:-}" ] && [ $# -eq 0 ]; then
  set -- --window
fi
exec wine ./KestrinDemo.exe "$@"
