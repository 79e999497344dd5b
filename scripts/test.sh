#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds everything with warnings
# as errors and runs every test, then the unprivileged tests once more under
# the address and undefined-behaviour sanitizers, then a short smoke pass of
# each fuzz target.
#
# CI may give this two cores. The sanitizer and fuzz builds start as soon as
# the main build is done and run beside its tests at a lower priority, taking
# the CPU the tests leave idle (the root tests mostly wait on loop devices and
# mounts). At the end a table lists every stage: when it started, how long it
# took and its result, or "not run" and why. A failed stage does not end the
# command; the command fails when any stage failed, in the background or not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The root tests run scripts of the checkout and programs of its build tree
# as scratch users; a checkout in a home of mode 0700 would fail them all,
# late and obscurely.
if [[ $(id -u) -eq 0 ]] &&
  ! runuser -u nobody -- test -x "$root/scripts/run.sh"; then
  echo "test.sh: the checkout must be readable by other users: the tests run its files as scratch users, and user nobody cannot reach $root/scripts/run.sh (let others read and enter each folder on the way, e.g. chmod o+rx on your home, or put the checkout elsewhere)" >&2
  exit 1
fi

jobs=$(nproc)
build=${KAVRI_BUILD_DIR:-$root/build}
stages=$(mktemp -d)
touch "$stages/table"
began=$(date +%s)
background=()

# shellcheck source=scripts/stages.sh
source "$root/scripts/stages.sh"

# Only the end of a failed run's output may reach whoever reads it: name the
# failed tests and the free space (a full disk fails builds and drives alike)
# just above the table.
whatFailed() {
  local list
  echo
  for list in "$build" "${KAVRI_ASAN_BUILD_DIR:-$root/build-asan}"; do
    list=$list/Testing/Temporary/LastTestsFailed.log
    [[ -s "$list" ]] && echo "failed tests ($list):" && sed 's/^/  /' "$list"
  done
  df -h / /tmp "${TMPDIR:-/tmp}" 2>/dev/null | awk '!seen[$0]++'
}
trap stagesFinish EXIT

mainBuild() {
  # The settings are CMakePresets.json's; the preset names tests and
  # benchmarks, which a tree the run command made has off.
  cmake -S . --preset test -B "$build" && cmake --build "$build" -j "$jobs"
}
# The fuzz build waits for the sanitizer build, so that no more than two
# builds share the machine, and then fills the gaps the sanitized tests leave.
# It needs nothing the sanitizer build makes, so it runs whether that passed
# or not.
sanitizerPass() {
  stage "sanitizer build" nice -n 10 "$root/scripts/sanitized-tests.sh" build || true
  background=()
  in_background fuzz fuzzSmoke
  stage_needs "sanitizer tests" "sanitizer build" &&
    stage "sanitizer tests" nice -n 10 "$root/scripts/sanitized-tests.sh" test || true
  wait "${background[0]}" || true
  ! compgen -G "$stages/failed.*" >/dev/null
}
fuzzSmoke() {
  stage "fuzz build" nice -n 10 "$root/scripts/fuzz-smoke.sh" build || true
  stage_needs "fuzz runs" "fuzz build" && stage "fuzz runs" nice -n 10 "$root/scripts/fuzz-smoke.sh" run || true
  ! compgen -G "$stages/failed.*" >/dev/null
}

# Each stage below runs whatever the ones before it gave, unless it needs
# their output: the tests need the build, and the build the packages.
stage "packages" "$root/scripts/setup.sh" || true
stage_needs "main build" packages && stage "main build" mainBuild || true

export KAVRI_JOBS=$jobs
if stage_needs "sanitizer build" packages; then
  in_background sanitizer sanitizerPass
else
  for later in "sanitizer tests" "fuzz build" "fuzz runs"; do notRun "$later" "packages did not pass"; done
fi

stage_needs "tests" "main build" && stage "tests" ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE root || true
if [[ $(id -u) -eq 0 ]]; then
  # Tests that mount drives or start helpers do their own clean-up; running
  # them in parallel would only fight over loop devices, so they run serially.
  stage_needs "root tests" "main build" &&
    stage "root tests" ctest --test-dir "$build" --output-on-failure -L root -LE package || true
  # Last, the run command and the package it makes, installed and removed
  # again (tests/Package), on this tree.
  stage_needs "package tests" "main build" &&
    stage "package tests" ctest --test-dir "$build" --output-on-failure -L package || true
else
  echo "test.sh: not root, skipping the tests that need loop devices and FUSE" >&2
  notRun "root tests" "not root"
  notRun "package tests" "not root"
fi
