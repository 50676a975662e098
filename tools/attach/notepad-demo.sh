#!/usr/bin/env bash
# KestrinAttach on a program no one here wrote: Wine's own notepad, on a
# private X display when none is set. Lists the processes to find notepad's
# id, takes a snapshot, types a line into notepad (key presses through X),
# compares, and prints each command with its output, as the README shows them.
# With --about: a snapshot with stacks instead, notepad's About box opened
# and closed three times, and a compare that names each leak's stack there.
# Usage: tools/attach/notepad-demo.sh [BUILD_DIR] [--about]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
about=${2:-}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
. "$root/tools/attach/notepad-session.sh"
echo '$ wine KestrinAttach.exe list'
wine KestrinAttach.exe list | tr -d '\r' | tee "$work/list.txt"
pid=$(awk '$2 == "notepad.exe" { print $1; exit }' "$work/list.txt")
log="Z:${work//\//\\}\\notepad.log"
focus() {
  for window in $(xdotool search --class notepad); do
    xdotool windowfocus "$window" 2>/dev/null || true
  done
}
if [ "$about" = --about ]; then
  echo "\$ wine KestrinAttach.exe --stacks snapshot $pid $log"
  wine KestrinAttach.exe --stacks snapshot "$pid" "$log" || true
  echo "(opening and closing notepad's About box three times)"
  for _ in 1 2 3; do
    focus
    xdotool key --delay 200 alt+h a
    sleep 1.5
    xdotool key Return
    sleep 1
  done
  echo "\$ wine KestrinAttach.exe --stacks --top 4 compare $pid $log"
  code=0
  wine KestrinAttach.exe --stacks --top 4 compare "$pid" "$log" || code=$?
  echo "(exit code $code)"
  exit 0
fi
echo "\$ wine KestrinAttach.exe snapshot $pid $log"
wine KestrinAttach.exe snapshot "$pid" "$log" || true
focus
echo "(typing \"Kestrin found this line\" into notepad)"
xdotool type --delay 30 "Kestrin found this line"
sleep 1
echo "\$ wine KestrinAttach.exe compare $pid $log"
code=0
wine KestrinAttach.exe compare "$pid" "$log" || code=$?
echo "(exit code $code)"
