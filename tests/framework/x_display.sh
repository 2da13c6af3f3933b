#!/usr/bin/env bash
# An X display as a desktop user has one, for the window tests that need focus and keys as on a
# desktop (the Qt window's keyboard; every window test under Wine): Xvfb with a window manager
# (openbox) on it, on a display number the server picks itself (-displayfd), so parallel builds
# and other X servers on this machine do not collide.
#   x_display.sh start DIR     starts both; DIR/display then names the display (":N")
#   x_display.sh stop DIR      stops what start started, and only that
#   x_display.sh running DIR   exits 0 when the display that start started still runs
set -euo pipefail
action=$1
dir=$2

# The pid in DIR/NAME, if that process still runs the program it was (a pid of an old run may
# belong to another program now).
running() {
  [ -f "$dir/$1" ] || return 1
  local pid
  pid=$(cat "$dir/$1")
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$2" ] && echo "$pid"
}

# Whether the process has not ended yet: the one that reaps the orphan may take its time.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

stop() {
  local pid
  if pid=$(running "$1" "$2"); then
    kill "$pid"
    for _ in $(seq 100); do
      alive "$pid" || break
      sleep 0.05
    done
  fi
  rm -f "$dir/$1"
}

fail() {
  echo "$1" >&2
  cat "$2" >&2
  bash "$0" stop "$dir"
  exit 1
}

case $action in
  start)
    mkdir -p "$dir"
    bash "$0" stop "$dir"
    # The server writes its number to fd 3 once it accepts clients.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/number" >"$dir/xvfb.log" 2>&1 </dev/null &
    echo $! >"$dir/xvfb-pid"
    for _ in $(seq 200); do
      [ -s "$dir/number" ] && break
      running xvfb-pid Xvfb >/dev/null || break
      sleep 0.05
    done
    [ -s "$dir/number" ] || fail "Xvfb did not start:" "$dir/xvfb.log"
    display=":$(tr -dc 0-9 <"$dir/number")"
    # Its default settings, without a session manager: the user's own (a key bound to something
    # else, say) are not read, nor written.
    env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME DISPLAY="$display" HOME="$dir" openbox --sm-disable \
      >"$dir/openbox.log" 2>&1 </dev/null &
    echo $! >"$dir/openbox-pid"
    # The window manager is ready once it has set up its desktops on the root window.
    wm_ready() { DISPLAY=$display xdotool get_num_desktops >/dev/null 2>&1; }
    for _ in $(seq 200); do
      wm_ready && break
      running openbox-pid openbox >/dev/null || break
      sleep 0.05
    done
    wm_ready || fail "openbox did not start:" "$dir/openbox.log"
    echo "$display" >"$dir/display"
    echo "Xvfb with openbox on $display"
    ;;
  stop)
    stop openbox-pid openbox
    stop xvfb-pid Xvfb
    rm -f "$dir/display" "$dir/number"
    ;;
  running)
    running xvfb-pid Xvfb >/dev/null && [ -s "$dir/display" ]
    ;;
  *)
    echo "usage: $0 start|stop|running DIR" >&2
    exit 2
    ;;
esac
