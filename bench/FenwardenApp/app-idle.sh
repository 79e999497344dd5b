#!/usr/bin/env bash
# Tray application benchmark: the time from the process start to its icon
# shown in a real tray, and its resident memory at idle, with two registered
# (locked) drives. Runs in a throw-away desktop (private Xvfb, session bus and
# XDG folders) with Debian's trayer as the XEmbed tray.
#
#   bench/FenwardenApp/app-idle.sh [build folder]   (default: $KAVRI_BUILD_DIR or ./build)
#
# Environment: KAVRI_BENCH_RUNS (default 5), KAVRI_BENCH_IDLE_SECONDS (default 10).
#
# Each run starts the built FenwardenApp, polls every 20 ms until a window of
# the application is embedded in trayer's panel and viewable, idles, reads
# VmRSS and VmHWM from /proc/<pid>/status, then quits it with SIGTERM and
# checks it exits 0. The medians of all runs are printed.
#
# As root the application attaches its placeholder image for the locked
# drives with the real disk-image tools, as on a user's machine, and its guard
# cleans up after it, detaching any drive image of root's it finds: run it
# while no root test runs (those hold CTest's resource lock, not a file). Each
# run holds /tmp/kavri-root-tests.lock, which keeps two of these apart.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ "${1:-}" != "--inside" ]]; then
  build=$(cd "${1:-${KAVRI_BUILD_DIR:-$root/build}}" && pwd)
  for tool in trayer xwininfo Xvfb dbus-run-session python3; do
    command -v "$tool" >/dev/null || { echo "app-idle: $tool missing; run scripts/setup.sh" >&2; exit 1; }
  done
  if [[ ! -x $build/Sources/FenwardenApp/FenwardenApp || ! -x $build/bench/FenwardenApp/FenwardenAppBenchDrives ||
        ! -x $build/libexec/kavri/KavriGuard || ! -x $build/libexec/kavri/hdiutil ]]; then
    cmake --build "$build" --target FenwardenApp KavriGuard kavri_platform_tools FenwardenAppBenchDrives
  fi
  exec "$root/tests/FenwardenApp/with-desktop.sh" --x11 bash "$0" --inside "$build"
fi

# From here on: inside the throw-away desktop.
build=$2
app=$build/Sources/FenwardenApp/FenwardenApp
runs=${KAVRI_BENCH_RUNS:-5}
idle=${KAVRI_BENCH_IDLE_SECONDS:-10}
scratch=$(dirname "$HOME")
work=$XDG_RUNTIME_DIR/bench
mkdir -p "$work"

as_root=""
if [[ $(id -u) -eq 0 ]]; then
  as_root=1
  exec {lockfd}>>/tmp/kavri-root-tests.lock
fi

drives=("$HOME/Documents/Work.kavri" "$HOME/Documents/Personal.kavri")
mkdir -p "$HOME/Documents"
"$build/bench/FenwardenApp/FenwardenAppBenchDrives" "${drives[@]}"

trayer --edge top --align right --widthtype request --height 24 >"$work/trayer.log" 2>&1 &
trayer_pid=$!
watcher_pid=""
app_pid=""
guard=""
# The guard's clean-up must be over before the lock is given up.
wait_for_guard() {
  local until=$(($(now_ms) + 120000))
  while [[ -n $guard ]] && kill -0 "$guard" 2>/dev/null; do
    (($(now_ms) < until)) || { echo "app-idle: the guard ($guard) did not end" >&2; return 1; }
    sleep 0.1
  done
}
cleanup() {
  set +e
  [[ -n $app_pid ]] && kill -TERM "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  wait_for_guard
  [[ -n $watcher_pid ]] && kill "$watcher_pid" 2>/dev/null
  kill "$trayer_pid" 2>/dev/null
  wait "$trayer_pid" 2>/dev/null
}
trap cleanup EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }

panel=""
deadline=$(($(now_ms) + 60000))
while [[ -z $panel ]]; do
  panel=$(xwininfo -root -tree | awk '/\("panel" "trayer"\)/ {print $1; exit}')
  if [[ -z $panel ]]; then
    (($(now_ms) < deadline)) || { echo "app-idle: trayer's panel did not appear" >&2; cat "$work/trayer.log" >&2; exit 1; }
    sleep 0.1
  fi
done

# True once a window of the application (its tray icon) is embedded in the
# panel and viewable.
icon_shown() {
  local id
  id=$(xwininfo -tree -id "$panel" | awk '/\("FenwardenApp" / {print $1; exit}')
  [[ -n $id ]] && xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"
}

# Records every open of a drive's header.json, so that the run can show the
# application read both registered drives.
watch_headers() {
  python3 - "$@" <<'PY' &
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
IN_OPEN = 0x20
folders = {}
for folder in sys.argv[2:]:
    wd = libc.inotify_add_watch(fd, folder.encode(), IN_OPEN)
    if wd < 0:
        sys.exit("inotify_add_watch failed for " + folder)
    folders[wd] = folder
out = open(sys.argv[1], "w", buffering=1)
out.write("ready\n")
while True:
    events = os.read(fd, 65536)
    at = 0
    while at < len(events):
        wd, mask, cookie, length = struct.unpack_from("iIII", events, at)
        name = events[at + 16:at + 16 + length].rstrip(b"\0")
        if name == b"header.json":
            out.write(folders[wd] + "\n")
        at += 16 + length
PY
  watcher_pid=$!
}

startup_ms=() rss_kb=() hwm_kb=()
for run in $(seq 1 "$runs"); do
  log=$work/app-$run.log
  seen=$work/headers-$run.txt
  [[ -n $as_root ]] && flock "$lockfd"

  watch_headers "$seen" "${drives[@]}"
  until grep -qx ready "$seen" 2>/dev/null; do sleep 0.02; done

  t0=$(now_ms)
  "$app" >"$log" 2>&1 &
  app_pid=$!
  deadline=$((t0 + 120000))
  until icon_shown; do
    if ! kill -0 "$app_pid" 2>/dev/null; then
      echo "app-idle: the application ended before its icon was shown" >&2; cat "$log" >&2; exit 1
    fi
    (($(now_ms) < deadline)) || { echo "app-idle: no icon after 120 s" >&2; cat "$log" >&2; exit 1; }
    sleep 0.02
  done
  startup_ms+=($(($(now_ms) - t0)))

  sleep "$idle"
  rss_kb+=("$(awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status")")
  hwm_kb+=("$(awk '/^VmHWM:/ {print $2}' "/proc/$app_pid/status")")

  for drive in "${drives[@]}"; do
    grep -qxF "$drive" "$seen" || { echo "app-idle: the application did not read $drive" >&2; cat "$log" >&2; exit 1; }
  done
  placeholder=""
  if [[ -n $as_root ]]; then
    # The locked drives' stand-in image, from the application's own folder.
    "$build/libexec/kavri/hdiutil" info | grep -qF "$XDG_CACHE_HOME/Kavri/" && placeholder=attached
  fi

  guard=$(pgrep -P "$app_pid" -x KavriGuard || true)
  kill -TERM "$app_pid"
  status=0
  wait "$app_pid" || status=$?
  app_pid=""
  ((status == 0)) || { echo "app-idle: the application exited with $status after SIGTERM" >&2; cat "$log" >&2; exit 1; }
  # The guard cleans up once the application is gone; the next run (and the
  # lock's next holder) must not meet it.
  wait_for_guard
  if grep -qF " $scratch/" /proc/self/mountinfo; then
    echo "app-idle: a volume is still mounted under $scratch" >&2; exit 1
  fi
  kill "$watcher_pid"; wait "$watcher_pid" 2>/dev/null || true
  watcher_pid=""
  [[ -n $as_root ]] && flock -u "$lockfd"

  echo "run $run: icon after ${startup_ms[-1]} ms, VmRSS ${rss_kb[-1]} kB, VmHWM ${hwm_kb[-1]} kB," \
    "both drives read${placeholder:+, placeholder attached}${guard:+, guard ended}"
  guard=""
  # The icon leaves the tray with the process; the next run starts from an empty tray.
  until ! xwininfo -tree -id "$panel" | grep -q '("FenwardenApp" '; do sleep 0.02; done
done

median() { python3 -c 'import sys, statistics; print(int(statistics.median(int(v) for v in sys.argv[1:])))' "$@"; }
echo
echo "== FenwardenApp, two registered drives, $runs runs ($(uname -r), $(nproc) cores, $(uptime | sed 's/.*load average/load average/'))"
echo "start to tray icon shown:  median $(median "${startup_ms[@]}") ms  (runs: ${startup_ms[*]})"
echo "VmRSS after ${idle} s idle:    median $(median "${rss_kb[@]}") kB  (runs: ${rss_kb[*]})"
echo "VmHWM after ${idle} s idle:    median $(median "${hwm_kb[@]}") kB  (runs: ${hwm_kb[*]})"
