#!/usr/bin/env bash
# Whether this machine's kernel itself starts i386 programs: starts the smallest one there is (a
# static ELF that exits 42, written here byte by byte, so no 32-bit library takes part). Exit 0
# when it ran, 1 when the kernel refuses it (exec format error), 2 when it cannot tell; why on
# stderr. A binfmt_misc entry for i386 programs would start it through its interpreter instead:
# setup-i386.sh asks only with none of its own registered. CORVANE_I386_PROGRAM names another
# program to start in its place.
set -uo pipefail
cd "$(dirname "$0")/.."
say() { echo "probe-i386: $*" >&2; }

program=${CORVANE_I386_PROGRAM:-}
if [ -z "$program" ]; then
  # Put where the project builds, not in a temporary folder that may be mounted noexec.
  mkdir -p build-wine/probe
  program=build-wine/probe/i386-exit42
  # ELF header (32-bit, little-endian, executable, i386, entry 0x08048054), one loadable
  # segment of the file's 93 bytes at 0x08048000, and the code: xor ebx,ebx; mov bl,42;
  # xor eax,eax; inc eax (exit); int 0x80.
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00'`
        `'\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00'`
        `'\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'`
        `'\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'`
        `'\x31\xdb\xb3\x2a\x31\xc0\x40\xcd\x80' > "$program.new" && chmod +x "$program.new" &&
    mv "$program.new" "$program" || { say "cannot write $program"; exit 2; }
  program=./$program
fi

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
# Started by bash, which tells a refused binary from a script (timeout's execvp would hand a
# refused program to sh as a script).
timeout -k 5 30 bash -c '"$0"' "$program" 2> "$errors"
rc=$?
why=$(tr '\n' ' ' < "$errors")
case $rc in
  42) exit 0 ;;
  126)
    if grep -qi "exec format error" "$errors"; then
      say "the kernel starts no i386 program: ${why:-exec format error}"
      exit 1
    fi ;;
esac
[ "$rc" -eq 124 ] && why="it did not end within 30 s"
say "cannot tell whether the kernel starts i386 programs: the smallest one ended with exit $rc${why:+: $why}"
exit 2
