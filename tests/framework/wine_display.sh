#!/usr/bin/env bash
# A virtual X display for the window tests under Wine: Xvfb, no window manager, on a display
# number the server picks itself (-displayfd), so parallel builds and other X servers on this
# machine do not collide.
#   wine_display.sh start DIR       starts it; DIR/display then names it (":N"), DIR/pid is its process
#   wine_display.sh stop DIR        stops the server that start started, and only that one
#   wine_display.sh run DIR CMD...  runs CMD; with CORVANE_WINE_DISPLAY set, on that display and in
#                                   a Wine prefix of its own (see below), else as it is
#
# The window tests get a prefix of their own because a Wine prefix has one desktop process, and it
# draws on the display of the program that started it: a program without DISPLAY (anything that
# initialises COM makes a hidden window) would leave every later window of the prefix undrawable.
set -euo pipefail
action=$1
dir=$2
shift 2

display_prefix() { echo "${CORVANE_WINEPREFIX:-${TMPDIR:-/tmp}/corvane-wine}-display"; }

# Makes the window tests' prefix before they start, so that none of them waits for another to
# make it (under the same lock as scripts/wine-run.sh takes).
make_prefix() {
  local prefix boot
  prefix=$(display_prefix)
  [ -f "$prefix/system.reg" ] && return 0
  mkdir -p "$prefix"
  boot=/usr/lib/wine/wine64
  [ -x "$boot" ] || boot=/usr/lib/wine/wine
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      env -u DISPLAY WINEPREFIX="$prefix" WINELOADER="$boot" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        "$boot" wineboot -i >/dev/null 2>&1 || true
      WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w 2>/dev/null || true
    fi
  ) 9>"$prefix.lock"
  echo "Wine prefix $prefix"
}

# The pid of our server, if it still runs (a pid of an old run may belong to another program now).
running() {
  [ -f "$dir/pid" ] || return 1
  local pid
  pid=$(cat "$dir/pid")
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ] && echo "$pid"
}

case $action in
  start)
    mkdir -p "$dir"
    bash "$0" stop "$dir"
    # The server writes its number to fd 3 once it accepts clients.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/number" >"$dir/log" 2>&1 </dev/null &
    echo $! >"$dir/pid"
    for _ in $(seq 200); do
      if [ -s "$dir/number" ]; then
        echo ":$(tr -dc 0-9 <"$dir/number")" >"$dir/display"
        echo "Xvfb on $(cat "$dir/display")"
        make_prefix
        exit 0
      fi
      running >/dev/null || break
      sleep 0.05
    done
    echo "Xvfb did not start:" >&2
    cat "$dir/log" >&2
    exit 1
    ;;
  stop)
    # The window tests are over: their prefix's desktop goes before its display does.
    WINEPREFIX=$(display_prefix) /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    if pid=$(running); then
      kill "$pid"
      for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
    fi
    rm -f "$dir/pid" "$dir/display" "$dir/number"
    ;;
  run)
    if [ -n "${CORVANE_WINE_DISPLAY:-}" ]; then
      if ! running >/dev/null || [ ! -s "$dir/display" ]; then
        echo "$0: no virtual display runs (the WineDisplay.Start test starts it)" >&2
        exit 1
      fi
      DISPLAY=$(cat "$dir/display")
      CORVANE_WINEPREFIX=$(display_prefix)
      export DISPLAY CORVANE_WINEPREFIX
    fi
    exec "$@"
    ;;
  *)
    echo "usage: $0 start|stop|run DIR [CMD...]" >&2
    exit 2
    ;;
esac
