#!/usr/bin/env bash
# The X display for the window tests under Wine: Xvfb with a window manager (x_display.sh beside
# this), so that activation, focus and keys typed as X events reach a window as on a desktop.
#   wine_display.sh start DIR       starts it; DIR/display then names it (":N")
#   wine_display.sh stop DIR        stops what start started, and only that
#   wine_display.sh run DIR CMD...  runs CMD; with CORVANE_WINE_DISPLAY set, on that display and in
#                                   a Wine prefix of its own (see below), else as it is. With
#                                   CORVANE_WINE_DPI=N too, in a prefix whose screen has N DPI
#
# The window tests get a prefix of their own because a Wine prefix has one desktop process, and it
# draws on the display of the program that started it: a program without DISPLAY (anything that
# initialises COM makes a hidden window) would leave every later window of the prefix undrawable.
set -euo pipefail
action=$1
dir=$2
shift 2

display_prefix() { echo "${CORVANE_WINEPREFIX:-${TMPDIR:-/tmp}/corvane-wine}-display"; }

# Makes a window tests' prefix (PREFIX, and the screen's DPI when not the default), under the same
# lock as scripts/wine-run.sh takes. start makes the default one before the tests start, so that
# none of them waits for another to make it.
make_prefix() {
  local prefix=$1 dpi=${2:-} boot
  [ -f "$prefix/system.reg" ] && return 0
  mkdir -p "$prefix"
  boot=/usr/lib/wine/wine64
  [ -x "$boot" ] || boot=/usr/lib/wine/wine
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      local wine=(env -u DISPLAY WINEPREFIX="$prefix" WINELOADER="$boot" WINEDEBUG=-all
                  WINEDLLOVERRIDES="mscoree,mshtml=" "$boot")
      "${wine[@]}" wineboot -i >/dev/null 2>&1 || true
      # Wine takes the screen's DPI from the user's desktop settings.
      if [ -n "$dpi" ]; then
        "${wine[@]}" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
      fi
      WINEPREFIX="$prefix" /usr/lib/wine/wineserver -w 2>/dev/null || true
    fi
  ) 9>"$prefix.lock"
  echo "Wine prefix $prefix"
}

x_display=$(dirname "${BASH_SOURCE[0]}")/x_display.sh

case $action in
  start)
    bash "$x_display" start "$dir"
    make_prefix "$(display_prefix)"
    ;;
  stop)
    # The window tests are over: their prefixes' desktops go before the display does.
    for prefix in "$(display_prefix)" "$(display_prefix)"-*dpi; do
      if [ -d "$prefix" ]; then WINEPREFIX=$prefix /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; fi
    done
    bash "$x_display" stop "$dir"
    ;;
  run)
    if [ -n "${CORVANE_WINE_DISPLAY:-}" ]; then
      if ! bash "$x_display" running "$dir"; then
        echo "$0: no virtual display runs (the WineDisplay.Start test starts it)" >&2
        exit 1
      fi
      DISPLAY=$(cat "$dir/display")
      CORVANE_WINEPREFIX=$(display_prefix)
      if [ -n "${CORVANE_WINE_DPI:-}" ]; then
        CORVANE_WINEPREFIX=$CORVANE_WINEPREFIX-${CORVANE_WINE_DPI}dpi
        make_prefix "$CORVANE_WINEPREFIX" "$CORVANE_WINE_DPI" >/dev/null
      fi
      export DISPLAY CORVANE_WINEPREFIX
    fi
    exec "$@"
    ;;
  *)
    echo "usage: $0 start|stop|run DIR [CMD...]" >&2
    exit 2
    ;;
esac
