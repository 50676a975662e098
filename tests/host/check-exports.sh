#!/bin/sh
# Kestrin.dll exports exactly its three calls by name and ordinal, and imports
# system DLLs only (no MinGW run-time DLL).
dll=$1
dump=$(i686-w64-mingw32-objdump -p "$dll") || exit 1
fail=0
count=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*0*\([0-9]\)/\1/p' | head -n 1)
base=$(printf '%s\n' "$dump" | sed -n 's/^Ordinal Base[[:space:]]*//p')
names=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p')
expected='1 AnalyzeMemory
0 AnalyzeMemoryAndShow
2 GetMemoryDesc'
if [ "$base" != "1" ] || [ "$count" != "3" ] || [ "$names" != "$expected" ]; then
  echo "unexpected export table (base $base, $count entries):"; printf '%s\n' "$names"; fail=1
fi
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
for name in $imports; do
  case "$name" in
    kernel32.dll|user32.dll|gdi32.dll|comdlg32.dll|comctl32.dll|msvcrt.dll|advapi32.dll|shell32.dll|ole32.dll) ;;
    *) echo "unexpected import: $name"; fail=1 ;;
  esac
done
[ $fail -eq 0 ] && echo "exports (ordinal base 1: AnalyzeMemoryAndShow 1, AnalyzeMemory 2, GetMemoryDesc 3) and imports as expected"
exit $fail
