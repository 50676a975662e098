#!/bin/sh
# Runs a Windows executable of the build under Wine with the project's
# environment; the Wine prefix lives beside the executable unless WINEPREFIX
# is set. CMake uses this as the cross-compiling emulator for CTest.
exe=$1; shift
dir=$(cd "$(dirname "$exe")" && pwd)
: "${WINEPREFIX:=$dir/wineprefix}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
export WINEARCH=win32
# The process's locale (and so its ANSI code page): Chinese unless
# KESTRIN_LOCALE names another, as the tests of other collations do.
export LANG="${KESTRIN_LOCALE:-zh_CN.UTF-8}" LC_ALL="${KESTRIN_LOCALE:-zh_CN.UTF-8}"
exec wine "$exe" "$@"
