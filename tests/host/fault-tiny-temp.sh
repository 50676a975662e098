#!/bin/sh
# Runs the comparison's tests of a full and of a read-only temporary folder:
# mounts a tmpfs of 300 KiB and a read-only one, names them to the test
# executable (KESTRIN_TINY_TEMP, KESTRIN_READONLY_TEMP, as Windows paths on
# Wine's Z: drive) and unmounts them on every path. Where mounting is not
# allowed (not root), says so and exits 77, which CTest counts as skipped.
# Usage: fault-tiny-temp.sh TEST_EXE
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tiny=$(mktemp -d /tmp/kestrin-tiny.XXXXXX) || exit 1
readonly_dir=$(mktemp -d /tmp/kestrin-readonly.XXXXXX) || { rmdir "$tiny"; exit 1; }

cleanup() {
  mountpoint -q "$tiny" && umount "$tiny"
  mountpoint -q "$readonly_dir" && umount "$readonly_dir"
  rmdir "$tiny" "$readonly_dir" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

if ! mount -t tmpfs -o size=300k,mode=1777 tmpfs "$tiny" 2>/dev/null ||
   ! mount -t tmpfs -o size=64k,ro tmpfs "$readonly_dir" 2>/dev/null; then
  echo "SKIPPED: cannot mount a tmpfs here (needs root); the full-disk tests did not run"
  exit 77
fi

windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
KESTRIN_TINY_TEMP=$(windows_path "$tiny") KESTRIN_READONLY_TEMP=$(windows_path "$readonly_dir") \
  sh "$root/scripts/wine-run.sh" "$exe" --gtest_filter='FaultTinyTemp*'
