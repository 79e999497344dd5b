#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the tray application and starts it
# in the desktop session this is run from. It runs as root because the
# disk-image tools attach loop devices and mount file systems themselves.
#
#   ./scripts/run.sh            # installs packages, builds, runs FenwardenApp
#   ./scripts/run.sh --no-run   # the same, without starting the application
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "run: the disk-image tools need root; run this as root (sudo -E keeps your desktop session)" >&2
  exit 1
fi

"$here/setup.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" --target FenwardenApp KavriGuard kavri_platform_tools -j"$(nproc)"

[[ "${1:-}" == "--no-run" ]] && exit 0
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no desktop session here (neither DISPLAY nor WAYLAND_DISPLAY is set)" >&2
  exit 1
fi
exec "$top/build/Sources/FenwardenApp/FenwardenApp"
