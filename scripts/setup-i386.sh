#!/usr/bin/env bash
# Makes this machine run the 32-bit Windows programs under Wine: installs wine32 (i386), and where
# the kernel runs no 32-bit code, has it run i386 programs through qemu's user-mode emulation.
# A real 32-bit Windows program that starts (probe-win32.sh) says that they run, and a machine
# that runs them already is left as it is. When one does not start, the kernel itself is asked
# whether it starts i386 programs (probe-i386.sh): only where it refuses them is the emulation set
# up; where it starts them, the emulation would mend nothing, and the setup fails with the
# probe's reason. Safe to run again. Exit status:
#   0  32-bit Windows programs run;
#   3  the machine refuses the emulation for want of privilege (binfmt_misc cannot be mounted or
#      written: permission denied, read-only): the reason, with the system's own error, on stdout
#      and in $CORVANE_LOGS/i386-refused;
#   1  anything else: a package or download that failed twice, no Debian source for bookworm to
#      take backports from, any other error of binfmt_misc, or programs that still do not start.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

binfmt=${CORVANE_BINFMT_DIR:-/proc/sys/fs/binfmt_misc}
sources_dir=${CORVANE_APT_SOURCES_DIR:-/etc/apt/sources.list.d}
probe=${CORVANE_PROBE32:-bash scripts/probe-win32.sh}
kernel=${CORVANE_PROBE_I386:-bash scripts/probe-i386.sh}
qemu=${CORVANE_QEMU_I386:-/usr/bin/qemu-i386-static}
say() { echo "setup-i386: $*"; }
fail() { say "$*" >&2; exit 1; }
refused() {
  say "$1; the 32-bit Windows tests do not run on this machine"
  mkdir -p "$CORVANE_LOGS"
  echo "$1" > "$CORVANE_LOGS/i386-refused"
  exit 3
}
# WHAT failed with the system's ERROR: a refusal for want of privilege, or a failure.
binfmt_failed() {
  local what=$1 error
  error=$(printf '%s' "$2" | tr '\n' ' ' | sed 's/ *$//')
  if printf '%s' "$error" | grep -qiE "permission denied|operation not permitted|read-only|must be superuser|password is required|not in the sudoers"; then
    refused "$what: ${error:-no error given}"
  fi
  fail "$what: ${error:-no error given}"
}
# Whether a 32-bit Windows program starts; why not goes to $why.
why=""
runs32() {
  local errors
  errors=$(mktemp)
  if $probe 2> "$errors"; then
    rm -f "$errors"
    return 0
  fi
  why=$(tail -n 3 "$errors" | tr '\n' ' ' | sed 's/ *$//')
  cat "$errors" >&2
  rm -f "$errors"
  return 1
}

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
  summary "32-bit Windows programs: they start here as they are"
  exit 0
fi
first_why=$why

# The kernel is asked with no entry of ours in the way: it would start the program through qemu.
# An entry of ours is made again below where the kernel needs it, and is not wanted where not.
entry=$binfmt/qemu-i386
remove_entry() {
  [ -e "$entry" ] || return 0
  error=$(echo -1 2>&1 | $SUDO tee "$entry" 2>&1 > /dev/null) ||
    binfmt_failed "the earlier qemu-i386 entry of binfmt_misc cannot be removed" "$error"
  say "removed the earlier qemu-i386 entry of binfmt_misc"
}
remove_entry
errors=$(mktemp)
$kernel 2> "$errors"
kernel_rc=$?
kernel_why=$(tr '\n' ' ' < "$errors" | sed 's/^probe-i386: //; s/ *$//')
rm -f "$errors"
case $kernel_rc in
  0)
    # A Wine start dies now and then: one more try before the setup fails.
    if runs32; then
      summary "32-bit Windows programs: they start here as they are, the first start having failed ($first_why)"
      exit 0
    fi
    fail "this kernel starts i386 programs, so no emulation is set up; yet a 32-bit Windows program does not start under Wine: $why" ;;
  1) ;;
  *) fail "a 32-bit Windows program does not start ($why), and whether the kernel starts i386 programs cannot be told: $kernel_why" ;;
esac

say "this kernel starts no i386 program ($kernel_why); setting up qemu-i386 emulation"
# Bookworm's qemu 7.2 takes MAP_FIXED_NOREPLACE as a hint, which Wine cannot start under: the
# backports suite has one that works. It comes from the mirror this machine already uses for
# bookworm (apt's own reading of its sources, in either format).
sources=$sources_dir/bookworm-backports.sources
version=$(dpkg-query -W -f='${Version}' qemu-user-static 2> /dev/null)
if ! installed qemu-user-static || ! dpkg --compare-versions "$version" ge 1:8; then
  uri=$(apt-get indextargets --no-release-info --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' 2> /dev/null |
        awk '$1 == "deb" && $2 == "bookworm" { print $3; exit }')
  [ -n "$uri" ] || fail "no Debian source for bookworm in apt's sources, to take bookworm-backports from"
  # A file left by an earlier run is written again unless it names that mirror as this one would.
  want=$(printf '%s\n' "Types: deb" "URIs: $uri" "Suites: bookworm-backports" "Components: main" \
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg")
  if [ ! -f "$sources" ] || [ "$(cat "$sources")" != "$want" ]; then
    printf '%s\n' "$want" | $SUDO tee "$sources" > /dev/null || fail "cannot write $sources"
    say "bookworm-backports from $uri"
  fi
  apt_get update || fail "the package lists could not be updated"
  apt_get install --no-install-recommends -t bookworm-backports qemu-user-static ||
    fail "qemu-user-static could not be installed from bookworm-backports"
fi
# The kernel opens the interpreter when the entry is registered: without it, the registration
# fails for want of the file, not of privilege.
[ -x "$qemu" ] || fail "qemu-user-static is installed, but $qemu is not there"

if [ ! -e "$binfmt/register" ]; then
  error=$($SUDO mount -t binfmt_misc binfmt_misc "$binfmt" 2>&1) ||
    binfmt_failed "binfmt_misc cannot be mounted here" "$error"
fi
# i386 ELF programs, executables and shared objects alike. F: the kernel opens the interpreter
# now, so it is found inside any mount namespace, and a qemu installed later is not seen by an
# entry made earlier: such an entry is made again.
remove_entry
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
error=$(echo ":qemu-i386:M::$magic:$mask:$qemu:F" | $SUDO tee "$binfmt/register" 2>&1 > /dev/null) ||
  binfmt_failed "qemu-i386 cannot be registered with binfmt_misc here" "$error"

runs32 || fail "32-bit Windows programs still do not start, under qemu-i386: $why"
say "32-bit Windows programs now run under qemu-i386"
summary "32-bit Windows programs: under qemu-i386, as this kernel starts no i386 program ($kernel_why)"
exit 0
