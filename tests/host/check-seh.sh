#!/bin/sh
# The images that run the frame-based guard (hostkit/kestrin_guard.c) let the
# system call its handler: the system refuses every frame handler of an image
# flagged NO_SEH (DllCharacteristics 0x0400), and, when the image's load
# configuration has an SEH handler table, every handler the table does not
# list. The GNU linker lists none, so such a table must not be there at all.
# Usage: check-seh.sh IMAGE...
fail=0
for image in "$@"; do
  dump=$(i686-w64-mingw32-objdump -p "$image") || { fail=1; continue; }
  flags=$(printf '%s\n' "$dump" | sed -n 's/^DllCharacteristics[[:space:]]*\([0-9a-fA-F]*\).*/\1/p' | head -n 1)
  if [ -z "$flags" ]; then
    echo "$image: no DllCharacteristics in the header"; fail=1; continue
  fi
  if [ $((0x$flags & 0x0400)) -ne 0 ]; then
    echo "$image: flagged NO_SEH (DllCharacteristics $flags)"; fail=1
  fi
  base=$(printf '%s\n' "$dump" | sed -n 's/^ImageBase[[:space:]]*\([0-9a-fA-F]*\).*/\1/p' | head -n 1)
  entry=$(printf '%s\n' "$dump" |
          sed -n 's/^Entry a \([0-9a-fA-F]*\) \([0-9a-fA-F]*\) Load Configuration Directory.*/\1 \2/p')
  rva=${entry% *}
  size=${entry#* }
  if [ -n "$entry" ] && [ $((0x$size)) -ne 0 ]; then
    # SEHandlerTable and SEHandlerCount: the words at 0x40 and 0x44 of the
    # 32-bit load configuration, when it is long enough to hold them.
    if [ $((0x$size)) -ge 72 ]; then
      start=$((0x$base + 0x$rva + 0x40))
      words=$(i686-w64-mingw32-objdump -s --start-address=$start --stop-address=$((start + 8)) "$image" |
              sed -n 's/^ [0-9a-f]* \([0-9a-f]\{8\}\) \([0-9a-f]\{8\}\).*/\1\2/p' | head -n 1)
      if [ "$words" != "0000000000000000" ]; then
        echo "$image: the load configuration has an SEH handler table ($words)"; fail=1
      fi
    fi
  fi
done
[ $fail -eq 0 ] && echo "no NO_SEH flag and no SEH handler table: the guards' frame handlers may run"
exit $fail
