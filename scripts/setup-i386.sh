#!/usr/bin/env bash
# Makes this machine run the 32-bit Windows programs under Wine: installs wine32 (i386), and where
# the kernel runs no 32-bit code, has it run i386 programs through qemu's user-mode emulation.
# Only a real 32-bit Windows program that starts decides (probe-win32.sh); a machine that runs
# them already is left as it is. Safe to run again. Exit status:
#   0  32-bit Windows programs run;
#   3  the machine itself refuses the emulation (binfmt_misc cannot be mounted, or no entry can
#      be registered: no privilege): the reason on stdout and in $CORVANE_LOGS/i386-refused;
#   1  anything else: a package or download that failed twice, no Debian source for bookworm to
#      take backports from, or programs that still do not start.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

binfmt=${CORVANE_BINFMT_DIR:-/proc/sys/fs/binfmt_misc}
sources_dir=${CORVANE_APT_SOURCES_DIR:-/etc/apt/sources.list.d}
probe=${CORVANE_PROBE32:-bash scripts/probe-win32.sh}
say() { echo "setup-i386: $*"; }
fail() { say "$*" >&2; exit 1; }
refused() {
  say "$1; the 32-bit Windows tests do not run on this machine"
  mkdir -p "$CORVANE_LOGS"
  echo "$1" > "$CORVANE_LOGS/i386-refused"
  exit 3
}
runs32() { $probe; }

rm -f "$CORVANE_LOGS/i386-refused"
if ! installed wine32:i386; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386 || fail "cannot add the i386 architecture"
  fi
  say "installing wine32 (log: $CORVANE_LOGS/apt.log)"
  apt_get update || fail "the package lists could not be updated"
  apt_get install --no-install-recommends wine32:i386 || fail "wine32 could not be installed"
fi
if runs32; then
  exit 0
fi

say "this machine runs no 32-bit Windows program; setting up qemu-i386 emulation"
# Bookworm's qemu 7.2 takes MAP_FIXED_NOREPLACE as a hint, which Wine cannot start under: the
# backports suite has one that works. It comes from the mirror this machine already uses for
# bookworm (apt's own reading of its sources, in either format).
sources=$sources_dir/bookworm-backports.sources
qemu=/usr/bin/qemu-i386-static
version=$(dpkg-query -W -f='${Version}' qemu-user-static 2> /dev/null)
if ! installed qemu-user-static || ! dpkg --compare-versions "$version" ge 1:8; then
  if [ ! -f "$sources" ]; then
    uri=$(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' 2> /dev/null |
          awk '$1 == "deb" && $2 == "bookworm" { print $3; exit }')
    [ -n "$uri" ] || fail "no Debian source for bookworm in apt's sources, to take bookworm-backports from"
    printf '%s\n' "Types: deb" "URIs: $uri" "Suites: bookworm-backports" "Components: main" \
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | $SUDO tee "$sources" > /dev/null ||
      fail "cannot write $sources"
    say "bookworm-backports from $uri"
  fi
  apt_get update || fail "the package lists could not be updated"
  apt_get install --no-install-recommends -t bookworm-backports qemu-user-static ||
    fail "qemu-user-static could not be installed from bookworm-backports"
fi

if [ ! -e "$binfmt/register" ]; then
  $SUDO mount -t binfmt_misc binfmt_misc "$binfmt" 2> /dev/null || refused "binfmt_misc cannot be mounted here"
fi
# i386 ELF programs, executables and shared objects alike. F: the kernel opens the interpreter
# now, so it is found inside any mount namespace, and a qemu installed later is not seen by an
# entry made earlier: such an entry is made again.
entry=$binfmt/qemu-i386
if [ -e "$entry" ]; then
  echo -1 | $SUDO tee "$entry" > /dev/null 2>&1 || refused "the old qemu-i386 entry of binfmt_misc cannot be removed"
fi
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
echo ":qemu-i386:M::$magic:$mask:$qemu:F" | $SUDO tee "$binfmt/register" > /dev/null 2>&1 ||
  refused "qemu-i386 cannot be registered with binfmt_misc here"

runs32 || fail "32-bit Windows programs still do not start, under qemu-i386"
say "32-bit Windows programs now run under qemu-i386"
exit 0
