#!/usr/bin/env bash
# Runs a command beside the desktop's disk service, as a desktop user meets it:
# a system D-Bus, polkitd, systemd-udevd and udisksd, started inside a private
# mount and PID namespace so that the machine's own /run, /etc and /media stay
# untouched. Our polkit and udev rules, the udisks mount-options line and a
# fuse.conf that allows allow_root are put in place there. Scratch users are
# made for the command and removed afterwards.
#
#   scripts/user-route-services.sh [--as-scratch-user] COMMAND [ARGS...]
#
# The command runs as root inside the namespace and sees:
#   KAVRI_USER_ROUTE=1
#   KAVRI_SCRATCH_USER, KAVRI_SCRATCH_USER_OTHER   two scratch users in group kavri
#   KAVRI_SCRATCH_OUTSIDER   a scratch user outside it
#   KAVRI_SCRATCH_DIR   a folder for test files; loops over files in it are
#                       detached at the end whatever the command left behind
#   KAVRI_SESSIONS      a cgroup folder holding, for each scratch user and
#                       each user named in KAVRI_SESSION_USERS, the folder
#                       session-k<uid>.scope: a process that writes its pid
#                       to that folder's cgroup.procs is in the user's local
#                       active session on seat0 as polkitd sees it (through
#                       sd-login); any other process is in no session, as
#                       over ssh
# With KAVRI_POLKIT_DEFAULTS=refuse, udisks2's own defaults grant nobody
# anything, so that what polkit allows is what the rules allow.
# With --as-scratch-user it runs instead as KAVRI_SCRATCH_USER, as a desktop
# session would start it: with a session bus of its own, HOME, TMPDIR and the
# XDG folders (run-time folder 0700) of that user inside KAVRI_SCRATCH_DIR, so
# the clean-up finds its loops too.
# Everything is bounded: the command gets KAVRI_USER_ROUTE_TIMEOUT seconds
# (default 1200), each service a few seconds to stop, and the namespace's
# processes all end with its first process.
#
# Run it while no other root test runs (under CTest, the tests that use it
# hold the root tests' resource lock): udevd sees every block device of the
# machine while it runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

inside=0
as_user=0
while (($# > 0)); do
  case "$1" in
    --inside) inside=1 ;;
    --as-scratch-user) as_user=1 ;;
    *) break ;;
  esac
  shift
done

if ((!inside)); then
  if (($# == 0)); then
    echo "usage: $0 [--as-scratch-user] COMMAND [ARGS...]" >&2
    exit 2
  fi
  if [[ $(id -u) -ne 0 ]]; then
    # The command decides what it can do without the services (tests skip).
    echo "user-route-services: not root, running the command without the services" >&2
    exec "$@"
  fi
  for tool in unshare useradd userdel groupadd groupdel losetup timeout dbus-send setpriv dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "user-route-services: $tool is missing" >&2; exit 1; }
  done

  scratch=$(mktemp -d /tmp/kavri-user-route.XXXXXX)
  chmod 0711 "$scratch"
  made_group=0
  users=()
  # The cgroup hierarchy sd-login reads a process's session from: the
  # unified one where there is one, else systemd's named one.
  cgroups=/sys/fs/cgroup
  if [[ $(stat -f -c %T "$cgroups") != cgroup2fs ]]; then
    if [[ $(stat -f -c %T "$cgroups/unified" 2>/dev/null) == cgroup2fs ]]; then
      cgroups=$cgroups/unified
    else
      cgroups=$cgroups/systemd
    fi
  fi
  sessions=$cgroups/kavri-route-$$.slice

  # shellcheck disable=SC2317  # run by the trap
  cleanup() {
    local rc=$?
    set +e
    # Loops whose backing file lies in the scratch folder are ours, whatever
    # state the command left them in.
    losetup -n -l -O NAME,BACK-FILE 2>/dev/null | while read -r dev file _; do
      [[ "$file" == "$scratch"/* ]] && losetup -d "$dev"
    done
    for u in "${users[@]}"; do
      pkill -KILL -u "$u" 2>/dev/null
      userdel "$u" 2>/dev/null
    done
    ((made_group)) && groupdel kavri 2>/dev/null
    # Once the namespace's last process has gone.
    for _ in $(seq 50); do
      rmdir "$sessions"/*.scope "$sessions" 2>/dev/null
      [[ -e $sessions ]] || break
      sleep 0.1
    done
    rm -rf --one-file-system "$scratch"
    exit "$rc"
  }
  trap cleanup EXIT
  trap 'exit 143' TERM INT HUP

  if ! getent group kavri >/dev/null; then
    groupadd --system kavri
    made_group=1
  fi
  for role in a b c; do
    u="kavri-t$role-$$"
    # The third stays outside group kavri.
    group=kavri
    [[ $role == c ]] && group=nogroup
    useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --gid "$group" "$u"
    users+=("$u")
  done

  mkdir "$sessions" || { echo "user-route-services: cannot make $sessions for the users' sessions" >&2; exit 1; }
  for u in "${users[@]}" ${KAVRI_SESSION_USERS:-}; do
    mkdir "$sessions/session-k$(id -u "$u").scope"
  done

  as_user_flag=()
  ((as_user)) && as_user_flag=(--as-scratch-user)
  set +e
  KAVRI_USER_ROUTE=1 KAVRI_SCRATCH_USER="${users[0]}" KAVRI_SCRATCH_USER_OTHER="${users[1]}" \
    KAVRI_SCRATCH_OUTSIDER="${users[2]}" \
    KAVRI_SCRATCH_DIR="$scratch" KAVRI_SESSIONS="$sessions" \
    timeout --kill-after=30 "${KAVRI_USER_ROUTE_TIMEOUT:-1200}" \
    unshare --mount --propagation private --pid --fork --mount-proc --kill-child=KILL \
    "$here/user-route-services.sh" --inside "${as_user_flag[@]}" "$@"
  rc=$?
  set -e
  exit "$rc"
fi

# --- Inside the namespace (PID 1 of its own PID namespace) ---

say() { echo "user-route-services: $*" >&2; }
pids=()

# shellcheck disable=SC2317  # run by the trap
stop_all() {
  local rc=$? pid i
  set +e
  # Loops over files in the scratch folder, whatever state the command left
  # them in. Seen from in here their backing files still show where they
  # are; once the namespace and its helpers' mounts are gone they would not,
  # and the loops would be left behind.
  losetup -n -l -O NAME,BACK-FILE 2>/dev/null | while read -r dev file _; do
    [[ "$file" == "$KAVRI_SCRATCH_DIR"/* ]] && losetup -d "$dev"
  done
  # In reverse order of starting: udisksd first, the bus last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  exit "$rc"
}

# Waits up to $1 tenths of a second for the command in the rest of the
# arguments to succeed.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# shellcheck disable=SC2317  # run through wait_for
name_on_bus() {
  timeout 5 dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# A fresh /run and /media, private to the namespace.
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run
mkdir -p /run/dbus /run/user /run/lock /run/udev/rules.d
# Our udev rule, as the package installs it, for the udevd started here.
cp "$top/Resources/udev/60-kavri-loop.rules" /run/udev/rules.d/
# The copies bind-mounted over /etc live in the private /run, so they go
# with the namespace.
overlay=/run/kavri-etc
[[ -d /media ]] || mkdir /media
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /media
# The disk service records the mounts it made under /media in this folder,
# which outlives a restart of the service: its records here are of the
# private /media, and the machine's stay untouched.
if [[ -d /var/lib/udisks2 ]]; then
  mount -t tmpfs -o mode=0700,nosuid,nodev tmpfs /var/lib/udisks2
fi

# The machine's configuration plus ours, each bind-mounted over its original.
mkdir -p "$overlay/rules.d" "$overlay/udisks2"
cp -a /etc/polkit-1/rules.d/. "$overlay/rules.d/" 2>/dev/null || true
cp "$top/Resources/polkit/50-kavri-udisks.rules" "$overlay/rules.d/"
mount --bind "$overlay/rules.d" /etc/polkit-1/rules.d
cp -a /etc/udisks2/. "$overlay/udisks2/" 2>/dev/null || true
cp "$top/Resources/udisks2/mount_options.conf" "$overlay/udisks2/mount_options.conf"
mount --bind "$overlay/udisks2" /etc/udisks2
if [[ -f /etc/fuse.conf ]]; then
  { grep -v '^\s*user_allow_other' /etc/fuse.conf; echo user_allow_other; } >"$overlay/fuse.conf"
  mount --bind "$overlay/fuse.conf" /etc/fuse.conf
fi

# What logind would record for a local active session of each user whose
# session folder the caller made, for sd-login to read: the session (on
# seat0, not remote, active), the user (active, with it as the display), the
# seat.
mkdir -p /run/systemd/sessions /run/systemd/users /run/systemd/seats
ids=()
for scope in "$KAVRI_SESSIONS"/session-k*.scope; do
  id=${scope##*/session-}
  id=${id%.scope}
  uid=${id#k}
  name=$(id -nu "$uid")
  ids+=("$id")
  printf 'UID=%s\nUSER=%s\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=user\nSEAT=seat0\nVTNR=7\nSCOPE=%s\n' \
    "$uid" "$name" "${scope##*/}" >"/run/systemd/sessions/$id"
  printf 'NAME=%s\nSTATE=active\nSESSIONS=%s\nSEATS=seat0\nACTIVE_SESSIONS=%s\nONLINE_SESSIONS=%s\nDISPLAY=%s\n' \
    "$name" "$id" "$id" "$id" "$id" >"/run/systemd/users/$uid"
done
printf 'IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=%s\nSESSIONS=%s\n' "${ids[0]:-}" "${ids[*]}" \
  >/run/systemd/seats/seat0

# udisks2's actions with every default turned to no: the rules alone decide.
if [[ ${KAVRI_POLKIT_DEFAULTS:-} == refuse ]]; then
  mkdir -p "$overlay/actions"
  cp -a /usr/share/polkit-1/actions/. "$overlay/actions/"
  sed -i -e 's|<allow_any>[^<]*</allow_any>|<allow_any>no</allow_any>|' \
    -e 's|<allow_inactive>[^<]*</allow_inactive>|<allow_inactive>no</allow_inactive>|' \
    -e 's|<allow_active>[^<]*</allow_active>|<allow_active>no</allow_active>|' "$overlay/actions/org.freedesktop.UDisks2.policy"
  mount --bind "$overlay/actions" /usr/share/polkit-1/actions
fi

trap 'stop_all' EXIT
trap 'exit 143' TERM INT HUP

# The machine's bus configuration without bus activation: only the services
# started here answer, and nothing else of the machine is started in the
# namespace on a client's request (udisksd asks for logind, which is absent).
sed -e '/<standard_system_servicedirs\/>/d' -e '/<servicehelper>/d' \
  -e 's|<includedir>system.d</includedir>|<includedir>/usr/share/dbus-1/system.d</includedir>|' \
  /usr/share/dbus-1/system.conf >"$overlay/system.conf"

started=$(date +%s%N)
dbus-daemon --config-file="$overlay/system.conf" --nofork --nopidfile &
pids+=($!)
wait_for 100 test -S /run/dbus/system_bus_socket || { say "the system bus did not start"; exit 1; }

/usr/lib/polkit-1/polkitd --no-debug &
pids+=($!)
wait_for 100 name_on_bus org.freedesktop.PolicyKit1 || { say "polkitd did not start"; exit 1; }

/lib/systemd/systemd-udevd &
pids+=($!)
wait_for 100 test -S /run/udev/control || { say "systemd-udevd did not start"; exit 1; }

/usr/libexec/udisks2/udisksd &
pids+=($!)
wait_for 300 name_on_bus org.freedesktop.UDisks2 || { say "udisksd did not start"; exit 1; }
say "services up in $((($(date +%s%N) - started) / 1000000)) ms"

if ((as_user)); then
  uid=$(id -u "$KAVRI_SCRATCH_USER")
  gid=$(id -g "$KAVRI_SCRATCH_USER")
  own="$KAVRI_SCRATCH_DIR/$KAVRI_SCRATCH_USER"
  for folder in "$own" "$own/home" "$own/run" "$own/config" "$own/data" "$own/cache" "$own/tmp"; do
    install -d -m 0700 -o "$uid" -g "$gid" "$folder"
  done
  # In the user's session, as a desktop starts its programs; this shell
  # (the namespace's first process, whose cgroup sd-login measures every
  # other's against) stays where it is.
  set -- bash -c 'echo "$BASHPID" >"$0" && exec "$@"' "$KAVRI_SESSIONS/session-k$uid.scope/cgroup.procs" \
    setpriv --reuid="$uid" --regid="$gid" --init-groups \
    env HOME="$own/home" USER="$KAVRI_SCRATCH_USER" LOGNAME="$KAVRI_SCRATCH_USER" \
    XDG_RUNTIME_DIR="$own/run" XDG_CONFIG_HOME="$own/config" XDG_DATA_HOME="$own/data" \
    XDG_CACHE_HOME="$own/cache" TMPDIR="$own/tmp" \
    dbus-run-session -- "$@"
fi

set +e
"$@"
rc=$?
set -e
exit "$rc"
