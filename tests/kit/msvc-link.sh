#!/bin/sh
# Links a host built for the MSVC ABI against the MSVC-format import library
# (BUILD_DIR/Kestrin.lib) with an MSVC-compatible compiler and linker (clang,
# lld-link) and runs it under Wine beside the DLL.
# Usage: msvc-link.sh BUILD_DIR
build=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d /tmp/kestrin-msvc.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
clang --target=i686-pc-windows-msvc -O1 -Wall -Werror -c "$here/msvc_host/MsvcHost.c" \
      -o "$work/MsvcHost.obj" || exit 1
# The system's kernel32 import library of MinGW serves here; it has no
# SafeSEH table, which this host (no handlers of its own) does not need.
lld-link /nologo /entry:HostEntry /subsystem:console /nodefaultlib /safeseh:no \
         "$work/MsvcHost.obj" "$build/Kestrin.lib" /usr/i686-w64-mingw32/lib/libkernel32.a \
         /out:"$work/MsvcHost.exe" || exit 1
cp "$build/Kestrin.dll" "$work/" || exit 1
WINEPREFIX=${WINEPREFIX:-$build/wineprefix} sh "$root/scripts/wine-run.sh" "$work/MsvcHost.exe"
status=$?
[ $status -eq 0 ] && echo "an MSVC-ABI host links by Kestrin.lib and calls the DLL"
exit $status
