#!/bin/sh
# The Pascal demo as the README runs it, through a pipe: its output is valid
# UTF-8 whatever the memory held (the reply it leaks holds bytes that are no
# GBK, which come out as \xNN), and its leaks are found as planted.
# Usage: demo-utf8.sh KestrinPascalDemo.exe
exe=${1:?usage: demo-utf8.sh KestrinPascalDemo.exe}
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
sh "$(dirname "$0")/../../scripts/wine-run.sh" "$exe" >"$out"
status=$?
cat "$out"
if [ "$status" -ne 0 ]; then
  echo "FAILED: the demo exited with $status"
elif ! iconv -f utf-8 -t utf-8 "$out" >/dev/null 2>&1; then
  echo "FAILED: the demo's output is no valid UTF-8"
elif ! grep -qF 'OK \x80\xFF 200' "$out"; then
  echo "FAILED: the reply's bytes that are no GBK are not shown as \\xNN"
else
  echo "demo-utf8: valid UTF-8, leaks found as planted"
fi
