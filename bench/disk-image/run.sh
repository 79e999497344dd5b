#!/usr/bin/env bash
# Disk-image benchmark: a KAVRI volume against gocryptfs on the same machine,
# with the same data, in one run. Needs root and `scripts/setup.sh --bench`.
#
#   bench/disk-image/run.sh [build folder]     (default: $KAVRI_BUILD_DIR or ./build)
#
# Measures, with hyperfine (mean of several runs):
#   - sequential write of 1 GiB, fsync'd;
#   - cold sequential read of it (page cache dropped before each run);
#   - unpacking 2000 small files, then sync;
# and, for a 250 GiB nominal image, attach (mounted) and detach times, the
# time a forced detach takes once the helper was killed under a mounted
# volume, and the helper's peak resident memory (VmHWM). The KAVRI figures are repeated with
# the loop device in buffered mode, to show why it runs with direct I/O.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${KAVRI_BUILD_DIR:-$root/build}}
tools=$build/libexec/kavri
runs=${KAVRI_BENCH_RUNS:-5}
[[ $(id -u) -eq 0 ]] || { echo "run.sh: needs root (loop devices, FUSE, dropping caches)" >&2; exit 1; }
for tool in gocryptfs hyperfine; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool missing; run scripts/setup.sh --bench" >&2; exit 1; }
done
if [[ ! -x $tools/hdiutil || ! -x $tools/kavri-diskimage-helper ]]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target kavri_platform_tools
fi

work=$(mktemp -d "${KAVRI_BENCH_DIR:-/var/tmp}/kavri-disk-bench.XXXXXX")
shm=$(mktemp -d /dev/shm/kavri-disk-bench.XXXXXX)
pass=bench-passphrase
cleanup() {
  set +e
  for mnt in "$work/kavri" "$work/huge"; do mountpoint -q "$mnt" && "$tools/hdiutil" detach "$mnt" -force >/dev/null; done
  mountpoint -q "$work/gocryptfs" && fusermount3 -u "$work/gocryptfs"
  rm -rf "$work" "$shm"
}
trap cleanup EXIT

echo "== preparing data in $shm"
head -c 1G /dev/urandom >"$shm/seq.bin"
mkdir -p "$shm/small"
for i in $(seq 1 2000); do head -c $((1024 + (i * 37) % 7168)) "$shm/seq.bin" >"$shm/small/f$i"; done
tar cf "$shm/small.tar" -C "$shm" small

echo "== KAVRI volume (20 GiB nominal) and gocryptfs, both on $(df --output=source "$work" | tail -1)"
printf %s "$pass" | "$tools/hdiutil" create -type SPARSEBUNDLE -encryption AES-256 -fs APFS -stdinpass \
  -volname BENCH -size 20g "$work/kavri.sparsebundle" >/dev/null
printf %s "$pass" | "$tools/hdiutil" attach -stdinpass -mountpoint "$work/kavri" "$work/kavri.sparsebundle" >/dev/null
loop=$(findmnt -n -o SOURCE "$work/kavri"); loop=${loop%p1}
mkdir -p "$work/gocryptfs.cipher" "$work/gocryptfs"
printf %s "$pass" >"$work/gocryptfs.pass"
gocryptfs -q -init -passfile "$work/gocryptfs.pass" "$work/gocryptfs.cipher" 2>/dev/null
gocryptfs -q -passfile "$work/gocryptfs.pass" "$work/gocryptfs.cipher" "$work/gocryptfs" 2>/dev/null

# bench <label> <target folder>: the three workloads; results as JSON.
bench() {
  local label=$1 dir=$2
  hyperfine --runs "$runs" --export-json "$work/$label-write.json" --style none --warmup 1 \
    --prepare "rm -f $dir/seq.bin; sync" "dd if=$shm/seq.bin of=$dir/seq.bin bs=1M conv=fsync status=none" >/dev/null
  hyperfine --runs "$runs" --export-json "$work/$label-read.json" --style none \
    --prepare "sync; echo 3 >/proc/sys/vm/drop_caches" "dd if=$dir/seq.bin of=/dev/null bs=1M status=none" >/dev/null
  hyperfine --runs "$runs" --export-json "$work/$label-small.json" --style none \
    --prepare "rm -rf $dir/small; sync" "tar xf $shm/small.tar -C $dir && sync" >/dev/null
}
mean() { python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.3f %.3f" % (r["mean"], r["stddev"] or 0))' "$1"; }
rate() { python3 -c 'import sys; print("%.0f" % (1024 / float(sys.argv[1])))' "$1"; }

echo "== workloads ($runs runs each)"
bench kavri "$work/kavri"
bench gocryptfs "$work/gocryptfs"
losetup --direct-io=off "$loop"
bench kavri-buffered-loop "$work/kavri"
losetup --direct-io=on "$loop"
helper=$(pgrep -f "kavri-diskimage-helper.*kavri.sparsebundle" | head -1)
hwm=$(awk '/VmHWM/ {print $2, $3}' "/proc/$helper/status")

echo "== 250 GiB nominal image: attach (mounted) and detach"
printf %s "$pass" | "$tools/hdiutil" create -type SPARSEBUNDLE -encryption AES-256 -fs APFS -stdinpass \
  -volname HUGE -size 256000m "$work/huge.sparsebundle" >/dev/null
attach_times=() detach_times=()
for i in $(seq 1 "$runs"); do
  sync; echo 3 >/proc/sys/vm/drop_caches
  t0=$(date +%s%N)
  printf %s "$pass" | "$tools/hdiutil" attach -stdinpass -plist -noautoopen -mountpoint "$work/huge" "$work/huge.sparsebundle" >/dev/null
  t1=$(date +%s%N)
  "$tools/hdiutil" detach "$work/huge" >/dev/null
  t2=$(date +%s%N)
  attach_times+=($(((t1 - t0) / 1000000))) detach_times+=($(((t2 - t1) / 1000000)))
done
echo "== forced detach after the helper was killed (SIGKILL) with the volume mounted"
killed_times=()
for i in $(seq 1 "$runs"); do
  printf %s "$pass" | "$tools/hdiutil" attach -stdinpass -plist -noautoopen -mountpoint "$work/huge" "$work/huge.sparsebundle" >/dev/null
  head -c 64M "$shm/seq.bin" >"$work/huge/unsynced.bin"
  kill -KILL "$(pgrep -f "kavri-diskimage-helper.*huge.sparsebundle")"
  t0=$(date +%s%N)
  timeout 120 "$tools/hdiutil" detach "$(findmnt -n -o SOURCE "$work/huge")" -force >/dev/null
  t1=$(date +%s%N)
  killed_times+=($(((t1 - t0) / 1000000)))
done

stats() { python3 -c 'import sys,statistics as s; v=[int(x) for x in sys.argv[1:]]; print("mean %.0f ms, min %d ms, max %d ms" % (s.mean(v), min(v), max(v)))' "$@"; }

echo
echo "== results ($(uname -r), $(nproc) cores)"
printf '%-22s %22s %22s %22s\n' "" "seq write 1 GiB+fsync" "cold seq read 1 GiB" "2000 files + sync"
for label in kavri gocryptfs kavri-buffered-loop; do
  read -r w ws < <(mean "$work/$label-write.json")
  read -r r rs < <(mean "$work/$label-read.json")
  read -r f fs < <(mean "$work/$label-small.json")
  printf '%-22s %22s %22s %22s\n' "$label" "${w}s ($(rate "$w") MiB/s)" "${r}s ($(rate "$r") MiB/s)" "${f}s ±${fs}"
done
echo "attach 250 GiB image:  $(stats "${attach_times[@]}")"
echo "detach 250 GiB image:  $(stats "${detach_times[@]}")"
echo "forced detach, killed helper: $(stats "${killed_times[@]}")"
echo "helper peak RSS:       $hwm (after the workloads above)"
echo "loop direct I/O:       $(cat "/sys/block/${loop#/dev/}/loop/dio") (1 = on)"
