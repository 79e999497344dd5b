#!/usr/bin/env bash
# Installs the Debian package on this machine as a user would, checks what it
# changed outside /usr, starts the installed application from its desktop
# entry as a scratch desktop user in a throw-away X session with a tray,
# beside the disk service a desktop has (scripts/user-route-services.sh: a
# system bus, polkitd, udevd and udisksd in a private namespace), asks polkit
# whether the running application may set up loop devices, quits it, waits for
# the guard to end, removes and purges the package, and checks that the user's
# drives and settings are untouched and that the system is back as it was.
# Needs root; leaves the machine as it found it: a kavri package installed
# before (by the run command) is set aside and installed again at the end.
# CTest runs it on the package run-smoke.sh made (tests/Package, label
# package), holding the root tests' resource lock; by hand, run it while no
# root test runs, as user-route-services.sh asks.
#
#   ./scripts/package-install-test.sh path/to/kavri_<version>_<arch>.deb
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${1:-}" == "--as-user" ]]; then
  # Inside the user's throw-away session (with-desktop.sh).
  source "$top/tests/FenwardenApp/tray-support.sh"
  start_tray
  exec_line=$(sed -n 's/^Exec=//p' "$2")
  log="$XDG_RUNTIME_DIR/app.log"
  # shellcheck disable=SC2086 # the Exec value is one word with no field codes
  setsid $exec_line >"$log" 2>&1 &
  app=$!
  trap 'kill "$app" "$tray" 2>/dev/null || true' EXIT
  for ((waited = 0; waited < 120; waited++)); do
    kill -0 "$app" 2>/dev/null || { echo "install-test: the application ended at start" >&2; cat "$log" >&2; exit 1; }
    tray_icon_shown && break
    sleep 1
  done
  tray_icon_shown || { echo "install-test: no tray icon after ${waited}s" >&2; cat "$log" >&2; exit 1; }
  [[ $(readlink "/proc/$app/exe") == /usr/bin/FenwardenApp ]] || { echo "install-test: not the installed program" >&2; exit 1; }
  [[ $(stat -c %U "/proc/$app") == "$(id -un)" ]] || { echo "install-test: the application does not run as $(id -un)" >&2; exit 1; }
  echo "install-test: the installed application runs as $(id -un) with its icon in the tray"
  # The installed rule and the membership the administrator gave, as
  # polkitd judges them for the running application.
  pkcheck --action-id org.freedesktop.udisks2.loop-setup --process "$app" >/dev/null 2>&1 ||
    { echo "install-test: polkit does not let the application set up loop devices" >&2; exit 1; }
  echo "install-test: polkit lets the application set up loop devices"
  kill -TERM "$app"
  status=0
  wait "$app" || status=$?
  ((status == 0)) || { echo "install-test: the application ended with status $status on SIGTERM" >&2; cat "$log" >&2; exit 1; }
  exit 0
fi

if [[ "${1:-}" == "--in-services" ]]; then
  # As root, beside the disk service (user-route-services.sh): the user's
  # session, then the end of every process of the user's, the guard's above
  # all, which ends on its own once the application has gone.
  user=$2 home=$3 desktop=$4
  status=0
  # In the user's local active session, as a desktop login gives it.
  bash -c 'echo "$BASHPID" >"$0" && exec "$@"' "$KAVRI_SESSIONS/session-k$(id -u "$user").scope/cgroup.procs" \
    runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 KAVRI_DESKTOP_KEEP_HOME=1 \
    "$top/tests/FenwardenApp/with-desktop.sh" --x11 bash "$0" --as-user "$desktop" || status=1
  source "$top/scripts/scratch-user-support.sh"
  user_processes_end "$user" 60 || status=1
  exit "$status"
fi

deb=$(realpath "$1")
[[ $(id -u) -eq 0 ]] || { echo "install-test: needs root" >&2; exit 1; }
source "$top/scripts/scratch-user-support.sh"
name=$(dpkg-deb --field "$deb" Package)
aside=$(mktemp -d)
set_aside_installed "$name" "$aside" || { rm -rf "$aside"; exit 1; }

user=kavri-install-test
home=/tmp/$user-home
fuse_before=$(sha256sum /etc/fuse.conf 2>/dev/null || echo none)
udisks_options=/etc/udisks2/mount_options.conf
udisks_before=$(sha256sum "$udisks_options" 2>/dev/null || echo none)
override_before=$(dpkg-statoverride --list /usr/libexec/kavri/kavri-diskimage-helper || true)
group_before=$(getent group kavri || true)
install_log=$(mktemp)
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local status=$?
  apt-get purge -y -qq "$name" >/dev/null 2>&1 || true
  userdel "$user" >/dev/null 2>&1 || true
  # The group stays after a purge (files may still belong to it); the test
  # takes back the one it made, however it ended.
  [[ -n $group_before ]] || groupdel kavri >/dev/null 2>&1 || true
  put_back_set_aside "$aside" || status=1
  rm -rf "$home" "$install_log" "$aside"
  exit "$status"
}
trap cleanup EXIT
userdel "$user" >/dev/null 2>&1 || true
rm -rf "$home"
useradd --home-dir "$home" --create-home --shell /bin/bash "$user"

# What the user has before: a drive folder and their settings.
install -d -o "$user" -g "$user" "$home/.config/Kavri" "$home/.local/share/Kavri/d1.kavri"
echo '{"vaultPaths":["'"$home"'/.local/share/Kavri/d1.kavri"]}' >"$home/.config/Kavri/settings.json"
echo 'not really a header' >"$home/.local/share/Kavri/d1.kavri/header.json"
chown -R "$user:" "$home"
snapshot() { (cd "$home" && find .local/share/Kavri .config/Kavri -type f -print0 | sort -z | xargs -0 sha256sum); }
header_before=$(sha256sum "$home/.local/share/Kavri/d1.kavri/header.json")

export DEBIAN_FRONTEND=noninteractive
SUDO_USER=$user apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$deb" >"$install_log" 2>&1 ||
  { cat "$install_log" >&2; exit 1; }

fail=0
expect() { "$@" || { echo "install-test: failed: $*" >&2; fail=1; }; }
# What the package changes outside /usr: the group (which it tells how to
# join, and joins nobody to, the installing user included), the helper's
# owner, mode and capabilities, the udisks2 mount option; and its polkit
# rule. fuse3's file stays as it was: the postinst names the line it needs.
expect getent group kavri >/dev/null
expect test -z "$(id -nG "$user" | tr ' ' '\n' | grep -x kavri)"
expect grep -q 'sudo adduser USER kavri' "$install_log"
[[ $fuse_before == none ]] || grep -qx '[[:space:]]*user_allow_other[[:space:]]*' /etc/fuse.conf ||
  expect grep -q 'user_allow_other' "$install_log"
expect test "$(sha256sum /etc/fuse.conf 2>/dev/null || echo none)" = "$fuse_before"
helper=/usr/libexec/kavri/kavri-diskimage-helper
expect test "$(stat -c '%U:%G %a' "$helper")" = "root:kavri 750"
caps=$(getcap "$helper")
expect grep -q 'cap_ipc_lock,cap_sys_resource=p' <<<"$caps"
# The capability-bearing helper loads only the libraries it uses, and no
# installed tool carries the application's libraries, functions or texts.
expect bash "$top/tests/Tools/lean-tools-check.sh" /usr/libexec/kavri ${KAVRI_APPLICATION_TEXTS:+"$KAVRI_APPLICATION_TEXTS"}
# The administrator's step: the scratch user joins the group.
adduser --quiet "$user" kavri
expect grep -qx "$(grep '^btrfs_allow=' "$top/Resources/udisks2/mount_options.conf")" "$udisks_options"
expect cmp -s "$top/Resources/polkit/50-kavri-udisks.rules" /usr/share/polkit-1/rules.d/50-kavri-udisks.rules
desktop=$(dpkg -L "$name" | grep '^/usr/share/applications/.*\.desktop$')
expect test -n "$desktop"

KAVRI_SESSION_USERS=$user "$top/scripts/user-route-services.sh" bash "$0" --in-services "$user" "$home" "$desktop" ||
  fail=1

kept_before=$(snapshot)
apt-get remove -y -qq "$name" >/dev/null
expect test ! -e /usr/bin/FenwardenApp
expect test ! -e /usr/share/polkit-1/rules.d/50-kavri-udisks.rules
apt-get purge -y -qq "$name" >/dev/null
expect test "$(sha256sum "$udisks_options" 2>/dev/null || echo none)" = "$udisks_before"
[[ $(snapshot) == "$kept_before" ]] || { echo "install-test: removing the package changed the user's drives" >&2; fail=1; }
expect grep -q d1.kavri "$home/.config/Kavri/settings.json"
expect test "$(sha256sum "$home/.local/share/Kavri/d1.kavri/header.json")" = "$header_before"
expect test "$(sha256sum /etc/fuse.conf 2>/dev/null || echo none)" = "$fuse_before"
expect test "$(dpkg-statoverride --list "$helper" || true)" = "$override_before"
((fail == 0)) && echo "install-test: installed, started as $user, removed and purged; the user's files are intact"
exit "$fail"
