#!/usr/bin/env bash
# Sets everything up and builds: leaves BUILD_DIR/Kestrin.dll with the host
# programs and test executables beside it, and a ready Wine prefix. One line
# per step goes to stderr; the compiler's output goes to stdout.
# Usage: scripts/build.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

step() { echo "build: $*" >&2; }

step "checking the packages and the locale"
bash "$root/scripts/setup.sh" >&2
. "$root/scripts/env.sh" "$build"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "preparing the Wine prefix in $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi

# Sets a value of the prefix's user settings unless user.reg has it already.
# Usage: prefix_setting KEY NAME DATA LINE_IN_USER_REG
prefix_setting() {
  if ! grep -qxF "$4" "$WINEPREFIX/user.reg" 2>/dev/null; then
    wine reg add "$1" /v "$2" /d "$3" /f >/dev/null 2>&1 || true
    wineserver -w || true
  fi
}

# Unmanaged windows: Wine's window-manager handshake costs about a second for
# every window hidden or destroyed, which the window tests do hundreds of times.
prefix_setting 'HKCU\Software\Wine\X11 Driver' Managed N '"Managed"="N"'

# Legible windows: the result window asks for 宋体, and Wine's default GUI,
# menu and dialog font (MS Shell Dlg) stands for SimSun. Neither exists on a
# Linux machine, and Wine would take the first Chinese font it finds, which
# may have no Latin glyphs. All four names of the font family resolve to
# WenQuanYi Micro Hei Mono (fonts-wqy-microhei): Chinese and Latin glyphs,
# half-width Latin beside full-width Chinese as in 宋体.
step "checking the Wine prefix's fonts"
kestrin_font="WenQuanYi Micro Hei Mono"
for face in SimSun NSimSun 宋体 新宋体; do
  # user.reg spells names beyond ASCII as \x escapes of their UTF-16 units.
  case "$face" in
    宋体) line='"\x5b8b\x4f53"' ;;
    新宋体) line='"\x65b0\x5b8b\x4f53"' ;;
    *) line="\"$face\"" ;;
  esac
  prefix_setting 'HKCU\Software\Wine\Fonts\Replacements' "$face" "$kestrin_font" \
    "$line=\"$kestrin_font\""
done

step "configuring with CMake"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
step "compiling into $build"
cmake --build "$build" -j"$(nproc)"
