#!/usr/bin/env bash
# Runs a command in a throw-away desktop session: a scratch home with its
# own XDG folders and a private session bus, so nothing of the real user's
# session (bus, notifications, file manager, autostart entries) is reachable
# and everything is gone when the command ends.
#
#   with-desktop.sh [--x11] <command> [args...]
#
# With KAVRI_DESKTOP_KEEP_HOME set, the session keeps the caller's home and
# its XDG folders (a real user's session); only the runtime folder is new.
#
# Without --x11 Qt draws offscreen; with it, a private Xvfb server is started
# and Qt talks X11 to it.
set -euo pipefail

if [[ "${1:-}" != "--inside" ]]; then
  x11=""
  if [[ "${1:-}" == "--x11" ]]; then
    x11=1
    shift
  fi
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/kavri-desktop-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  if [[ -n "${KAVRI_DESKTOP_KEEP_HOME:-}" ]]; then
    # A real user's session: their own home and its usual XDG folders.
    export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  else
    export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
      XDG_CACHE_HOME="$scratch/cache"
  fi
  export XDG_RUNTIME_DIR="$scratch/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XAUTHORITY
  export KAVRI_TEST_X11="$x11"
  # libxkbcommon-x11 hands strndup a keymap name that is not NUL-terminated
  # (strndup allows that); the sanitizer build's strict string checks would
  # stop Qt's X11 start-up on it before any of our code runs.
  if [[ -n "$x11" && -n "${ASAN_OPTIONS:-}" ]]; then
    export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
  fi
  status=0
  dbus-run-session -- bash "$0" --inside "$@" 2> >(grep -v "Failed to set fd limit" >&2) || status=$?
  exit "$status"
fi
shift

if [[ -n "${KAVRI_TEST_X11:-}" ]]; then
  exec {displayfd}<> <(:)
  Xvfb -displayfd "$displayfd" -screen 0 1280x800x24 -nolisten tcp >"$XDG_RUNTIME_DIR/xvfb.log" 2>&1 &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true' EXIT
  # Xvfb writes its display number once it accepts clients; a loaded
  # machine may take a while.
  display=""
  read -r -t 120 display <&"$displayfd" || true
  if [[ -z "$display" ]]; then
    echo "with-desktop: Xvfb did not start" >&2
    cat "$XDG_RUNTIME_DIR/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
else
  export QT_QPA_PLATFORM=offscreen
fi

"$@"
