#!/usr/bin/env bash
# The lines the postinst adds to files of the administrator's, and the purge
# that takes them back, for each state those files may be in: configure runs
# twice (an upgrade) and adds once; a file with a line of its own is left
# alone; purging gives back every file byte for byte, and after the
# administrator has edited a file, every line of theirs. fuse3's file is never
# touched (lines an earlier version added there still go on purge), nobody is
# put in group kavri, and the helper's owner and mode are a statoverride that
# purging takes back.
#
#   maintainer-scripts-test.sh POSTINST POSTRM
set -euo pipefail
postinst=$1
postrm=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Stand-ins for the commands that would touch this system's users and files;
# each call is noted in calls.log.
mkdir "$scratch/bin"
for tool in addgroup adduser setcap; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls.log"\nexit 0\n' "$tool" "$scratch" >"$scratch/bin/$tool"
done
printf '#!/bin/sh\nexit 2\n' >"$scratch/bin/getent"
# dpkg's list of overrides, kept in the scratch root as dpkg keeps it.
cat >"$scratch/bin/dpkg-statoverride" <<'STUB'
#!/bin/sh
db=$DPKG_ROOT/var/lib/dpkg/statoverride
touch "$db"
case "$1" in
  --list) grep " $2\$" "$db" ;;
  --update) [ "$2" = --add ] && echo "$3 $4 ${5#0} $6" >>"$db" ;;
  --remove) grep -v " $2\$" "$db" >"$db.new" || true; mv "$db.new" "$db" ;;
esac
STUB
chmod +x "$scratch/bin"/*
helper_override='root kavri 750 /usr/libexec/kavri/kavri-diskimage-helper'

line=$(sed -n "s/^btrfs_allow='\(.*\)'$/\1/p" "$postinst")
[[ $line == btrfs_allow=*rescue=nologreplay ]] || { echo "no btrfs_allow line in $postinst" >&2; exit 1; }
absent=$'\x01absent'
# Content ending in this is written without a final newline.
unended=$'\x01unended'
fuse_marker='# Added by the kavri package: its disk-image helper serves the loop
# device of each drive, which reads it as root.'
udisks_marker='# Added by the kavri package: a read-only look at a drive that was not detached cleanly must not replay its log.'

# name | fuse.conf before | mount_options.conf before | what the postinst leaves in mount_options.conf:
#   "ours": our line in [defaults] and no other btrfs_allow; "kept": unchanged
cases=(
  "no mount-options file|# user_allow_other|$absent|ours"
  "no fuse.conf|$absent|$absent|ours"
  "admin files without our lines|#mount_max = 1000|# admin
[defaults]
defaults=noatime
[/dev/disk/by-label/X]
vfat_defaults=ro|ours"
  "no [defaults] group|user_allow_other|# admin
[/dev/disk/by-label/X]
vfat_defaults=ro|ours"
  "a btrfs_allow of the admin's|  user_allow_other  |[defaults]
btrfs_allow=compress|kept"
  "the line there already|#user_allow_other|[defaults]
$line|kept"
  "files without a final newline|#mount_max = 1000$unended|# admin
[/dev/disk/by-label/X]
vfat_defaults=ro$unended|ours"
)

# Edits of the administrator's between configure and purge (for fuse.conf,
# of the lines an earlier version of the postinst added there).
# name | file | before | edit (sed script) | the file after purge
edits=(
  "our setting commented out, one added below|fuse.conf|#mount_max = 1000|s/^user_allow_other$/#&/
\$a mount_max = 50|#mount_max = 1000
$fuse_marker
#user_allow_other
mount_max = 50"
  "a setting added below ours|fuse.conf|#mount_max = 1000|\$a mount_max = 50|#mount_max = 1000
mount_max = 50"
  "our line commented out in the file we made|udisks2/mount_options.conf|$absent|s/^btrfs_allow=/#&/
\$a defaults=noatime|$udisks_marker
[defaults]
#$line
defaults=noatime"
  "our line commented out under their [defaults]|udisks2/mount_options.conf|[defaults]
defaults=noatime|s/^btrfs_allow=/#&/|[defaults]
$udisks_marker
#$line
defaults=noatime"
  "a key added to the [defaults] we made|udisks2/mount_options.conf|# admin
[/dev/disk/by-label/X]
vfat_defaults=ro|/^btrfs_allow=/a defaults=noatime|[defaults]
defaults=noatime
# admin
[/dev/disk/by-label/X]
vfat_defaults=ro"
)

fail=0
check() { "$@" || { echo "  failed: $*" >&2; fail=1; }; }
put() { # path content
  [[ $2 == "$absent" ]] && return 0
  mkdir -p "$(dirname "$1")"
  if [[ $2 == *"$unended" ]]; then printf '%s' "${2%"$unended"}" >"$1"; else printf '%s\n' "$2" >"$1"; fi
}
show() { [[ -e $1 ]] && cat "$1" || echo "$absent"; }
# A maintainer script as dpkg runs it, into the case's root, under sudo.
# shellcheck disable=SC2317  # run through check
run() { env SUDO_USER=alice PKEXEC_UID=1000 PATH="$scratch/bin:$PATH" DPKG_ROOT="$root" sh "$@" >/dev/null 2>&1; }
# What an earlier version of the postinst added to fuse.conf.
# shellcheck disable=SC2317  # run through check
legacy_fuse_line() {
  mkdir -p "$root/var/lib/kavri"
  printf '%s\nuser_allow_other\n' "$fuse_marker" >>"$root/etc/fuse.conf"
  touch "$root/var/lib/kavri/fuse-conf-added"
}
# A scratch root with the helper and the case's fuse.conf and mount-options file.
make_root() { # fuse.conf mount_options.conf
  root=$scratch/root
  rm -rf "$root"
  mkdir -p "$root/usr/libexec/kavri" "$root/etc" "$root/var/lib/dpkg"
  rm -f "$scratch/calls.log"
  touch "$root/usr/libexec/kavri/kavri-diskimage-helper"
  put "$root/etc/fuse.conf" "$1"
  put "$root/etc/udisks2/mount_options.conf" "$2"
}

for entry in "${cases[@]}"; do
  IFS='|' read -r -d '' name fuse options expect <<<"$entry" || true
  expect=${expect%$'\n'}
  echo "case: $name"
  make_root "$fuse" "$options"
  fuse_before=$(show "$root/etc/fuse.conf")
  options_before=$(show "$root/etc/udisks2/mount_options.conf")

  check run "$postinst" configure
  check run "$postinst" configure ""
  conf=$root/etc/udisks2/mount_options.conf
  check test "$(show "$root/etc/fuse.conf")" = "$fuse_before"
  check test "$(grep -c adduser "$scratch/calls.log")" = 0
  check test "$(cat "$root/var/lib/dpkg/statoverride")" = "$helper_override"
  if [[ $expect == ours ]]; then
    check test "$(grep -c '^btrfs_allow=' "$conf")" = 1
    # Inside the [defaults] group, wherever that group is.
    check test "$(awk '/^\[/ { group = $0 } $0 == line { print group }' line="$line" "$conf")" = "[defaults]"
    # Everything that was there before is still there, in its order.
    check test "$(grep -vxF -e "$line" -e '[defaults]' "$conf" | grep -v '^# Added by the kavri package')" = \
      "$(grep -vxF '[defaults]' <<<"$options_before" | grep -vxF "$absent" || true)"
  else
    check test "$(show "$conf")" = "$options_before"
  fi

  check run "$postrm" remove
  check run "$postrm" purge
  check test "$(show "$root/etc/fuse.conf")" = "$fuse_before"
  check test "$(show "$conf")" = "$options_before"
  check test ! -e "$root/var/lib/kavri"
  check test ! -s "$root/var/lib/dpkg/statoverride"
done

for entry in "${edits[@]}"; do
  IFS='|' read -r -d '' name file before edit after <<<"$entry" || true
  after=${after%$'\n'}
  echo "case: $name"
  if [[ $file == fuse.conf ]]; then make_root "$before" "$absent"; else make_root "# user_allow_other" "$before"; fi
  if [[ $file == fuse.conf ]]; then legacy_fuse_line; else check run "$postinst" configure; fi
  check sed -i "$edit" "$root/etc/$file"
  check run "$postrm" purge
  check test "$(show "$root/etc/$file")" = "$after"
done
echo "case: the administrator's own owner and mode for the helper"
make_root "$absent" "$absent"
echo "root root 700 /usr/libexec/kavri/kavri-diskimage-helper" >"$root/var/lib/dpkg/statoverride"
check run "$postinst" configure
check run "$postrm" purge
check test "$(cat "$root/var/lib/dpkg/statoverride")" = "root root 700 /usr/libexec/kavri/kavri-diskimage-helper"

((fail == 0)) && echo "maintainer scripts: every case as expected"
exit "$fail"
