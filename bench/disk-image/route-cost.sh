#!/usr/bin/env bash
# What the desktop user's route costs against the administrator's, in one
# run on the same machine: a drive attached by root (loop over the whole
# image with 4096-byte sectors and direct I/O, 16 MiB read-ahead) beside one
# attached by a scratch user through udisks2 (loop over the container's
# range, 512-byte sectors, buffered, the default read-ahead). Runs the disk
# service in a private namespace (scripts/user-route-services.sh). Needs root.
#
#   bench/disk-image/route-cost.sh [build folder]   (default: $KAVRI_BUILD_DIR or ./build)
# Each figure is the median of KAVRI_BENCH_RUNS (default 7) runs, in ms.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${KAVRI_BUILD_DIR:-$root/build}}" && pwd)
if [[ -z ${KAVRI_USER_ROUTE:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "route-cost.sh: needs root (the disk service, loop devices, dropping caches)" >&2; exit 1; }
  exec "$root/scripts/user-route-services.sh" "$0" "$build"
fi

tools=$build/libexec/kavri
runs=${KAVRI_BENCH_RUNS:-7}
user=$KAVRI_SCRATCH_USER
work=$KAVRI_SCRATCH_DIR/route-cost
mkdir -p "$work/root" "$work/user/run"
chown -R "$user:" "$work/user"
chmod 0700 "$work/user/run"
pass=bench-passphrase

as_root() { "$@"; }
as_user() {
  setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
    env XDG_RUNTIME_DIR="$work/user/run" HOME="$work/user" "$@"
}
now() { date +%s%N; }
ms() { echo $((($2 - $1) / 1000000)); }
median() { python3 -c 'import sys,statistics as s; v=[int(x) for x in sys.argv[1:]]; print("%d (%d–%d)" % (s.median(v), min(v), max(v)))' "$@"; }

head -c 256M /dev/urandom >"$work/seq.bin"
mkdir -p "$work/small"
for i in $(seq 1 1000); do head -c $((1024 + (i * 37) % 7168)) "$work/seq.bin" >"$work/small/f$i"; done
tar cf "$work/small.tar" -C "$work" small
chmod 0644 "$work/seq.bin" "$work/small.tar"

declare -A result
# measure <route> <runner> <image folder>
measure() {
  local route=$1 run=$2 dir=$3 up=() down=() write=() read=() small=() t0 t1 t2 mnt
  printf %s "$pass" | $run "$tools/hdiutil" create -type SPARSEBUNDLE -encryption AES-256 -fs APFS -stdinpass \
    -randompass -volname "COST$route" -size 2g "$dir/drive" >/dev/null
  for _ in $(seq "$runs"); do
    sync; echo 3 >/proc/sys/vm/drop_caches
    t0=$(now)
    mnt=$(printf %s "$pass" | $run "$tools/hdiutil" attach -stdinpass "$dir/drive.sparsebundle" | awk -F'\t' 'NF>2 && $3!="" {print $3}')
    t1=$(now)
    up+=("$(ms "$t0" "$t1")")
    rm -f "$mnt/seq.bin"; sync
    t0=$(now); $run dd if="$work/seq.bin" of="$mnt/seq.bin" bs=1M conv=fsync status=none; t1=$(now)
    write+=("$(ms "$t0" "$t1")")
    sync; echo 3 >/proc/sys/vm/drop_caches
    t0=$(now); $run dd if="$mnt/seq.bin" of=/dev/null bs=1M status=none; t1=$(now)
    read+=("$(ms "$t0" "$t1")")
    rm -rf "$mnt/small"; sync
    t0=$(now); $run sh -c "tar xf '$work/small.tar' -C '$mnt' && sync"; t1=$(now)
    small+=("$(ms "$t0" "$t1")")
    t1=$(now)
    $run "$tools/hdiutil" detach "$mnt" >/dev/null
    t2=$(now)
    down+=("$(ms "$t1" "$t2")")
  done
  result[$route]="$(median "${up[@]}")|$(median "${down[@]}")|$(median "${write[@]}")|$(median "${read[@]}")|$(median "${small[@]}")"
}

measure root as_root "$work/root"
measure user as_user "$work/user"

echo
echo "| route | attach + mount | detach | write 256 MiB + fsync | cold read 256 MiB | 1000 files + sync |"
echo "|---|---|---|---|---|---|"
for route in root user; do
  IFS='|' read -r a b c d e <<<"${result[$route]}"
  echo "| $route | $a | $b | $c | $d | $e |"
done
echo "(median ms and min–max of $runs runs; $(uname -r), $(nproc) cores)"
