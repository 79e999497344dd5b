#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds everything with warnings
# as errors and runs every test, then the unprivileged tests once more under
# the address and undefined-behaviour sanitizers, then a short smoke pass of
# each fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/setup.sh"

jobs=$(nproc)
build=${KAVRI_BUILD_DIR:-$root/build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_WERROR=ON
cmake --build "$build" -j "$jobs"
# Tests that mount drives or start helpers do their own clean-up; running
# them in parallel would only fight over loop devices, so they run serially.
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE root
if [[ $(id -u) -eq 0 ]]; then
  ctest --test-dir "$build" --output-on-failure -L root
  # The README's first command, on a throw-away desktop with a tray.
  "$root/scripts/run-smoke.sh"
else
  echo "test.sh: not root, skipping the tests that need loop devices and FUSE" >&2
fi

# The same tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
KAVRI_JOBS=$jobs "$root/scripts/sanitized-tests.sh"

"$root/scripts/fuzz-smoke.sh"
