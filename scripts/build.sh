#!/usr/bin/env bash
# Sets everything up and builds: leaves BUILD_DIR/Kestrin.dll with the host
# programs and test executables beside it, and a ready Wine prefix.
# Usage: scripts/build.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

bash "$root/scripts/setup.sh"
. "$root/scripts/env.sh" "$build"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "build: preparing the Wine prefix in $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
# Unmanaged windows: Wine's window-manager handshake costs about a second for
# every window hidden or destroyed, which the window tests do hundreds of times.
if ! grep -q '"Managed"="N"' "$WINEPREFIX/user.reg" 2>/dev/null; then
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
  wineserver -w || true
fi

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
