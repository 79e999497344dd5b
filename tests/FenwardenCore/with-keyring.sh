#!/usr/bin/env bash
# Runs a command against a private Secret Service: a session bus of its own
# and a freshly unlocked login keyring in a throw-away home. Nothing of the
# real user's session (bus, keyrings, home) is reachable from inside, and
# everything is gone when the command ends, whatever its outcome.
#
#   with-keyring.sh <command> [args...]
set -euo pipefail

if [[ "${1:-}" != "--inside" ]]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/kavri-keyring-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
    XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # No display: nothing started in here can show a prompt.
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
  status=0
  dbus-run-session -- bash "$0" --inside "$@" 2> >(grep -v "Failed to set fd limit" >&2) || status=$?
  exit "$status"
fi
shift

# A password for this throw-away keyring only.
printf '%s' "kavri-test-keyring" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>"$XDG_RUNTIME_DIR/keyring.log" &
keyring=$!
trap 'kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true' EXIT

ready=""
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
    ready=1
    break
  fi
  sleep 0.05
done
if [[ -z "$ready" ]]; then
  echo "with-keyring: the Secret Service did not start" >&2
  cat "$XDG_RUNTIME_DIR/keyring.log" >&2
  exit 1
fi

export KAVRI_PRIVATE_KEYRING=1
"$@"
