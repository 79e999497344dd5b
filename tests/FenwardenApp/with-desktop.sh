#!/usr/bin/env bash
# Runs a command in a throw-away desktop session: a scratch home with its
# own XDG folders and a private session bus, so nothing of the real user's
# session (bus, notifications, file manager, autostart entries) is reachable
# and everything is gone when the command ends.
#
#   with-desktop.sh [--x11 | --wayland] <command> [args...]
#
# With KAVRI_DESKTOP_KEEP_HOME set, the session keeps the caller's home and
# its XDG folders (a real user's session); only the runtime folder is new.
#
# Without either Qt draws offscreen; with --x11, a private Xvfb server is
# started and Qt talks X11 to it; with --wayland, a headless sway with a
# waybar panel (a StatusNotifierItem tray) is started and Qt talks Wayland to
# it (its panel dark, or of the colour KAVRI_TEST_PANEL names; SWAYSOCK names sway's
# socket for swaymsg). Sway refuses to run as root: it runs as "nobody" in a folder of its own,
# and everything else, waybar included, stays with the caller.
set -euo pipefail

if [[ "${1:-}" != "--inside" ]]; then
  x11=""
  wayland=""
  if [[ "${1:-}" == "--x11" ]]; then
    x11=1
    shift
  elif [[ "${1:-}" == "--wayland" ]]; then
    wayland=1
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
  export KAVRI_TEST_X11="$x11" KAVRI_TEST_WAYLAND="$wayland"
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
  Xvfb -displayfd "$displayfd" -screen 0 1280x720x24 -nolisten tcp >"$XDG_RUNTIME_DIR/xvfb.log" 2>&1 &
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
elif [[ -n "${KAVRI_TEST_WAYLAND:-}" ]]; then
  swayhome=$(mktemp -d "${TMPDIR:-/tmp}/kavri-sway-XXXXXX")
  chmod 755 "$swayhome"
  mkdir -m 700 "$swayhome/run"
  printf 'output HEADLESS-1 resolution 1280x720 position 0 0\n' >"$swayhome/sway.conf"
  printf '{"layer": "top", "position": "top", "height": 30, "modules-right": ["tray"], "tray": {"icon-size": 22, "spacing": 6}}\n' \
    >"$swayhome/waybar.json"
  # The panel's colour: dark unless KAVRI_TEST_PANEL names another.
  printf 'window#waybar { background: %s; }\n' "${KAVRI_TEST_PANEL:-#303030}" >"$swayhome/waybar.css"
  if [[ $(id -u) == 0 ]]; then
    chown -R nobody:nogroup "$swayhome/run"
    as_sway=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  else
    as_sway=()
  fi
  "${as_sway[@]}" env -i PATH=/usr/bin:/bin HOME="$swayhome/run" XDG_RUNTIME_DIR="$swayhome/run" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
    sway -c "$swayhome/sway.conf" >"$XDG_RUNTIME_DIR/sway.log" 2>&1 &
  sway=$!
  waybar=""
  trap 'kill $waybar "$sway" 2>/dev/null || true; wait $waybar "$sway" 2>/dev/null || true; rm -rf "$swayhome"' EXIT
  socket=""
  for _ in $(seq 600); do
    socket=$(find "$swayhome/run" -maxdepth 1 -name 'wayland-*' -type s -print -quit)
    [[ -n "$socket" ]] && break
    sleep 0.2
  done
  if [[ -z "$socket" ]]; then
    echo "with-desktop: sway did not start" >&2
    cat "$XDG_RUNTIME_DIR/sway.log" >&2
    exit 1
  fi
  export WAYLAND_DISPLAY="$socket" QT_QPA_PLATFORM=wayland XDG_SESSION_TYPE=wayland
  # Under the address sanitizer, leaks are recorded with whole stacks here:
  # the EGL driver that Qt's Wayland client loads for window decorations is
  # built without frame pointers and is unloaded before the leak check, so
  # the fast unwinder's record of what it keeps ends in a module that no
  # longer exists and names nothing a suppression could match
  # (scripts/lsan.supp names the Qt frame above it instead).
  [[ -n "${ASAN_OPTIONS:-}" ]] && export ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
  # Where sway answers swaymsg: tests read where it placed a window.
  for _ in $(seq 100); do
    SWAYSOCK=$(find "$swayhome/run" -maxdepth 1 -name 'sway-ipc.*.sock' -type s -print -quit)
    [[ -n "$SWAYSOCK" ]] && break
    sleep 0.1
  done
  export SWAYSOCK
  waybar -c "$swayhome/waybar.json" -s "$swayhome/waybar.css" >"$XDG_RUNTIME_DIR/waybar.log" 2>&1 &
  waybar=$!
else
  export QT_QPA_PLATFORM=offscreen
fi

"$@"
