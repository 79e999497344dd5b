# shellcheck shell=bash
# Shell helpers of the tests that run the installed programs as a scratch
# user. Sourced, not run.

# Waits up to $2 seconds for every process of user $1 to end (the guard ends
# on its own once the application has gone); fails, listing them, when some
# still run then, since they would keep the user from being removed.
user_processes_end() {
  local user=$1 tenths=$(($2 * 10)) i
  for ((i = 0; i < tenths; i += 5)); do
    pgrep -u "$user" >/dev/null || return 0
    sleep 0.5
  done
  pgrep -u "$user" >/dev/null || return 0
  echo "processes of $user still run $2 s after its session ended:" >&2
  ps -o pid,args -u "$user" >&2
  return 1
}

# set_aside_installed NAME FOLDER: a package NAME installed on this machine
# (by the run command, say) is repacked into FOLDER as it is installed, and
# purged, so that a test may install and purge its own; put_back_set_aside
# FOLDER installs it again at the end.
set_aside_installed() {
  local name=$1 folder=$2
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' || return 0
  command -v dpkg-repack >/dev/null || { echo "dpkg-repack is missing (scripts/setup.sh installs it)" >&2; return 1; }
  (cd "$folder" && dpkg-repack "$name" >/dev/null) || return 1
  echo "$name is installed on this machine: set aside until the test ends" >&2
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=600 "$name" >/dev/null
}
put_back_set_aside() {
  local folder=$1 deb
  for deb in "$folder"/*.deb; do
    [[ -e $deb ]] || continue
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$deb" >/dev/null 2>&1 ||
      { echo "could not install $deb again" >&2; return 1; }
    echo "$(basename "$deb"): installed again as it was" >&2
  done
}
