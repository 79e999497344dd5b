#!/usr/bin/env bash
# Checks that the README's first command brings the application up for a
# desktop user: a scratch user runs scripts/run.sh in a throw-away desktop of
# its own (private X server with an XEmbed tray, private session bus, runtime
# folder). run.sh installs the build's packages and the Debian package through
# sudo, which the scratch user may use without a password for as long as the
# test runs (a sudoers.d entry), and packages the build tree, which the user
# owns meanwhile, so that what the test command built is packaged, not built a
# second time. The test waits until the installed application's icon sits in
# the tray, quits it with SIGTERM, expects a clean exit, runs the command
# once more and expects it to find everything current, and takes back the
# package, /etc/fuse.conf, the user, the sudo entry and the tree's owner. A
# kavri package installed before is set aside and installed again at the end.
# Needs root. CTest runs it on its own build tree (tests/Package, label
# package), holding the root tests' resource lock.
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
  grep -q "^run: group: adding $(id -un) to group kavri" "$log" ||
    { echo "run-smoke: run.sh did not add the user who ran it to group kavri" >&2; exit 1; }
  echo "run-smoke: the installed application runs as $(id -un) and its icon is in the tray"

  kill -TERM "$app"
  status=0
  wait "$app" || status=$?
  if ((status != 0)); then
    echo "run-smoke: the application ended with status $status on SIGTERM" >&2
    cat "$log" >&2
    exit 1
  fi

  # Again, with nothing changed: nothing is packaged or installed again, and
  # no change is made to the system.
  again="$XDG_RUNTIME_DIR/again.log"
  "$here/run.sh" --no-run >"$again" 2>&1 || { echo "run-smoke: the second run failed" >&2; cat "$again" >&2; exit 1; }
  cat "$again"
  for expected in "packages: all there" "package: .* is up to date" "install: .* is installed already"; do
    grep -q "^run: $expected" "$again" ||
      { echo "run-smoke: the second run did not say '$expected'" >&2; exit 1; }
  done
  if grep -q '^run: \(group\|fuse\|package: making\|install: installing\)' "$again"; then
    echo "run-smoke: the second run changed something again" >&2
    exit 1
  fi
  # Every line of the command's own; nothing of the tools'.
  if grep -qv '^run: ' "$again"; then
    echo "run-smoke: the second run printed lines not its own" >&2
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
# A package the run command installed before is set aside meanwhile.
aside=$(mktemp -d)
set_aside_installed "$name" "$aside" || { rm -rf "$aside"; exit 1; }
# run.sh adds user_allow_other to fuse.conf when it lacks it: taken back.
fuse_saved=$aside/fuse.conf.saved
[[ -e /etc/fuse.conf ]] && cp -p /etc/fuse.conf "$fuse_saved"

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
  if [[ -e $fuse_saved ]]; then cp -p "$fuse_saved" /etc/fuse.conf; else rm -f /etc/fuse.conf; fi
  rm -rf "$home"
  userdel "$user" >/dev/null 2>&1
  [[ -n $group_before ]] || groupdel kavri >/dev/null 2>&1
  chown -R "$owner" "$build"
  put_back_set_aside "$aside" || status=1
  rm -rf "$aside"
  exit "$status"
}
trap cleanup EXIT
userdel "$user" >/dev/null 2>&1 || true
rm -rf "$home"
useradd --home-dir "$home" --create-home --shell /bin/bash "$user"
chown -R "$user:" "$build"

# First as a user who may not use sudo, without a terminal for sudo to ask
# on: the command says what to do once it needs root (to install), after
# building and packaging as the user.
refused=$(runuser -u "$user" -- setsid -w env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" LANG=C.UTF-8 \
  KAVRI_BUILD_DIR="$build" "$here/run.sh" --no-run 2>&1 </dev/null) && {
  echo "run-smoke: run.sh installed without sudo rights" >&2
  exit 1
}
grep -q "^run: $user may not use sudo here" <<<"$refused" ||
  { echo "run-smoke: run.sh without sudo rights did not say so:" >&2; echo "$refused" >&2; exit 1; }
echo "run-smoke: without sudo rights run.sh says: $(grep "may not use sudo" <<<"$refused")"

printf '%s ALL=(root) NOPASSWD: ALL\n' "$user" >"$sudoers.tmp"
chmod 0440 "$sudoers.tmp"
visudo -cqf "$sudoers.tmp"
mv "$sudoers.tmp" "$sudoers"

runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" LANG=C.UTF-8 KAVRI_DESKTOP_KEEP_HOME=1 \
  KAVRI_BUILD_DIR="$build" "$top/tests/FenwardenApp/with-desktop.sh" --x11 bash "$0" --inside
