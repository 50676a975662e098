#!/usr/bin/env bash
# Builds the Free Pascal cross compiler for i386-win32 from Debian's own
# packages (fp-compiler-3.2.2 for the native compiler and its message files,
# fpc-source-3.2.2 for the sources, fp-utils-3.2.2 for fpcmake) into
# OUT_DIR, once: OUT_DIR/bin/ppcross386 and the run-time library's units in
# OUT_DIR/units/i386-win32 (System, Windows, SysUtils, Classes, ...).
# The work happens in a fresh OUT_DIR.tmp that becomes OUT_DIR only when
# everything is built, so an interrupted build never leaves a half compiler
# behind; a complete OUT_DIR is left as it is.
# Usage: scripts/fpc-cross.sh OUT_DIR
set -euo pipefail
out=${1:?usage: scripts/fpc-cross.sh OUT_DIR}
version=3.2.2
source_dir=/usr/share/fpcsrc/$version
native_dir=/usr/lib/x86_64-linux-gnu/fpc/$version

if [ -x "$out/bin/ppcross386" ] && [ -f "$out/units/i386-win32/classes.ppu" ]; then
  exit 0
fi
for needed in "$source_dir/compiler" "$source_dir/rtl" "$native_dir/ppcx64" "$native_dir/msg"; do
  if [ ! -e "$needed" ]; then
    echo "fpc-cross: $needed is missing (scripts/setup.sh installs the Free Pascal packages)" >&2
    exit 1
  fi
done
fpcmake=$(command -v fpcmake-$version || command -v fpcmake) || {
  echo "fpc-cross: fpcmake is missing (scripts/setup.sh installs fp-utils-$version)" >&2
  exit 1
}

work="$out.tmp"
rm -rf "$work"
mkdir -p "$work/src"
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/compiler" "$source_dir/rtl" "$work/src/"
chmod -R u+w "$work/src"

# The source package ships Makefile.fpc only, without the compiler's
# message files and without the i386 part of the run-time library's
# makefile (the include files the System unit depends on).
(cd "$work/src/compiler" && "$fpcmake" -Tall >/dev/null)
(cd "$work/src/rtl" && "$fpcmake" -Tall -r >/dev/null)
cp -r "$native_dir/msg" "$work/src/compiler/msg"
cat >"$work/src/rtl/i386/makefile.cpu" <<'EOF'
# The processor's include files of the System unit.
CPUNAMES=i386 math set setjump setjumph strings stringss
CPUINCNAMES=$(addsuffix .inc,$(CPUNAMES))
EOF

# The compiler: runs on this machine, writes i386 code.
make -C "$work/src/compiler" compiler PPC_TARGET=i386 FPC="$native_dir/ppcx64" \
  >"$work/compiler.log" 2>&1 || {
  tail -n 30 "$work/compiler.log" >&2
  exit 1
}
mkdir -p "$work/out/bin"
cp "$work/src/compiler/ppc386" "$work/out/bin/ppcross386"

# The run-time library for win32 (its few assembler files go through the
# MinGW-w64 binutils).
make -C "$work/src/rtl/win32" all CPU_TARGET=i386 OS_TARGET=win32 \
  FPC="$work/out/bin/ppcross386" BINUTILSPREFIX=i686-w64-mingw32- OPT="-n" \
  >"$work/rtl.log" 2>&1 || {
  tail -n 30 "$work/rtl.log" >&2
  exit 1
}
mkdir -p "$work/out/units"
cp -r "$work/src/rtl/units/i386-win32" "$work/out/units/"

rm -rf "$out"
mv "$work/out" "$out"
