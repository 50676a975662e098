#!/bin/sh
# Runs a Windows executable of the build under Wine with the project's
# environment; the Wine prefix lives beside the executable unless WINEPREFIX
# is set. CMake uses this as the cross-compiling emulator for CTest.
# Under CTest with the prefixes' resource spec (scripts/test.sh), the entry
# runs in the prefix CTest gave it: number 0 is WINEPREFIX itself, number N
# the copy WINEPREFIX-N beside it.
exe=$1; shift
dir=$(cd "$(dirname "$exe")" && pwd)
: "${WINEPREFIX:=$dir/wineprefix}"
given=${CTEST_RESOURCE_GROUP_0_WINEPREFIX:-}
given=${given#id:}
given=${given%%,*}
case "$given" in
  '' | 0 | *[!0-9]*) ;;
  *) WINEPREFIX="$WINEPREFIX-$given" ;;
esac
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
export WINEARCH=win32
# The process's locale (and so its ANSI code page): Chinese unless
# KESTRIN_LOCALE names another, as the tests of other collations do.
export LANG="${KESTRIN_LOCALE:-zh_CN.UTF-8}" LC_ALL="${KESTRIN_LOCALE:-zh_CN.UTF-8}"
exec wine "$exe" "$@"
