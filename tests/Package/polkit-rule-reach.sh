#!/usr/bin/env bash
# The reach of the package's polkit rule alone: run inside
# scripts/user-route-services.sh with KAVRI_POLKIT_DEFAULTS=refuse, so that
# udisks2's own defaults grant nothing, polkitd judges each case for a
# process of a scratch user, in the user's local active session or in none
# (as over ssh), with the details udisks2 passes. The rule grants members of
# group kavri in a local active session a loop set-up, the format of a loop
# with nothing on it and the mount of a btrfs loop; nothing on another
# user's loop for the path it prints; nothing else.
set -euo pipefail
[[ -n ${KAVRI_SESSIONS:-} && ${KAVRI_POLKIT_DEFAULTS:-} == refuse ]] ||
  { echo "polkit-rule-reach: run through scripts/user-route-services.sh with KAVRI_POLKIT_DEFAULTS=refuse" >&2; exit 1; }

member=$KAVRI_SCRATCH_USER
outsider=$KAVRI_SCRATCH_OUTSIDER
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT

# started USER SESSION: a process of the user's, in their session (local) or
# in none; its polkit subject (pid,start-time,uid) in $subject.
started() {
  local user=$1 session=$2 uid gid pid
  uid=$(id -u "$user")
  gid=$(id -g "$user")
  if [[ $session == local ]]; then
    bash -c 'echo "$BASHPID" >"$0" && exec setpriv --reuid="$1" --regid="$2" --init-groups sleep 600' \
      "$KAVRI_SESSIONS/session-k$uid.scope/cgroup.procs" "$uid" "$gid" &
  else
    setpriv --reuid="$uid" --regid="$gid" --init-groups sleep 600 &
  fi
  pid=$!
  pids+=("$pid")
  # Once it runs as the user (and, in a session, sits in it): a loaded
  # machine may take its time, and a subject read too early names the shell.
  local until=$((SECONDS + 120))
  until [[ $(stat -c %u "/proc/$pid" 2>/dev/null) == "$uid" && $(readlink "/proc/$pid/exe") == */sleep ]]; do
    if ((SECONDS > until)); then
      echo "polkit-rule-reach: $user's process did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
  subject="$pid,$(awk '{ print $22 }' "/proc/$pid/stat"),$uid"
}

# udisks2 asks the -system actions for a loop the caller did not set up
# (loops are system devices to it): the mount and format grants above reach
# only the caller's own loops.
#
# A loop nobody but root set up, whose backing file prints a path inside a
# disk-image helper's mount of the member's: the text anyone can make a file
# print (in a namespace of their own, over the owner's path). The mount has
# no helper behind it: its device is closed before anything looks inside.
twin_dir=$(mktemp -d "${KAVRI_SCRATCH_DIR:-/tmp}/twin.XXXXXX")
truncate -s 1M "$twin_dir/image"
twin=$(losetup -f --show "$twin_dir/image")
exec {fuse}<>/dev/fuse
mount -i -t fuse.kavri-diskimage \
  -o "fd=$fuse,rootmode=40000,user_id=$(id -u "$member"),group_id=$(id -g "$member")" kavri "$twin_dir"
untwin() {
  exec {fuse}>&-
  umount -l -c "$twin_dir" 2>/dev/null || true
  losetup -d "$twin" 2>/dev/null || true
}
trap 'kill "${pids[@]}" 2>/dev/null || true; untwin' EXIT

# user | session | action (after org.freedesktop.udisks2.) | device | id.type ("-": none) | granted
cases=(
  "$member|local|loop-setup|-|-|yes"
  "$member|none|loop-setup|-|-|no"
  "$outsider|local|loop-setup|-|-|no"
  "$member|local|filesystem-mount|/dev/loop7|btrfs|yes"
  "$member|local|filesystem-mount|/dev/loop7|ext4|no"
  "$member|local|filesystem-mount|/dev/loop7|vfat|no"
  "$member|local|filesystem-mount|/dev/loop7|-|no"
  "$member|local|filesystem-mount|/dev/sda1|btrfs|no"
  "$member|none|filesystem-mount|/dev/loop7|btrfs|no"
  "$outsider|local|filesystem-mount|/dev/loop7|btrfs|no"
  "$member|local|modify-device|/dev/loop7|-|yes"
  "$member|local|modify-device|/dev/loop7|btrfs|no"
  "$member|local|modify-device|/dev/loop7|ext4|no"
  "$member|none|modify-device|/dev/loop7|-|no"
  "$member|local|filesystem-mount-system|/dev/loop7|btrfs|no"
  "$member|local|modify-device-system|/dev/loop7|-|no"
  "$member|local|filesystem-mount-other-seat|/dev/loop7|btrfs|no"
  "$member|local|loop-delete-others|/dev/loop7|btrfs|no"
  "$member|local|loop-delete-others|$twin|-|no"
  "$member|none|loop-delete-others|$twin|-|no"
  "$member|local|loop-modify-others|$twin|-|no"
  "$member|local|filesystem-take-ownership|/dev/loop7|btrfs|no"
)
fail=0
for entry in "${cases[@]}"; do
  IFS='|' read -r user session action device type granted <<<"$entry"
  started "$user" "$session"
  details=()
  [[ $device != - ]] && details+=(--detail device "$device")
  [[ $type != - ]] && details+=(--detail id.type "$type")
  status=0
  pkcheck --action-id "org.freedesktop.udisks2.$action" --process "$subject" "${details[@]}" >/dev/null 2>&1 || status=$?
  got=no
  ((status == 0)) && got=yes
  what="$([[ $user == "$member" ]] && echo member || echo outsider) in $session session: $action $device $type"
  if [[ $got != "$granted" ]]; then
    echo "polkit-rule-reach: $what: granted $got, expected $granted (pkcheck status $status)" >&2
    fail=1
  else
    echo "polkit-rule-reach: $what: granted $got"
  fi
done
((fail == 0)) && echo "polkit-rule-reach: the rule grants exactly what the drives use"
exit "$fail"
