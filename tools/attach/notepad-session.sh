# Sourced by the scripts that drive Wine's notepad: the Wine environment of
# the build folder in $build, an X display (a private Xvfb when none is set),
# a scratch folder in $work, and notepad started from the build folder, its
# main window up. Everything goes again when the script exits.
# Usage: . "$root/tools/attach/notepad-session.sh", with root (the checkout)
# and build (the build folder, a full path) set.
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
