#!/usr/bin/env bash
# Makes this machine run the 32-bit Windows programs under Wine: installs wine32 (i386), and where
# the kernel runs no 32-bit code, has it run i386 programs through qemu's user-mode emulation.
# Only a check that a 32-bit program starts decides; a machine that runs them already is left as
# it is. Safe to run again. Never fails: where the emulation cannot be set up it says so, and the
# Windows tests then run from the 64-bit build alone.
set -uo pipefail

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
apt_install() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@"; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
say() { echo "setup-i386: $*"; }

loader=/usr/lib/wine/wine
runs32() { [ -x "$loader" ] && "$loader" --version > /dev/null 2>&1; }

if ! installed wine32:i386; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386 || { say "cannot add the i386 architecture; 32-bit programs are not tested"; exit 0; }
  fi
  $SUDO apt-get update -qq
  apt_install wine32:i386 || { say "wine32 could not be installed; 32-bit programs are not tested"; exit 0; }
fi
if runs32; then
  exit 0
fi

say "this machine runs no 32-bit code; setting up qemu-i386 emulation"
# Bookworm's qemu 7.2 takes MAP_FIXED_NOREPLACE as a hint, which Wine cannot start under: the
# backports suite has one that works.
sources=/etc/apt/sources.list.d/bookworm-backports.sources
qemu=/usr/bin/qemu-i386-static
if [ ! -x "$qemu" ] || ! dpkg --compare-versions "$(dpkg-query -W -f='${Version}' qemu-user-static 2>/dev/null)" ge 1:8; then
  if [ ! -f "$sources" ]; then
    printf '%s\n' "Types: deb" "URIs: http://deb.debian.org/debian" "Suites: bookworm-backports" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | $SUDO tee "$sources" > /dev/null
  fi
  $SUDO apt-get update -qq
  apt_install -t bookworm-backports qemu-user-static || { say "qemu-user-static could not be installed; 32-bit programs are not tested"; exit 0; }
fi

binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  $SUDO mount -t binfmt_misc binfmt_misc "$binfmt" 2> /dev/null ||
    { say "binfmt_misc cannot be mounted here; 32-bit programs are not tested"; exit 0; }
fi
# i386 ELF programs, executables and shared objects alike. F: the kernel opens the interpreter
# now, so it is found inside any mount namespace, and a qemu installed later is not seen by an
# entry made earlier: such an entry is made again.
entry=$binfmt/qemu-i386
if [ -e "$entry" ]; then
  echo -1 | $SUDO tee "$entry" > /dev/null || true
fi
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
echo ":qemu-i386:M::$magic:$mask:$qemu:F" | $SUDO tee "$binfmt/register" > /dev/null ||
  { say "qemu-i386 cannot be registered with binfmt_misc; 32-bit programs are not tested"; exit 0; }

if runs32; then
  say "32-bit programs now run under qemu-i386"
else
  say "32-bit programs still do not start under qemu-i386; they are not tested"
fi
exit 0
