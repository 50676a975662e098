#!/usr/bin/env bash
# One setup step for every command: installs what a Debian machine with only
# apt-get lacks (the cross compilers of both thread models, CMake, Wine, Xvfb,
# GoogleTest sources, a font with Chinese and Latin glyphs, the zh_CN, da_DK
# and cy_GB UTF-8 locales, Free Pascal's compiler, sources and fpcmake,
# from which the build makes its i386-win32 cross compiler, and GCC 12's
# sources, whose libbacktrace and demangler the kit's symbolizer is built
# from, and npm, which fetches the SQL engine's package that the stack tests
# and a benchmark run on) and skips what is already there. Idempotent.
set -euo pipefail

need_root() { if [ "$(id -u)" -ne 0 ]; then echo "sudo"; fi; }
SUDO=$(need_root)

packages=(cmake make g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
          g++-mingw-w64-i686-win32 gcc-mingw-w64-i686-win32 mingw-w64-i686-dev
          wine wine32:i386 xvfb xauth x11-apps imagemagick xdotool googletest locales
          fonts-wqy-microhei llvm clang lld procps
          fp-compiler-3.2.2 fpc-source-3.2.2 fp-utils-3.2.2 gcc-12-source)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm from Debian only where no npm is on the path (one from Node's own
# packages serves as well).
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Wine maps GBK file names through the Unix locale, so zh_CN.UTF-8 must exist;
# the tests also run the comparison under Danish and Welsh, whose collations
# differ from the digits' order (Wine takes its user locale from LC_ALL).
for loc in zh_CN da_DK cy_GB; do
  if ! locale -a 2>/dev/null | grep -qix "$loc.utf8"; then
    echo "setup: generating $loc.UTF-8"
    if [ -f /etc/locale.gen ] && grep -q "$loc.UTF-8 UTF-8" /etc/locale.gen; then
      $SUDO sed -i "s/^# *$loc.UTF-8 UTF-8/$loc.UTF-8 UTF-8/" /etc/locale.gen
    else
      echo "$loc.UTF-8 UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
    fi
    generate_locales=1
  fi
done
if [ -n "${generate_locales:-}" ]; then
  $SUDO locale-gen >/dev/null
fi
