#!/usr/bin/env bash
# Checks that the README's first command brings the application up: runs
# scripts/run.sh in a throw-away desktop (private X server with an XEmbed tray,
# private session bus, scratch home), waits until the application's icon sits
# in the tray, then quits it with SIGTERM and expects a clean exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

if [[ "${1:-}" != "--inside" ]]; then
  exec "$top/tests/FenwardenApp/with-desktop.sh" --x11 bash "$0" --inside
fi

source "$top/tests/FenwardenApp/tray-support.sh"
log="$XDG_RUNTIME_DIR/run.log"
start_tray
"$here/run.sh" >"$log" 2>&1 &
app=$!
trap 'kill "$app" "$tray" 2>/dev/null || true' EXIT

# run.sh may still have to build; it ends in the application itself (exec).
for ((waited = 0; waited < 900; waited++)); do
  if ! kill -0 "$app" 2>/dev/null; then
    echo "run-smoke: scripts/run.sh ended before the icon appeared" >&2
    cat "$log" >&2
    exit 1
  fi
  tray_icon_shown && break
  sleep 1
done
if ! tray_icon_shown; then
  echo "run-smoke: no tray icon after ${waited}s" >&2
  cat "$log" >&2
  exit 1
fi
[[ $(readlink "/proc/$app/exe") == */FenwardenApp ]] || { echo "run-smoke: the icon is not run.sh's process" >&2; exit 1; }
echo "run-smoke: the application is running and its icon is in the tray"

kill -TERM "$app"
status=0
wait "$app" || status=$?
if ((status != 0)); then
  echo "run-smoke: the application ended with status $status on SIGTERM" >&2
  cat "$log" >&2
  exit 1
fi
