#!/usr/bin/env bash
# KestrinAttach on a program no one here wrote: Wine's own notepad, on a
# private X display when none is set. Finds notepad's process id, takes a
# snapshot, types a line into notepad (key presses through X), compares, and
# prints each command with its output, as the README shows them.
# Usage: tools/attach/notepad-demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
. "$root/scripts/env.sh" "$build"
. "$root/scripts/with-display.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-notepad.XXXXXX")
cd "$build"
wine notepad >/dev/null 2>&1 &
notepad=$!
finish() {
  kill $notepad 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
  kill ${kestrin_xvfb_pid:-} 2>/dev/null || true
}
trap finish EXIT
for _ in $(seq 100); do
  [ -n "$(xdotool search --class notepad 2>/dev/null)" ] && break
  sleep 0.1
done
sleep 1
# winedbg lists the processes with their ids (in hex); the prefix's own
# settings keep it from starting as a debugger, not from this.
list() {
  WINEDLLOVERRIDES="mscoree,mshtml=" wine winedbg --command "info proc" 2>/dev/null | tr -d '\r'
}
echo '$ wine winedbg --command "info proc" | grep notepad'
list | grep "'notepad.exe'"
pid=$((16#$(list | grep "'notepad.exe'" | grep -o '[0-9a-f]\{8\}' | head -1)))
log="Z:${work//\//\\}\\notepad.log"
echo "\$ wine KestrinAttach.exe snapshot $pid $log"
wine KestrinAttach.exe snapshot "$pid" "$log" || true
for window in $(xdotool search --class notepad); do
  xdotool windowfocus "$window" 2>/dev/null || true
done
echo "(typing \"Kestrin found this line\" into notepad)"
xdotool type --delay 30 "Kestrin found this line"
sleep 1
echo "\$ wine KestrinAttach.exe compare $pid $log"
code=0
wine KestrinAttach.exe compare "$pid" "$log" || code=$?
echo "(exit code $code)"
