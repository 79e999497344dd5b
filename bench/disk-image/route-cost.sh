#!/usr/bin/env bash
# What the desktop user's route costs, in one run on one machine, against
#   root      the same kind of drive attached by the administrator's route
#             (loop over the whole image, 4096-byte sectors, direct I/O,
#             16 MiB read-ahead);
#   floor     a plain btrfs file system in a file, on a loop the same user
#             sets up and mounts through udisks2 (what the route costs with
#             no encryption and no helper at all);
#   gocryptfs what a user without root would pick instead.
# The user's drive is attached by a scratch user through udisks2 beside the
# disk service in a private namespace (scripts/user-route-services.sh), with
# our udev rule loaded there as the package installs it. Needs root (the
# namespace, dropping caches) and `scripts/setup.sh --bench` (fio, gocryptfs).
#
#   bench/disk-image/route-cost.sh [build folder]   (default: $KAVRI_BUILD_DIR or ./build)
#
# Workloads, each the median of KAVRI_BENCH_RUNS (default 5) rounds, caches
# dropped before every attach and cold read:
#   attach           attach and mount, ms
#   write            1 GiB written and fsync'd, ms
#   cold read        that 1 GiB read back, ms
#   rand read/write  fio, 4 KiB blocks, direct I/O, one job, IOPS over
#                    KAVRI_BENCH_FIO_SECONDS (default 10) seconds
#   files            10,000 small files unpacked, then sync, ms
# The tables give each route's figure and the user route's throughput as a
# ratio to each other route's (above 1: the user route is faster).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${KAVRI_BUILD_DIR:-$root/build}}" && pwd)
if [[ -z ${KAVRI_USER_ROUTE:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "route-cost.sh: needs root (the disk service, loop devices, dropping caches)" >&2; exit 1; }
  for tool in fio gocryptfs udisksctl; do
    command -v "$tool" >/dev/null || { echo "route-cost.sh: $tool missing; run scripts/setup.sh --bench" >&2; exit 1; }
  done
  exec "$root/scripts/user-route-services.sh" "$0" "$build"
fi

tools=$build/libexec/kavri
runs=${KAVRI_BENCH_RUNS:-5}
seconds=${KAVRI_BENCH_FIO_SECONDS:-10}
user=$KAVRI_SCRATCH_USER
work=$KAVRI_SCRATCH_DIR/route-cost
mkdir -p "$work/root" "$work/user/run" "$work/floor" "$work/gocryptfs/cipher" "$work/gocryptfs/plain"
chown -R "$user:" "$work/user" "$work/floor"
chmod 0700 "$work/user/run"
pass=bench-passphrase

as_root() { "$@"; }
# In the user's local active session, which the polkit rule asks for.
as_user() {
  bash -c 'echo "$BASHPID" >"$0" && exec "$@"' "$KAVRI_SESSIONS/session-k$(id -u "$user").scope/cgroup.procs" \
    setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
    env XDG_RUNTIME_DIR="$work/user/run" HOME="$work/user" "$@"
}
now() { date +%s%N; }
ms() { echo $((($2 - $1) / 1000000)); }
median() { python3 -c 'import sys,statistics as s; print(int(s.median(int(x) for x in sys.argv[1:])))' "$@"; }
coldCaches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

head -c 1G /dev/urandom >"$work/seq.bin"
mkdir -p "$work/small"
for i in $(seq 1 10000); do
  head -c $((1024 + (i * 37) % 7168)) "$work/seq.bin" >"$work/small/f$i"
done
tar cf "$work/small.tar" -C "$work" small
rm -rf "$work/small"
chmod 0644 "$work/seq.bin" "$work/small.tar"

# Each route: an attach that prints the mount point, and a detach of it.
attachDrive() { # <runner> <image folder>
  printf %s "$pass" | $1 "$tools/hdiutil" attach -stdinpass "$2/drive.sparsebundle" |
    awk -F'\t' 'NF>2 && $3!="" {print $3}'
}
makeDrive() { # <runner> <image folder> <name>
  printf %s "$pass" | $1 "$tools/hdiutil" create -type SPARSEBUNDLE -encryption AES-256 -fs APFS -stdinpass \
    -randompass -volname "$3" -size 4g "$2/drive" >/dev/null
}
attach_root() { attachDrive as_root "$work/root"; }
detach_root() { "$tools/hdiutil" detach "$1" >/dev/null; }
attach_user() { attachDrive as_user "$work/user"; }
detach_user() { as_user "$tools/hdiutil" detach "$1" >/dev/null; }
attach_floor() {
  local loop
  loop=$(as_user udisksctl loop-setup --no-user-interaction -f "$work/floor/plain.img" |
    sed -n 's/.* as \(\/dev\/loop[0-9]*\)\.$/\1/p')
  as_user udisksctl mount --no-user-interaction -b "$loop" | sed -n 's/.* at \(.*\)$/\1/p' | sed 's/\.$//'
}
# The loop from the mount point: the attach ran in a subshell of its caller.
detach_floor() {
  local loop
  loop=$(findmnt -n -v -o SOURCE --mountpoint "$1")
  as_user udisksctl unmount --no-user-interaction -b "$loop" >/dev/null
  as_user udisksctl loop-delete --no-user-interaction -b "$loop" >/dev/null
}
attach_gocryptfs() {
  gocryptfs -q -passfile "$work/gocryptfs/pass" "$work/gocryptfs/cipher" "$work/gocryptfs/plain"
  echo "$work/gocryptfs/plain"
}
detach_gocryptfs() { fusermount3 -u "$1"; }
run_root() { as_root "$@"; }
run_user() { as_user "$@"; }
run_floor() { as_user "$@"; }
run_gocryptfs() { as_root "$@"; }

makeDrive as_root "$work/root" COSTROOT
makeDrive as_user "$work/user" COSTUSER
truncate -s 4G "$work/floor/plain.img"
mkfs.btrfs -q -L COSTFLOOR "$work/floor/plain.img"
chown "$user:" "$work/floor/plain.img"
# mkfs.btrfs makes the root folder root's whatever the file's owner, and
# udisks2 mounts it as it is: the user could write nothing in it. Handed to
# the user once, here, as the helper's drive comes with its root the user's.
floorPrep=$(attach_floor)
chown "$user:" "$floorPrep"
detach_floor "$floorPrep"
printf %s "$pass" >"$work/gocryptfs/pass"
gocryptfs -q -init -passfile "$work/gocryptfs/pass" "$work/gocryptfs/cipher"

iops() { # <runner> <file> <rw>
  $1 fio --name=cost --filename="$2" --rw="$3" --bs=4k --direct=1 --ioengine=psync --iodepth=1 --numjobs=1 \
    --time_based --runtime="$seconds" --size=1g --output-format=json 2>/dev/null |
    python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]; print(int(j["read"]["iops"]+j["write"]["iops"]))'
}

declare -A figure
workloads=(attach write read randread randwrite files)
measure() { # <route>
  local route=$1 run="run_$1" mnt t0 t1 w
  declare -A got=()
  for _ in $(seq "$runs"); do
    coldCaches
    t0=$(now); mnt=$("attach_$route"); t1=$(now)
    [[ -n $mnt && -d $mnt ]] || { echo "route-cost.sh: $route did not attach" >&2; exit 1; }
    got[attach]+=" $(ms "$t0" "$t1")"
    $run rm -f "$mnt/seq.bin"; $run rm -rf "$mnt/small"; sync
    t0=$(now); $run dd if="$work/seq.bin" of="$mnt/seq.bin" bs=1M conv=fsync status=none; t1=$(now)
    got[write]+=" $(ms "$t0" "$t1")"
    coldCaches
    t0=$(now); $run dd if="$mnt/seq.bin" of=/dev/null bs=1M status=none; t1=$(now)
    got[read]+=" $(ms "$t0" "$t1")"
    coldCaches
    got[randread]+=" $(iops "$run" "$mnt/seq.bin" randread)"
    got[randwrite]+=" $(iops "$run" "$mnt/seq.bin" randwrite)"
    t0=$(now); $run sh -c "tar xf '$work/small.tar' -C '$mnt' && sync"; t1=$(now)
    got[files]+=" $(ms "$t0" "$t1")"
    "detach_$route" "$mnt"
  done
  # shellcheck disable=SC2086  # the runs' figures, one word each
  for w in "${workloads[@]}"; do figure[$route.$w]=$(median ${got[$w]}); done
}

routes=(user root floor gocryptfs)
for route in "${routes[@]}"; do measure "$route"; done

echo
echo "| workload | user | root | floor | gocryptfs |"
echo "|---|---|---|---|---|"
for w in "${workloads[@]}"; do
  line="| $w"
  for route in "${routes[@]}"; do line+=" | ${figure[$route.$w]}"; done
  echo "$line |"
done
echo "(ms, or IOPS for rand read/write; medians of $runs rounds)"
echo
echo "| workload | user ÷ root | user ÷ floor | user ÷ gocryptfs |"
echo "|---|---|---|---|"
for w in "${workloads[@]}"; do
  line="| $w"
  for other in root floor gocryptfs; do
    # Throughput: IOPS as they are, times inverted.
    line+=" | $(python3 -c "
u, o = ${figure[user.$w]}, ${figure[$other.$w]}
print('%.2f' % ((u / o) if '$w'.startswith('rand') else (o / u)))")"
  done
  echo "$line |"
done
echo "(throughput ratios: above 1 the user route is faster; attach: the inverse of its time ratio)"
echo "($(uname -r), $(nproc) cores, $(date -u +%Y-%m-%dT%H:%MZ))"
