#!/usr/bin/env bash
# scripts/setup-i386.sh against a machine of fakes: apt-get, dpkg, dpkg-query, mount, tee into
# binfmt_misc, the kernel's answer and the 32-bit probe stand in for the real ones; binfmt_misc,
# apt's sources and the qemu binary are files and folders of the test's own.
# Nothing of this machine's packages, sources or kernel settings is touched.
#   setup_i386_test.sh CASE
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
case_name=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
state=$tmp/state
mkdir -p "$tmp/bin" "$state" "$tmp/binfmt" "$tmp/sources"

fake() { cat > "$tmp/bin/$1"; chmod +x "$tmp/bin/$1"; }
fake apt-get <<'F'
#!/usr/bin/env bash
if [ "$1" = indextargets ]; then cat "$STATE/indextargets" 2>/dev/null; exit 0; fi
echo "$*" >> "$STATE/apt-calls"
n=$(wc -l < "$STATE/apt-calls")
echo "apt chatter $n"
if [ -f "$STATE/apt-fails" ] && [ "$n" -le "$(cat "$STATE/apt-fails")" ]; then
  echo "E: Failed to fetch http://mirror.invalid/x  Connection timed out"
  exit 100
fi
for p in "$@"; do
  case $p in
    wine32:i386) echo wine32:i386 >> "$STATE/installed" ;;
    qemu-user-static) echo qemu-user-static >> "$STATE/installed"; echo 1:8.2 > "$STATE/qemu-version"
                      [ -f "$STATE/qemu-missing" ] || { : > "$QEMU"; chmod +x "$QEMU"; } ;;
  esac
done
exit 0
F
fake dpkg-query <<'F'
#!/usr/bin/env bash
pkg=${!#}
grep -qx "$pkg" "$STATE/installed" 2>/dev/null || exit 1
case $2 in
  *Status*) printf 'install ok installed' ;;
  *Version*) cat "$STATE/qemu-version" 2>/dev/null || echo 1:7.2 ;;
esac
F
fake dpkg <<'F'
#!/usr/bin/env bash
case $1 in
  --print-foreign-architectures) echo i386 ;;
  --compare-versions) exec /usr/bin/dpkg "$@" ;;
esac
exit 0
F
# binfmt_misc as the kernel keeps it: mounted, it has a register file; a line written there makes
# an entry (the interpreter opened at once, as the F flag asks), -1 written to an entry removes it.
fake mount <<'F'
#!/usr/bin/env bash
[ -f "$STATE/mount-error" ] && { cat "$STATE/mount-error" >&2; exit 32; }
: > "${!#}/register"
F
fake tee <<'F'
#!/usr/bin/env bash
target=${!#}
case $target in
  "$BINFMT"/*)
    if [ -f "$STATE/binfmt-error" ]; then echo "tee: $target: $(cat "$STATE/binfmt-error")" >&2; exit 1; fi
    input=$(cat)
    echo "$target <- $input" >> "$STATE/binfmt-writes"
    [ -e "$target" ] || { echo "tee: $target: No such file or directory" >&2; exit 1; }
    if [ "$(basename "$target")" = register ]; then
      name=$(echo "$input" | cut -d: -f2)
      interpreter=$(echo "$input" | cut -d: -f7)
      [ -e "$interpreter" ] || { echo "tee: $target: No such file or directory" >&2; exit 1; }
      [ -e "$BINFMT/$name" ] && { echo "tee: $target: File exists" >&2; exit 1; }
      printf 'enabled\ninterpreter %s\n' "$interpreter" > "$BINFMT/$name"
    elif [ "$input" = -1 ]; then
      rm -f "$target"
    fi
    exit 0 ;;
esac
exec /usr/bin/tee "$@"
F
fake sudo <<'F'
#!/usr/bin/env bash
exec "$@"
F
# A 32-bit Windows program starts: always, once qemu-i386 is registered, or only without it; or
# it dies on its first start.
fake probe <<'F'
#!/usr/bin/env bash
echo probe >> "$STATE/probes"
if [ -f "$STATE/dies-once" ] && [ "$(wc -l < "$STATE/probes")" -eq 1 ]; then
  echo "probe: wine died" >&2
  exit 1
fi
[ -f "$STATE/runs32" ] && exit 0
[ -f "$STATE/runs-when-registered" ] && [ -e "$BINFMT/qemu-i386" ] && exit 0
[ -f "$STATE/runs-without-entry" ] && [ ! -e "$BINFMT/qemu-i386" ] && exit 0
echo "probe: a 32-bit Windows program does not start: the reason" >&2
exit 1
F
# The kernel: starts i386 programs, refuses them (the default), or cannot be asked. An entry of
# qemu-i386 would start the program whatever the kernel does.
fake kernel <<'F'
#!/usr/bin/env bash
[ -e "$BINFMT/qemu-i386" ] && exit 0
case $(cat "$STATE/kernel" 2>/dev/null) in
  runs) exit 0 ;;
  unknown) echo "probe-i386: cannot tell" >&2; exit 2 ;;
  *) echo "probe-i386: the kernel starts no i386 program: Exec format error" >&2; exit 1 ;;
esac
F

installed() { printf '%s\n' "$@" > "$state/installed"; }
# qemu 8 installed, with its binary.
has_qemu() {
  installed wine32:i386 qemu-user-static
  echo 1:8.2 > "$state/qemu-version"
  : > "$tmp/qemu-i386-static"; chmod +x "$tmp/qemu-i386-static"
}
mounted() { : > "$tmp/binfmt/register"; }
run() {
  env PATH="$tmp/bin:$PATH" STATE="$state" BINFMT="$tmp/binfmt" QEMU="$tmp/qemu-i386-static" \
    CORVANE_LOGS="$tmp/logs" CORVANE_SUMMARY="$tmp/summary" \
    CORVANE_BINFMT_DIR="$tmp/binfmt" CORVANE_APT_SOURCES_DIR="$tmp/sources" CORVANE_PROBE32="$tmp/bin/probe" \
    CORVANE_PROBE_I386="$tmp/bin/kernel" CORVANE_QEMU_I386="$tmp/qemu-i386-static" \
    bash "$top/scripts/setup-i386.sh" > "$tmp/out" 2>&1
  rc=$?
}
# Nothing of the machine changed: no package, apt source or binfmt_misc entry.
unchanged() {
  [ "$(apt_calls)" -eq 0 ] && [ ! -e "$state/binfmt-writes" ] && [ -z "$(ls "$tmp/sources")" ] &&
    [ ! -e "$tmp/logs/i386-refused" ]
}
failures=0
check() {
  if ! eval "$2"; then
    echo "FAIL: $1"
    failures=$((failures + 1))
  fi
}
said() { grep -qF -- "$1" "$tmp/out"; }
apt_calls() { [ -f "$state/apt-calls" ] && wc -l < "$state/apt-calls" || echo 0; }

case $case_name in
  RunsAlready)
    installed wine32:i386
    touch "$state/runs32"
    run
    check "exit 0" '[ $rc -eq 0 ]'
    check "nothing installed" '[ "$(apt_calls)" -eq 0 ]'
    check "the summary says how they run" 'grep -qx "  32-bit Windows programs: they start here as they are" "$tmp/summary"'
    ;;
  AptFailsTwice)
    echo 99 > "$state/apt-fails"
    run
    check "exit 1 (not 0, not the refusal's 3)" '[ $rc -eq 1 ]'
    check "tried once more" '[ "$(apt_calls)" -eq 2 ]'
    check "the failing try's output shown" 'said "Connection timed out"'
    check "no refusal recorded" '[ ! -e "$tmp/logs/i386-refused" ]'
    ;;
  AptFailsOnce)
    echo 1 > "$state/apt-fails"
    touch "$state/runs32"
    run
    check "exit 0" '[ $rc -eq 0 ]'
    check "update twice, then the install" '[ "$(apt_calls)" -eq 3 ]'
    check "apt's output kept off the terminal" '! said "apt chatter"'
    check "apt's output in its log" 'grep -q "apt chatter 3" "$tmp/logs/apt.log"'
    ;;
  KernelRunsI386)
    # The probe fails for a reason of its own: an emulation would mend nothing.
    installed wine32:i386
    echo runs > "$state/kernel"
    run
    check "exit 1" '[ $rc -eq 1 ]'
    check "the probe's reason said" 'said "the reason"'
    check "and that the kernel runs them" 'said "this kernel starts i386 programs"'
    check "nothing changed" unchanged
    ;;
  WineDiesOnce)
    installed wine32:i386
    echo runs > "$state/kernel"
    touch "$state/dies-once" "$state/runs32"
    run
    check "exit 0" '[ $rc -eq 0 ]'
    check "nothing changed" unchanged
    ;;
  KernelCannotTell)
    installed wine32:i386
    echo unknown > "$state/kernel"
    run
    check "exit 1" '[ $rc -eq 1 ]'
    check "said why" 'said "cannot tell"'
    check "nothing changed" unchanged
    ;;
  EarlierEntryNotNeeded)
    # An entry of ours from an earlier run, on a kernel that starts i386 programs itself, where
    # Wine does not start under the emulation: it goes, and the programs run without it.
    has_qemu
    mounted
    printf 'enabled\ninterpreter /usr/bin/qemu-i386-static\n' > "$tmp/binfmt/qemu-i386"
    echo runs > "$state/kernel"
    touch "$state/runs-without-entry"
    run
    check "exit 0" '[ $rc -eq 0 ]'
    check "the entry removed" '[ ! -e "$tmp/binfmt/qemu-i386" ]'
    check "nothing installed" '[ "$(apt_calls)" -eq 0 ]'
    check "nothing registered" '! grep -q "register <-" "$state/binfmt-writes"'
    ;;
  MountRefused)
    has_qemu
    echo "mount: /proc/sys/fs/binfmt_misc: permission denied." > "$state/mount-error"
    run
    check "exit 3" '[ $rc -eq 3 ]'
    check "the reason said" 'said "binfmt_misc cannot be mounted here"'
    check "the reason recorded, with the system's error" \
      'grep -q "binfmt_misc cannot be mounted here: mount: /proc/sys/fs/binfmt_misc: permission denied." "$tmp/logs/i386-refused"'
    ;;
  MountFails)
    has_qemu
    echo "mount: /proc/sys/fs/binfmt_misc: unknown filesystem type 'binfmt_misc'." > "$state/mount-error"
    run
    check "exit 1: no refusal for want of privilege" '[ $rc -eq 1 ]'
    check "the system's error said" 'said "unknown filesystem type"'
    check "no refusal recorded" '[ ! -e "$tmp/logs/i386-refused" ]'
    ;;
  RegisterRefused)
    has_qemu
    mounted
    echo "Permission denied" > "$state/binfmt-error"
    run
    check "exit 3" '[ $rc -eq 3 ]'
    check "the reason recorded, with the system's error" \
      'grep -q "cannot be registered with binfmt_misc here: tee: .*/register: Permission denied" "$tmp/logs/i386-refused"'
    ;;
  RegisterFails)
    has_qemu
    mounted
    echo "Invalid argument" > "$state/binfmt-error"
    run
    check "exit 1" '[ $rc -eq 1 ]'
    check "the system's error said" 'said "register: Invalid argument"'
    check "no refusal recorded" '[ ! -e "$tmp/logs/i386-refused" ]'
    ;;
  QemuMissing)
    installed wine32:i386
    echo "deb bookworm http://mirror.invalid/debian/" > "$state/indextargets"
    touch "$state/qemu-missing"
    mounted
    run
    check "exit 1" '[ $rc -eq 1 ]'
    check "said so" 'said "qemu-i386-static is not there"'
    check "nothing registered" '! grep -q "register <-" "$state/binfmt-writes" 2>/dev/null'
    check "no refusal recorded" '[ ! -e "$tmp/logs/i386-refused" ]'
    ;;
  StillDoesNotStart)
    # qemu 7.2 registered already: Wine reports its version under it, yet starts no program.
    has_qemu
    mounted
    run
    check "exit 1" '[ $rc -eq 1 ]'
    check "said so" 'said "still do not start"'
    ;;
  BackportsFromTheMachinesMirror)
    installed wine32:i386
    printf '%s\n' "deb bookworm-security http://security.mirror.invalid/debian-security/" \
      "deb-src bookworm http://src.mirror.invalid/debian/" "deb bookworm http://mirror.invalid/debian/" \
      "deb bookworm-updates http://mirror.invalid/debian/" > "$state/indextargets"
    touch "$state/runs-when-registered"
    run
    check "exit 0" '[ $rc -eq 0 ]'
    check "the machine's mirror for bookworm" 'grep -qx "URIs: http://mirror.invalid/debian/" "$tmp/sources/bookworm-backports.sources"'
    check "the backports suite" 'grep -qx "Suites: bookworm-backports" "$tmp/sources/bookworm-backports.sources"'
    check "qemu from backports" 'grep -q -- "-t bookworm-backports qemu-user-static" "$state/apt-calls"'
    check "registered" '[ -e "$tmp/binfmt/qemu-i386" ]'
    check "the summary says why" 'grep -q "under qemu-i386, as this kernel starts no i386 program (the kernel starts no i386 program: Exec format error)" "$tmp/summary"'
    ;;
  EarlierBackportsSource)
    # A source left by an earlier run, for another mirror: written again for this machine's.
    installed wine32:i386
    echo "deb bookworm http://mirror.invalid/debian/" > "$state/indextargets"
    printf '%s\n' "Types: deb" "URIs: http://gone.invalid/debian/" "Suites: bookworm-backports" \
      > "$tmp/sources/bookworm-backports.sources"
    touch "$state/runs-when-registered"
    run
    check "exit 0" '[ $rc -eq 0 ]'
    check "the machine's mirror now" 'grep -qx "URIs: http://mirror.invalid/debian/" "$tmp/sources/bookworm-backports.sources"'
    check "not the old one" '! grep -q "gone.invalid" "$tmp/sources/bookworm-backports.sources"'
    ;;
  KernelProbe)
    # probe-i386.sh itself: what the kernel refuses, what it starts, and what tells nothing.
    kernel_probe() { CORVANE_I386_PROGRAM=$1 bash "$top/scripts/probe-i386.sh" > "$tmp/out" 2>&1; rc=$?; }
    printf '\0\0\0\0not a program\n' > "$tmp/refused"
    printf '#!/bin/sh\nexit 3\n' > "$tmp/exit3"
    chmod +x "$tmp/refused" "$tmp/exit3"
    kernel_probe "$tmp/refused"
    check "a program the kernel refuses: exit 1" '[ $rc -eq 1 ]'
    check "with the kernel's reason" 'said "Exec format error"'
    kernel_probe "$tmp/exit3"
    check "a program that ends otherwise tells nothing: exit 2" '[ $rc -eq 2 ]'
    kernel_probe ""
    check "the smallest i386 program is started or refused" '[ $rc -eq 0 ] || [ $rc -eq 1 ]'
    ;;
  NoSourceForBookworm)
    installed wine32:i386
    echo "deb trixie http://mirror.invalid/debian/" > "$state/indextargets"
    run
    check "exit 1" '[ $rc -eq 1 ]'
    check "said so" 'said "no Debian source for bookworm"'
    check "no source written" '[ ! -e "$tmp/sources/bookworm-backports.sources" ]'
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
if [ "$failures" -gt 0 ]; then
  echo "--- what setup-i386.sh said (exit $rc):"
  cat "$tmp/out"
  exit 1
fi
echo "$case_name: ok"
