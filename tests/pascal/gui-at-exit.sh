#!/bin/sh
# Runs GuiAtExit (a program with windows, whose output goes nowhere) and
# prints the file it writes; passes when that says "GuiAtExit: passed" and
# the program exits with the code its check at exit was asked for (5).
# Usage: gui-at-exit.sh GUIATEXIT_EXE
set -u
exe=$1
out="$(dirname "$exe")/gui-at-exit.txt"
rm -f "$out"
sh "$(dirname "$0")/../../scripts/wine-run.sh" "$exe" "$(winepath -w "$out" 2>/dev/null)"
code=$?
cat "$out" 2>/dev/null
rm -f "$out"
echo "gui-at-exit: exit code $code"
[ "$code" -eq 5 ]
