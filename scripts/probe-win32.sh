#!/usr/bin/env bash
# Whether this machine runs 32-bit Windows programs under Wine: starts a real one (win32-probe.c
# beside this, built with MinGW-w64) in the project's Wine prefix. Exit 0 when it ran; else 1, with
# why on stderr. Used by setup-i386.sh, before and after it sets up an emulation, and so by every
# script that asks whether the 32-bit tests can run.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
export CORVANE_WINEPREFIX=${CORVANE_WINEPREFIX:-$PWD/build-wine/prefix}
say() { echo "probe-win32: $*" >&2; }

dir=build-wine/probe
exe=$dir/win32-probe.exe
mkdir -p "$dir" "$(dirname "$CORVANE_WINEPREFIX")"
if [ ! -f "$exe" ] || [ scripts/win32-probe.c -nt "$exe" ]; then
  i686-w64-mingw32-gcc -O2 -Wall -Werror -static -o "$exe.new" scripts/win32-probe.c ||
    { say "cannot build the 32-bit probe with i686-w64-mingw32-gcc"; exit 1; }
  mv "$exe.new" "$exe"
fi
if [ ! -x /usr/lib/wine/wine ]; then
  say "wine32 is not installed (/usr/lib/wine/wine)"
  exit 1
fi
# A prefix made while 32-bit programs could not start has no 32-bit system, and none starts in it:
# it is made anew.
for prefix in "$CORVANE_WINEPREFIX" "$CORVANE_WINEPREFIX"-display*; do
  if [ -f "$prefix/system.reg" ] && [ ! -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ]; then
    say "$prefix has no 32-bit system; making it anew"
    WINEPREFIX=$prefix /usr/lib/wine/wineserver64 -k > /dev/null 2>&1 || true
    rm -rf "$prefix"
  fi
done
# A broken emulation can hang instead of failing; a first start may make the prefix.
errors=$dir/stderr
said=$(timeout -k 10 300 bash scripts/wine-run.sh "$exe" 2> "$errors")
rc=$?
if [ "$rc" -eq 0 ] && [ "$said" = "a 32-bit Windows program ran" ]; then
  exit 0
fi
why=$(tail -n 3 "$errors" | tr '\n' ' ')
[ "$rc" -eq 124 ] && why="it did not end within 300 s"
say "a 32-bit Windows program does not start under Wine (exit $rc): ${why:-$said}"
exit 1
