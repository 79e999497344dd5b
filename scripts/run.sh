#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the Debian package, installs it and
# starts the installed tray application in the desktop session this is run
# from, as the desktop user.
#
#   ./scripts/run.sh            # as the desktop user; sudo for the packages
#   sudo ./scripts/run.sh       # the same; the application runs as SUDO_USER
#   ./scripts/run.sh --no-run   # everything but starting the application
#
# The build tree is KAVRI_BUILD_DIR (default build/); one the test command
# has built already is packaged as it is, without compiling again. It is
# built by whoever owns it (or the folder it goes in): normally the desktop
# user whose checkout this is, root for a tree the test command built (through
# sudo, as the package's installation is).
# Run as root with no desktop user (no SUDO_USER), it stops after installing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=${KAVRI_BUILD_DIR:-$top/build}
no_run=0
[[ "${1:-}" == "--no-run" ]] && no_run=1

say() { echo "run: $*" >&2; }

# Who the application is for.
if [[ $(id -u) -ne 0 ]]; then
  user=$(id -un)
  if ! command -v sudo >/dev/null; then
    say "installing packages needs root through sudo, which is not installed; as root: apt-get install sudo && adduser $user sudo, then log in again and run this again (run as root, it installs the package and stops)"
    exit 1
  fi
  as_root() { sudo "$@"; }
elif [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root ]]; then
  user=$SUDO_USER
  as_root() { "$@"; }
else
  user=""
  as_root() { "$@"; }
fi

# Runs a command as `builder` (below), in this environment otherwise; for a
# desktop user, a tree of another's (root's, when the test command built it)
# is built through sudo.
as_builder() {
  if [[ $(id -un) == "$builder" ]]; then
    "$@"
  elif [[ $(id -u) -ne 0 ]]; then
    sudo -u "$builder" -H "$@"
  else
    setpriv --reuid="$builder" --regid="$(id -g "$builder")" --init-groups \
      env HOME="$(getent passwd "$builder" | cut -d: -f6)" USER="$builder" LOGNAME="$builder" "$@"
  fi
}

as_root "$here/setup.sh"

owned=$build
[[ -e $owned ]] || owned=$(dirname "$build")
builder=$(stat -c %U "$owned")
if [[ -f $build/CMakeCache.txt ]]; then
  # A tree made before (by the test command, say) keeps its settings, so
  # nothing is compiled again.
  as_builder cmake -S "$top" -B "$build" >/dev/null
else
  # The programs alone, with the test command's compiler settings.
  as_builder cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_WERROR=ON -DKAVRI_UNITY=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DKAVRI_TESTS=OFF -DKAVRI_BENCH=OFF >/dev/null
fi
as_builder cmake --build "$build" -j"$(nproc)"
deb=$(as_builder "$here/package.sh" "$build" | tail -n 1)

name=$(dpkg-deb --field "$deb" Package)
reinstall=()
# A rebuilt package of the version already installed replaces it.
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
  reinstall=(--reinstall)
fi
# apt-get resolves the package's dependencies; the postinst adds SUDO_USER to
# group kavri.
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${reinstall[@]}" "$deb"

((no_run)) && exit 0
if [[ -z $user ]]; then
  say "installed; no desktop user to start it for (run as root without sudo): start KAVRI from the applications menu of your session"
  exit 0
fi

# The installed desktop entry's command, as the menu would start it.
desktop=$(dpkg -L "$name" | grep -m1 '^/usr/share/applications/.*\.desktop$')
read -r -a command <<<"$(sed -n 's/^Exec=//p' "$desktop" | sed 's/ %[a-zA-Z]//g')"

# The session the command was started from. sudo keeps DISPLAY and
# XAUTHORITY; the runtime folder, its Wayland socket and the session bus are
# found where the login manager puts them when sudo dropped them.
uid=$(id -u "$user")
runtime=${XDG_RUNTIME_DIR:-/run/user/$uid}
[[ -d $runtime && $(stat -c %u "$runtime") == "$uid" ]] || runtime=""
session=()
for variable in DISPLAY XAUTHORITY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP XDG_SESSION_TYPE QT_QPA_PLATFORM; do
  [[ -n "${!variable:-}" ]] && session+=("$variable=${!variable}")
done
if [[ -n $runtime ]]; then
  session+=("XDG_RUNTIME_DIR=$runtime")
  [[ -z "${WAYLAND_DISPLAY:-}" && -z "${DISPLAY:-}" && -S $runtime/wayland-0 ]] && session+=("WAYLAND_DISPLAY=wayland-0")
  [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" && -S $runtime/bus ]] && session+=("DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus")
fi
if ! printf '%s\n' "${session[@]}" | grep -q '^\(DISPLAY\|WAYLAND_DISPLAY\)='; then
  say "installed; no desktop session here (neither DISPLAY nor WAYLAND_DISPLAY is set): start KAVRI from the applications menu"
  exit 1
fi

# polkit on Debian 12 reads the group list itself at every request, so the
# membership of group kavri just given lets the drives attach at once; the
# session's own processes, this one included, carry it from the next login.
if ! id -nG "$user" | tr ' ' '\n' | grep -qx kavri; then
  say "$user is not in group kavri: drives cannot attach (sudo adduser $user kavri)"
fi
say "starting ${command[*]} as $user"
if [[ $(id -u) -ne 0 ]]; then
  exec env "${session[@]}" "${command[@]}"
fi
home=$(getent passwd "$user" | cut -d: -f6)
# setpriv replaces this process (the application keeps its id) and gives it
# the user's groups as the group list has them now.
exec setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups \
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" LANG="${LANG:-C.UTF-8}" \
  "${session[@]}" "${command[@]}"
