#!/usr/bin/env bash
# Checks that the README's first command brings the application up for a
# desktop user: a scratch user runs scripts/run.sh in a throw-away desktop of
# its own (private X server with an XEmbed tray, private session bus, runtime
# folder). run.sh installs the build's packages and the Debian package through
# sudo, which the scratch user may use without a password for as long as the
# test runs (a sudoers.d entry), and packages the build tree, which the user
# owns meanwhile, so that what the test command built is packaged, not built a
# second time. The test waits until the installed application's icon sits in
# the tray, quits it with SIGTERM, expects a clean exit, and takes back the
# package, the user, the sudo entry and the tree's owner. Needs root.
#
#   ./scripts/run-smoke.sh      # KAVRI_BUILD_DIR: the build tree (default build/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

if [[ "${1:-}" == "--inside" ]]; then
  # As the scratch user, inside its throw-away session (with-desktop.sh).
  source "$top/tests/FenwardenApp/tray-support.sh"
  log="$XDG_RUNTIME_DIR/run.log"
  start_tray
  "$here/run.sh" >"$log" 2>&1 &
  app=$!
  trap 'kill "$app" "$tray" 2>/dev/null || true' EXIT

  # run.sh may still have to build; it ends in the application itself (exec).
  tray_restarts=0
  for ((waited = 0; waited < 900; waited++)); do
    if ! kill -0 "$app" 2>/dev/null; then
      echo "run-smoke: scripts/run.sh ended before the icon appeared" >&2
      cat "$log" >&2
      exit 1
    fi
    tray_icon_shown && break
    # trayer has been seen to end while an icon docks; the application
    # docks again in a new tray.
    if ! kill -0 "$tray" 2>/dev/null; then
      if ((++tray_restarts > 3)); then
        echo "run-smoke: the tray (trayer) keeps ending; no icon can show" >&2
        cat "$log" >&2
        exit 1
      fi
      echo "run-smoke: the tray (trayer) ended; starting it again" >&2
      start_tray
    fi
    sleep 1
  done
  if ! tray_icon_shown; then
    echo "run-smoke: no tray icon after ${waited}s" >&2
    cat "$log" >&2
    exit 1
  fi
  [[ $(readlink "/proc/$app/exe") == /usr/bin/FenwardenApp ]] ||
    { echo "run-smoke: the icon is not the installed application started by run.sh" >&2; exit 1; }
  grep '^\(run\|kavri\):' "$log" || true
  echo "run-smoke: the installed application runs as $(id -un) and its icon is in the tray"

  kill -TERM "$app"
  status=0
  wait "$app" || status=$?
  if ((status != 0)); then
    echo "run-smoke: the application ended with status $status on SIGTERM" >&2
    cat "$log" >&2
    exit 1
  fi
  exit 0
fi

[[ $(id -u) -eq 0 ]] || { echo "run-smoke: needs root (it makes a scratch user)" >&2; exit 1; }
source "$here/scratch-user-support.sh"
command -v sudo >/dev/null || { echo "run-smoke: sudo is missing (scripts/setup.sh installs it)" >&2; exit 1; }
build=${KAVRI_BUILD_DIR:-$top/build}
name=$(sed -n 's/^KAVRI_DEB_PACKAGE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
name=${name:-kavri}
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
  echo "run-smoke: $name is installed on this machine already; not touching it" >&2
  exit 1
fi

user=kavri-run-smoke
home=/tmp/$user-home
sudoers=/etc/sudoers.d/$user
group_before=$(getent group kavri || true)
mkdir -p "$build"
owner=$(stat -c %u:%g "$build")
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local status=$?
  set +e
  rm -f "$sudoers"
  # Before the package goes: a guard whose tools were removed under it could
  # only keep retrying.
  if ! user_processes_end "$user" 30; then
    pkill -KILL -u "$user"
    status=1
  fi
  apt-get purge -y -qq "$name" >/dev/null 2>&1
  rm -rf "$home"
  userdel "$user" >/dev/null 2>&1
  [[ -n $group_before ]] || groupdel kavri >/dev/null 2>&1
  chown -R "$owner" "$build"
  exit "$status"
}
trap cleanup EXIT
userdel "$user" >/dev/null 2>&1 || true
rm -rf "$home"
useradd --home-dir "$home" --create-home --shell /bin/bash "$user"
printf '%s ALL=(root) NOPASSWD: ALL\n' "$user" >"$sudoers.tmp"
chmod 0440 "$sudoers.tmp"
visudo -cqf "$sudoers.tmp"
mv "$sudoers.tmp" "$sudoers"
chown -R "$user:" "$build"

runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" LANG=C.UTF-8 KAVRI_DESKTOP_KEEP_HOME=1 \
  KAVRI_BUILD_DIR="$build" "$top/tests/FenwardenApp/with-desktop.sh" --x11 bash "$0" --inside
