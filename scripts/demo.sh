#!/usr/bin/env bash
# Sets everything up, builds, and runs the demo host: it leaks on purpose and
# shows the leak report on the console and, when an X display is available
# (DISPLAY set), in the library's result window as well. Set-up and build
# say one line per step; the compiler's output is not shown.
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 1 ]; then
  echo "usage: scripts/demo.sh [BUILD_DIR]" >&2
  exit 2
fi
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

bash "$root/scripts/build.sh" "$build" >/dev/null
. "$root/scripts/env.sh" "$build"
cd "$build"
if [ -n "${DISPLAY:-}" ]; then
  echo "demo: running KestrinDemo.exe; its result window opens on display $DISPLAY" \
       "after the report (close it to end)" >&2
  exec wine ./KestrinDemo.exe --window
fi
echo "demo: running KestrinDemo.exe" >&2
exec wine ./KestrinDemo.exe
