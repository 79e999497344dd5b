#!/usr/bin/env bash
# The unlock, lock, placeholder and decoy figures of one run, each as a ratio
# to the same run's floor: a plain btrfs image of the same size on a loop
# device (losetup + mount, and umount + losetup -d). Needs root and the built
# benchmarks and disk tools; on a shared machine, pin it (taskset -c 2-7).
# With --user-route the benchmarks run as a scratch desktop user beside the
# disk service (scripts/user-route-services.sh), and the floor is the
# service's own command line (udisksctl loop-setup + mount, and their undo).
# The decoy's open is read against an unlock of its own PIN drive timed in
# the same process, pair by pair (the two benchmarks run minutes apart, and
# the disk service's attach swings with the machine's load in between); so is
# the unlock of a PIN drive with a decoy against one without, whose ratio
# must not tell that a decoy exists.
#
#   bench/RegistryKit/unlock-report.sh [--user-route] [build folder]   (default: $KAVRI_BUILD_DIR or ./build)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
userRoute=0
if [[ ${1:-} == --user-route ]]; then
  userRoute=1
  shift
fi
build=$(cd "${1:-${KAVRI_BUILD_DIR:-$root/build}}" && pwd)
[[ $(id -u) -eq 0 ]] || { echo "unlock-report.sh: needs root (loop devices, FUSE, mounts)" >&2; exit 1; }
if ((userRoute)) && [[ -z ${KAVRI_USER_ROUTE:-} ]]; then
  exec "$root/scripts/user-route-services.sh" "$0" --user-route "$build"
fi
# Inside the disk service's namespace the benchmarks run as the scratch user,
# in that user's local active session, which the polkit rule asks for.
runBench() {
  if ((userRoute)); then
    local home=$KAVRI_SCRATCH_DIR/bench-home
    mkdir -p "$home/run" "$home/tmp"
    chmod 0700 "$home/run"
    chown -R "$KAVRI_SCRATCH_USER:" "$home"
    chmod 0777 "$out"
    bash -c 'echo "$BASHPID" >"$0" && exec "$@"' "$KAVRI_SESSIONS/session-k$(id -u "$KAVRI_SCRATCH_USER").scope/cgroup.procs" \
      setpriv --reuid="$KAVRI_SCRATCH_USER" --regid="$(id -g "$KAVRI_SCRATCH_USER")" --init-groups \
      env HOME="$home" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp" KAVRI_USER_ROUTE=1 "$@"
  else
    "$@"
  fi
}
# The benchmarks' own reports stay in $KAVRI_BENCH_OUT when it is set.
if [[ -n ${KAVRI_BENCH_OUT:-} ]]; then
  out=$KAVRI_BENCH_OUT
  mkdir -p "$out"
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi

for bench in Unlock Decoy DecoyPair; do
  runBench "$build/bench/RegistryKit/RegistryKit${bench}Bench" --benchmark_out="$out/$bench.json" \
    --benchmark_out_format=json >&2
done

python3 - "$userRoute" "$out/Unlock.json" "$out/Decoy.json" "$out/DecoyPair.json" <<'PY'
import json, statistics, sys
user_route = sys.argv.pop(1) == "1"

figures = {}
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "aggregate" or "error_occurred" in b:
            continue
        name = "/".join(part for part in b["run_name"].split("/")
                        if not part.startswith(("iterations:", "repeats:", "manual_time")))
        figures.setdefault(name, {})[b["aggregate_name"]] = b["real_time"]

def row(label, name, against, against_label, goal=None):
    f = figures.get(name)
    if not f:
        print(f"| {label} | missing | | | | |")
        return
    base = figures.get(against, {}).get("median")
    ratio = f"{f['median'] / base:.2f}× {against_label}" if base else ""
    print(f"| {label} | {f['median']:.1f} | {f['min']:.1f} | {f['max']:.1f} | {ratio} | {goal or ''} |")

floor_up, floor_down = "FloorLosetupAndMount", "FloorUmountAndLosetupDetach"
unlock = "KeyInsertionToMountedDrive"
print("| figure | median ms | min ms | max ms | ratio | goal |")
print("|---|---|---|---|---|---|")
if user_route:
    row("floor: udisksctl loop-setup + mount", floor_up, floor_up, "floor up")
    row("floor: udisksctl unmount + loop-delete", floor_down, floor_down, "floor down")
else:
    row("floor: losetup + mount", floor_up, floor_up, "floor up")
    row("floor: umount + losetup -d", floor_down, floor_down, "floor down")
row("key insertion → drive mounted", unlock, floor_up, "floor up", "≤ 2×")
row("lock trigger → image detached", "LockTriggerToDetachedImage", floor_down, "floor down", "≤ 2×")
row("image detached → placeholder back", "PlaceholderReturnAfterLock", floor_up, "floor up")
row("decoy open (1 GiB), password check called directly", "OpenDecoyHolding1GiB", floor_up, "floor up")
row("decoy lock (1 GiB)", "LockDecoyHolding1GiB", floor_down, "floor down")
print("| *steps of an unlock* | | | | | |")
row("key's answer (libfido2, software key)", "StepKeyAnswer", floor_up, "floor up")
row("tool attach + mount, random passphrase", "StepToolAttach/1", floor_up, "floor up")
row("tool attach + mount, typed passphrase (2^15)", "StepToolAttach/0", floor_up, "floor up")
row("tool detach", "StepToolDetach", floor_down, "floor down")
row("token key derivation, random passphrase", "StepTokenOpen/1", floor_up, "floor up")
row("token key derivation, typed passphrase (2^15)", "StepTokenOpen/0", floor_up, "floor up")

# The decoy's open against an unlock of the same PIN drive, in one process,
# alternating: each pair is an insertion with the PIN typed (unlock, lock)
# then one with the decoy password typed (open, lock).
def pairsOf(path, benchmark, first, second):
    return [(b[first], b[second]) for b in json.load(open(path))["benchmarks"]
            if b["run_name"].startswith(benchmark) and b.get("run_type") == "iteration"
            and "error_occurred" not in b and first in b]

median = statistics.median
floor = figures.get(floor_up, {}).get("median")

# A PIN drive with a decoy against one without, same key and PIN, in turns.
withWithout = pairsOf(sys.argv[3], "UnlockPINDriveWithAndWithoutDecoyPaired", "with_decoy_ms", "without_decoy_ms")
print()
if withWithout:
    withs, withouts = [w for w, _ in withWithout], [o for _, o in withWithout]
    print("| same process, PIN drives on one key, alternating | median ms | min ms | max ms | ratio | goal |")
    print("|---|---|---|---|---|---|")
    for label, values in (("PIN typed → drive with a decoy mounted", withs),
                          ("PIN typed → drive without a decoy mounted", withouts)):
        ratio = f"{median(values) / floor:.2f}× floor up" if floor else ""
        print(f"| {label} | {median(values):.1f} | {min(values):.1f} | {max(values):.1f} | {ratio} | ≤ 2× |")
    ratio = median(withs) / median(withouts)
    print()
    print("per-pair ratios (with ÷ without): " + " ".join(f"{w / o:.2f}" for w, o in withWithout))
    print(f"WITH DECOY ÷ WITHOUT: {ratio:.3f}× (ratio of medians, {len(withWithout)} pairs) — goal within 1.1×: "
          + ("met" if 1 / 1.1 <= ratio <= 1.1 else "NOT met"))
else:
    print("PIN drive with a decoy ÷ without (same process, same key): missing")

pairs = pairsOf(sys.argv[2], "UnlockThenDecoyOpenPaired", "unlock_ms", "decoy_ms")
print()
if not pairs:
    print("decoy open ÷ unlock (same process, same PIN drive): missing")
    sys.exit(0)
unlocks, decoys = [u for u, _ in pairs], [d for _, d in pairs]
print("| same process, same PIN drive, alternating | median ms | min ms | max ms |")
print("|---|---|---|---|")
print(f"| key insertion, PIN typed → drive mounted | {median(unlocks):.1f} | {min(unlocks):.1f} | {max(unlocks):.1f} |")
print(f"| key insertion, decoy password typed → decoy open (1 GiB) | {median(decoys):.1f} | {min(decoys):.1f} | {max(decoys):.1f} |")
ratios = [d / u for u, d in pairs]
print()
print("per-pair ratios (decoy open ÷ unlock): " + " ".join(f"{r:.2f}" for r in ratios)
      + f" (median {median(ratios):.2f}, least {min(ratios):.2f}, most {max(ratios):.2f})")
ratio = median(decoys) / median(unlocks)
print(f"DECOY OPEN ÷ UNLOCK: {ratio:.2f}× (ratio of medians, {len(pairs)} pairs) — goal ≤ 1.5×: "
      + ("met" if ratio <= 1.5 else "NOT met"))
PY
