#!/bin/sh
# Runs PascalHost's window check and takes a screenshot of the X display
# while the library's result window is open: the host's watcher thread
# makes the marker file once the window shows and closes the window when
# the marker is gone. Passes when the host passes (the screenshot is kept
# as SHOT for a look; a failed screenshot is said, not failed on).
# Usage: window-shot.sh PASCALHOST_EXE SHOT
set -eu
exe=$1
shot=$2
marker="$(dirname "$shot")/pascal-window.ready"
rm -f "$marker" "$shot"
sh "$(dirname "$0")/../../scripts/wine-run.sh" "$exe" window "$(winepath -w "$marker" 2>/dev/null)" &
host=$!
while [ ! -e "$marker" ] && kill -0 $host 2>/dev/null; do
  sleep 0.1
done
if [ -e "$marker" ]; then
  sleep 0.5 # the window's first paint
  import -window root "$shot" 2>/dev/null || echo "window-shot: no screenshot taken"
  rm -f "$marker"
fi
wait $host
