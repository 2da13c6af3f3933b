#!/usr/bin/env bash
# scripts/setup-i386.sh against a machine of fakes: apt-get, dpkg, dpkg-query, mount and the 32-bit
# probe stand in for the real ones, binfmt_misc and apt's sources are folders of the test's own.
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
    qemu-user-static) echo qemu-user-static >> "$STATE/installed"; echo 1:8.2 > "$STATE/qemu-version" ;;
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
fake mount <<'F'
#!/usr/bin/env bash
[ -f "$STATE/mount-fails" ] && { echo "mount: permission denied" >&2; exit 32; }
: > "${!#}/register"
F
fake sudo <<'F'
#!/usr/bin/env bash
exec "$@"
F
# The 32-bit programs run: always, or once qemu-i386 is registered.
fake probe <<'F'
#!/usr/bin/env bash
[ -f "$STATE/runs32" ] && exit 0
[ -f "$STATE/runs-when-registered" ] && grep -q ':qemu-i386:' "$BINFMT/register" 2>/dev/null && exit 0
echo "probe: a 32-bit Windows program does not start" >&2
exit 1
F

installed() { printf '%s\n' "$@" > "$state/installed"; }
run() {
  env PATH="$tmp/bin:$PATH" STATE="$state" BINFMT="$tmp/binfmt" CORVANE_LOGS="$tmp/logs" \
    CORVANE_BINFMT_DIR="$tmp/binfmt" CORVANE_APT_SOURCES_DIR="$tmp/sources" CORVANE_PROBE32="$tmp/bin/probe" \
    bash "$top/scripts/setup-i386.sh" > "$tmp/out" 2>&1
  rc=$?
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
  MountRefused)
    installed wine32:i386 qemu-user-static
    echo 1:8.2 > "$state/qemu-version"
    touch "$state/mount-fails"
    run
    check "exit 3" '[ $rc -eq 3 ]'
    check "the reason said" 'said "binfmt_misc cannot be mounted here"'
    check "the reason recorded" 'grep -q "binfmt_misc cannot be mounted here" "$tmp/logs/i386-refused"'
    ;;
  RegisterRefused)
    installed wine32:i386 qemu-user-static
    echo 1:8.2 > "$state/qemu-version"
    mkdir "$tmp/binfmt/register"  # nothing can be written to it
    run
    check "exit 3" '[ $rc -eq 3 ]'
    check "the reason recorded" 'grep -q "cannot be registered" "$tmp/logs/i386-refused"'
    ;;
  StillDoesNotStart)
    # qemu 7.2 registered already: Wine reports its version under it, yet starts no program.
    installed wine32:i386 qemu-user-static
    echo 1:8.2 > "$state/qemu-version"
    : > "$tmp/binfmt/register"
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
    check "registered" 'grep -q ":qemu-i386:M::" "$tmp/binfmt/register"'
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
