#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build folder of their own and
# gives each a short run from its seed corpus. Any crash, leak or hang fails.
#   scripts/fuzz-smoke.sh [build|run]    (both when not told)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KAVRI_FUZZ_BUILD_DIR:-$root/build-fuzz}
runs=${KAVRI_FUZZ_RUNS:-20000}
step=${1:-all}

[[ -f "$root/fuzz/CMakeLists.txt" ]] || exit 0
if [[ $step != run ]]; then
  # clang and the fuzzing switch: CMakePresets.json.
  cmake -S "$root" --preset fuzz -B "$build"
  cmake --build "$build" -j "$(nproc)" --target kavri_fuzz_all
fi
[[ $step == build ]] && exit 0

# The same leak suppressions as the sanitizer pass (OpenSSL's per-thread
# generators, which it frees only from thread-exit handlers).
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0

shopt -s nullglob
for target in "$build"/fuzz/fuzz_*; do
  [[ -x "$target" ]] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  [[ -d "$seeds" ]] && cp -r "$seeds"/. "$corpus"/
  echo "fuzz: $name ($runs runs)"
  "$target" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 "$corpus" >"$corpus.log" 2>&1 || {
    tail -50 "$corpus.log"
    echo "fuzz: $name failed" >&2
    exit 1
  }
  rm -rf "$corpus" "$corpus.log"
done
