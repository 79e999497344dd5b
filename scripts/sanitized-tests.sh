#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build folder of its own and runs the tests that need no root under them.
# Any report (a bad access, a leak, undefined behaviour) fails its test.
#   scripts/sanitized-tests.sh [build|test]    (both when not told)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KAVRI_ASAN_BUILD_DIR:-$root/build-asan}
jobs=${KAVRI_JOBS:-$(nproc)}
step=${1:-all}

if [[ $step != test ]]; then
  # No benchmarks, no root tests, no warnings as errors: CMakePresets.json
  # says why.
  cmake -S "$root" --preset sanitize -B "$build"
  cmake --build "$build" -j "$jobs"
fi
[[ $step == build ]] && exit 0

# The options reach every process the tests start, the built tools included;
# programs of the system ignore them.
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE root
