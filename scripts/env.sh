# Sourced by the scripts: the Wine environment for a build folder.
# Usage: . scripts/env.sh BUILD_DIR
kestrin_build_dir=$(mkdir -p "$1" && cd "$1" && pwd)
export WINEPREFIX="$kestrin_build_dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
export WINEARCH=win32
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
