#!/usr/bin/env bash
# Whether Wine's notepad stays responsive while KestrinAttach traces its
# allocations: the time from the key press that opens its About box to the
# box on screen, and from typing a line to the box opened after it,
# untraced and then traced (snapshot --stacks), in one run of one notepad.
# Prints the medians and the traced/untraced ratios.
# Usage: bench/notepad_traced.sh [BUILD_DIR] [ROUNDS]   (default: build, 9)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
rounds=${2:-9}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
. "$root/tools/attach/notepad-session.sh"
main=$(xdotool search --onlyvisible --class notepad | head -1)
pid=$(wine KestrinAttach.exe list | tr -d '\r' | awk '$2 == "notepad.exe" { print $1; exit }')
now() { date +%s.%N; }
# Seconds from the key press to the About box on screen, then closes it.
about() {
  xdotool windowfocus "$main" 2>/dev/null || true
  local start; start=$(now)
  xdotool key alt+h a
  until xdotool search --onlyvisible --name '^关于 ' >/dev/null 2>&1; do sleep 0.01; done
  echo "$(now) - $start" | bc
  xdotool key Return
  while xdotool search --onlyvisible --name '^关于 ' >/dev/null 2>&1; do sleep 0.01; done
}
# Seconds to type a line of 40 characters (as fast as X takes the keys) and
# open the About box after it: notepad takes its keys in order, so the box
# shows once the whole line is in.
type_line() {
  xdotool windowfocus "$main" 2>/dev/null || true
  local start; start=$(now)
  xdotool type --delay 0 "Kestrin traces this line of forty chars."
  xdotool key alt+h a
  until xdotool search --onlyvisible --name '^关于 ' >/dev/null 2>&1; do sleep 0.01; done
  echo "$(now) - $start" | bc
  xdotool key Return
  while xdotool search --onlyvisible --name '^关于 ' >/dev/null 2>&1; do sleep 0.01; done
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
measure() { # LABEL
  local a t
  a=$(for _ in $(seq "$rounds"); do about; done | median)
  t=$(for _ in $(seq "$rounds"); do type_line; done | median)
  echo "$1 $a $t"
}
plain=$(measure untraced)
wine KestrinAttach.exe --quiet --stacks snapshot "$pid" "Z:${work//\//\\}\\np.log"
traced=$(measure traced)
wine KestrinAttach.exe --quiet stop "$pid" || true
echo "rounds: $rounds (medians, seconds)"
echo "$plain" | awk '{ printf "untraced: About box %.3f s, a typed line %.3f s\n", $2, $3 }'
echo "$traced" | awk '{ printf "traced:   About box %.3f s, a typed line %.3f s\n", $2, $3 }'
paste <(echo "$plain") <(echo "$traced") |
  awk '{ printf "ratio traced/untraced: About box %.2f, typed line %.2f\n", $5 / $2, $6 / $3 }'
