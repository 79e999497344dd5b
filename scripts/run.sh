#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the Debian package, installs it and
# starts the installed tray application in the desktop session this is run
# from, as the desktop user.
#
#   ./scripts/run.sh            # as the desktop user; sudo for the packages
#   sudo ./scripts/run.sh       # the same; the application runs as SUDO_USER
#   ./scripts/run.sh --no-run   # everything but starting the application
#
# It installs only what building, packaging and running need
# (packages-run.txt), packages the build again only when the checkout or the
# build changed since the last package, and installs it only when it differs
# from the installed one. For the user it runs for, it makes the two
# changes the package leaves to the administrator, and says so: the user
# joins group kavri (the disk rights of KAVRI drives), and /etc/fuse.conf
# gets user_allow_other (which the drives' FUSE helper needs) when it lacks
# it. Each step prints one line; the tools' own output goes to a log, shown
# when a step fails.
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
log=$(mktemp -t kavri-run.XXXXXX)
chmod 0644 "$log"
trap 'rm -f "$log"' EXIT
# step TEXT COMMAND...: one line for the step; the command's output goes to
# the log, whose end is shown when it fails.
step() {
  local text=$1
  shift
  say "$text"
  if ! "$@" >>"$log" 2>&1; then
    echo "run: failed: $text; the end of its output:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

# Who the application is for.
sudo_checked=0
if [[ $(id -u) -ne 0 ]]; then
  user=$(id -un)
  # Asked once, the first time root is needed; a user who may not use sudo
  # is told what to do rather than left with sudo's own refusal.
  as_root() {
    if ((!sudo_checked)); then
      if ! command -v sudo >/dev/null; then
        say "this step needs root through sudo, which is not installed; as root: apt-get install sudo && adduser $user sudo, then log in again and run this again (or run it as root: it installs the package and stops)"
        exit 1
      fi
      if ! sudo -v; then
        say "$user may not use sudo here, and installing needs root: an administrator adds you with 'adduser $user sudo' (then log in again), or runs 'sudo ./scripts/run.sh' for you"
        exit 1
      fi
      sudo_checked=1
    fi
    sudo "$@"
  }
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
    as_root -u "$builder" -H "$@"
  else
    setpriv --reuid="$builder" --regid="$(id -g "$builder")" --init-groups \
      env HOME="$(getent passwd "$builder" | cut -d: -f6)" USER="$builder" LOGNAME="$builder" "$@"
  fi
}

missing=$(grep -hv '^\s*\(#\|$\)' "$here/packages-run.txt" | while read -r package; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || echo "$package"
done)
if [[ -z $missing ]]; then
  say "packages: all there"
else
  # sudo's prompt reaches the terminal; apt's output goes to the log.
  as_root true
  step "packages: installing what building, packaging and running need (scripts/packages-run.txt)" \
    as_root "$here/setup.sh" --run
fi

owned=$build
[[ -e $owned ]] || owned=$(dirname "$build")
builder=$(stat -c %U "$owned")
if [[ -f $build/CMakeCache.txt ]]; then
  # A tree made before (by the test command, say) keeps its settings, so
  # nothing is compiled again.
  step "build: configuring $build" as_builder cmake -S "$top" -B "$build"
else
  # The programs alone, with the test command's compiler settings.
  step "build: configuring a new tree in $build" as_builder cmake -S "$top" --preset run -B "$build"
fi
step "build: compiling what changed (may take minutes the first time)" as_builder cmake --build "$build" -j"$(nproc)"

# The last package, and whether anything it was made from changed since: a
# file of the checkout (the build trees and git's own folder aside), or a
# program of the build.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
deb=$build/package/$(setting KAVRI_DEB_PACKAGE)_$(setting CMAKE_PROJECT_VERSION)_$(setting KAVRI_DEB_ARCHITECTURE).deb
changed() {
  [[ -f $deb ]] || return 0
  [[ -n $(find "$top" \( -path "$top/.git" -o -path "$top/build*" -o -path "$build" \) -prune -o -type f -newer "$deb" -print -quit) ]] &&
    return 0
  [[ -n $(find "$build/Sources" "$build/libexec" "$build/share" -type f -newer "$deb" -print -quit 2>/dev/null) ]]
}
if changed; then
  step "package: making and checking the Debian package" as_builder "$here/package.sh" "$build"
else
  say "package: $deb is up to date"
fi

name=$(dpkg-deb --field "$deb" Package)
# The installed package is this one when every file's checksum is the same.
installed_is_this() {
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' || return 1
  cmp -s <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./md5sums | sort) <(sort "/var/lib/dpkg/info/$name.md5sums") &&
    [[ $(dpkg-query -W -f='${Version}' "$name") == "$(dpkg-deb --field "$deb" Version)" ]]
}
if installed_is_this; then
  say "install: $name $(dpkg-deb --field "$deb" Version) is installed already"
else
  reinstall=()
  # A rebuilt package of the version already installed replaces it.
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' && reinstall=(--reinstall)
  as_root true
  # apt-get resolves the package's dependencies.
  step "install: installing $deb" \
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${reinstall[@]}" "$deb"
fi

# The two changes the package leaves to the administrator, made here for the
# machine of the user who runs this.
if [[ -n $user ]] && ! id -nG "$user" | tr ' ' '\n' | grep -qx kavri; then
  as_root true
  step "group: adding $user to group kavri, which may attach KAVRI drives (its other programs see it from the next login)" \
    as_root adduser --quiet "$user" kavri
fi
if ! grep -qs '^[[:space:]]*user_allow_other[[:space:]]*$' /etc/fuse.conf; then
  as_root true
  # shellcheck disable=SC2016 # expanded by the root shell
  step "fuse: adding user_allow_other to /etc/fuse.conf, which the drives' FUSE helper needs (fuse3's file, which the package leaves alone)" \
    as_root sh -c 'f=/etc/fuse.conf
      if [ -s "$f" ] && [ -n "$(tail -c 1 "$f")" ]; then echo >>"$f"; fi
      printf "# Added by the KAVRI run command: its disk-image helper serves the loop device of each drive.\nuser_allow_other\n" >>"$f"'
fi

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
say "start: ${command[*]} as $user"
if [[ $(id -u) -ne 0 ]]; then
  exec env "${session[@]}" "${command[@]}"
fi
home=$(getent passwd "$user" | cut -d: -f6)
# setpriv replaces this process (the application keeps its id) and gives it
# the user's groups as the group list has them now.
exec setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups \
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" LOGNAME="$user" LANG="${LANG:-C.UTF-8}" \
  "${session[@]}" "${command[@]}"
