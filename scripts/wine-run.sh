#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's own prefix (made on first use), picking the
# 32- or 64-bit loader from the program's PE header.
set -euo pipefail
exe=$1
export WINEPREFIX=${CORVANE_WINEPREFIX:-${TMPDIR:-/tmp}/corvane-wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# PE machine field: 0x14c is i386, 0x8664 is x86-64.
peoff=$(od -An -t u4 -j 60 -N 4 "$exe" | tr -d ' ')
machine=$(od -An -t x2 -j $((peoff + 4)) -N 2 "$exe" | tr -d ' ')
if [ "$machine" = "014c" ]; then
  loader=/usr/lib/wine/wine
else
  loader=/usr/lib/wine/wine64
fi
export WINELOADER=$loader
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # One prefix for many parallel runs: the first to come makes it.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      boot=/usr/lib/wine/wine64
      [ -x "$boot" ] || boot=$loader
      WINELOADER=$boot "$boot" wineboot -i > /dev/null 2>&1 || true
      # The prefix is written out when its server ends; only its maker waits for that.
      for server in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver32; do
        [ -x "$server" ] && { WINEPREFIX=$WINEPREFIX "$server" -w 2>/dev/null || true; break; }
      done
    fi
  ) 9> "$WINEPREFIX.lock"
fi
exec "$loader" "$@"
