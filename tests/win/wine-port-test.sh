#!/usr/bin/env bash
# Runs the Windows serial tests that need a unit on a COM port, under Wine:
#   1. starts the simulated unit (corvane-sim-unit of a Linux build) on a pty,
#   2. links COM5 of the Wine prefix to the pty's slave ($WINEPREFIX/dosdevices/com5),
#   3. runs the test program with CORVANE_WIN_UNIT_PORT=COM5 and CORVANE_WIN_UNIT_EVENTS naming
#      the file where the unit notes what it sees (the tests write their registry keys themselves),
#   4. stops the unit and puts com5 back as it was.
#
#   wine-port-test.sh <test_serial_win.exe> <corvane-sim-unit, or its folder> [test program arguments]
#
# Exits 77 (a skip, to CTest) when no simulated unit is given. The prefix is $CORVANE_WINEPREFIX,
# as for scripts/wine-run.sh, which runs the program and makes the prefix on first use.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <test_serial_win.exe> <corvane-sim-unit or its folder> [test arguments]" >&2
  exit 2
fi
exe=$1
unit=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runner=$here/../../scripts/wine-run.sh

if [ -z "$unit" ]; then
  echo "SKIPPED: the Wine COM port tests need the simulated unit of a Linux build: configure this" \
       "build with -DCORVANE_LINUX_TOOLS=<Linux build>/tests/win (after building corvane-sim-unit there)"
  exit 77
fi
[ -d "$unit" ] && unit=$unit/corvane-sim-unit
if [ ! -x "$unit" ]; then
  echo "wine-port-test: $unit is not a program: build the target corvane-sim-unit in the Linux build" >&2
  exit 1
fi

export CORVANE_WINEPREFIX=${CORVANE_WINEPREFIX:-${TMPDIR:-/tmp}/corvane-wine}
prefix=$CORVANE_WINEPREFIX
# The prefix must exist before its dosdevices can take the link; listing the tests makes it.
"$runner" "$exe" --gtest_list_tests > /dev/null 2>&1
# The wineserver opens COM5's pty without O_NOCTTY and so makes it its controlling terminal: when
# the unit ends, the hang-up has it dump its objects to its standard error. Unless one runs
# already, start it here with that going nowhere, staying for ten seconds after its last client.
WINEPREFIX=$prefix /usr/lib/wine/wineserver -p10 > /dev/null 2>&1 || true

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-wineport-XXXXXX")
link=$prefix/dosdevices/com5
saved=""
if [ -L "$link" ]; then saved=$(readlink "$link"); fi
unit_pid=""

cleanup() {
  if [ -n "$unit_pid" ]; then
    kill -TERM "$unit_pid" 2> /dev/null || true
    wait "$unit_pid" 2> /dev/null || true
  fi
  rm -f "$link"
  if [ -n "$saved" ]; then ln -s "$saved" "$link"; fi
  rm -rf "$work"
}
trap cleanup EXIT

: > "$work/events"
"$unit" --events "$work/events" > "$work/slave" 2> "$work/unit.log" &
unit_pid=$!
# The unit prints its pty's slave once the pty is up.
for _ in $(seq 100); do
  if [ -s "$work/slave" ] || ! kill -0 "$unit_pid" 2> /dev/null; then break; fi
  sleep 0.05
done
slave=$(head -n 1 "$work/slave" 2> /dev/null || true)
if [ -z "$slave" ] || [ ! -e "$slave" ]; then
  echo "wine-port-test: the simulated unit did not start:" >&2
  cat "$work/unit.log" >&2
  exit 1
fi
rm -f "$link"
ln -s "$slave" "$link"
echo "wine-port-test: the simulated unit is on $slave, linked as COM5 of $prefix"

export CORVANE_WIN_UNIT_PORT=COM5
# Wine shows the root of the Linux file system as drive Z:.
CORVANE_WIN_UNIT_EVENTS="Z:$(printf '%s' "$work/events" | tr / '\\')"
export CORVANE_WIN_UNIT_EVENTS
status=0
"$runner" "$exe" --gtest_filter='WinPort*' "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "wine-port-test: what the unit saw:" >&2
  cat "$work/events" >&2
fi
exit "$status"
