#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds everything with warnings
# as errors and runs every test, then the unprivileged tests once more under
# the address and undefined-behaviour sanitizers, then a short smoke pass of
# each fuzz target.
#
# CI may give this two cores. The sanitizer and fuzz builds start as soon as
# the main build is done and run beside its tests at a lower priority, taking
# the CPU the tests leave idle (the root tests mostly wait on loop devices and
# mounts). At the end a table shows when each stage started and how long it
# took; the command fails when any stage failed, in the background or not.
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

# stage <name> <command...>: runs one stage and notes its times and result.
# Under set -e a failing command ends the (sub)shell; its EXIT trap then
# notes the stage that was running as failed.
stage() {
  current=$1 current_from=$(date +%s)
  shift
  echo "== $current"
  "$@"
  note "$current" "$current_from" ok
  current=""
}
note() {
  printf '%s\t%s\t%s\t%s\n' "$(($2 - began))" "$(($(date +%s) - $2))" "$3" "$1" >>"$stages/table"
}
noteFailed() {
  local status=${1:-$?}
  if [[ -n "${current:-}" ]]; then
    note "$current" "$current_from" "FAILED ($status)"
    current=""
  fi
  return "$status"
}

# in_background <name> <function>: runs a function's stages beside the ones
# that follow; their output goes to a log shown at the end.
in_background() {
  (
    trap backgroundEnds EXIT
    "$2"
  ) >"$stages/$1.log" 2>&1 &
  background+=("$!")
}

# A background function's end, failed or not, waits for what it started.
backgroundEnds() {
  local status=$?
  noteFailed "$status" || true
  wait || true
  exit "$status"
}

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
clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }
finish() {
  local status=$? pid log
  noteFailed "$status" || true
  for pid in "${background[@]}"; do
    wait "$pid" || status=1
  done
  for log in "$stages"/*.log; do
    [[ -e "$log" ]] || continue
    echo "== output of the $(basename "$log" .log) stages"
    cat "$log"
  done
  [[ $status -eq 0 ]] || whatFailed
  echo
  printf '%-28s %7s %7s  %s\n' "stage" "start" "time" "result"
  sort -n "$stages/table" | while IFS=$'\t' read -r from took result name; do
    printf '%-28s %7s %7s  %s\n' "$name" "$(clock "$from")" "$(clock "$took")" "$result"
    [[ $result == ok ]] || echo failed >"$stages/failed"
  done
  printf '%-28s %7s %7s\n' "whole command" "" "$(clock $(($(date +%s) - began)))"
  [[ -e "$stages/failed" ]] && status=1
  rm -rf "$stages"
  exit "$status"
}
trap finish EXIT

mainBuild() {
  # The settings are CMakePresets.json's; the preset names tests and
  # benchmarks, which a tree the run command made has off.
  cmake -S . --preset test -B "$build"
  cmake --build "$build" -j "$jobs"
}
# The fuzz build waits for the sanitizer build, so that no more than two
# builds share the machine, and then fills the gaps the sanitized tests leave.
sanitizerPass() {
  stage "sanitizer build" nice -n 10 "$root/scripts/sanitized-tests.sh" build
  background=()
  in_background fuzz fuzzSmoke
  stage "sanitizer tests" nice -n 10 "$root/scripts/sanitized-tests.sh" test
  wait "${background[0]}"
}
fuzzSmoke() {
  stage "fuzz build" nice -n 10 "$root/scripts/fuzz-smoke.sh" build
  stage "fuzz runs" nice -n 10 "$root/scripts/fuzz-smoke.sh" run
}

stage "packages" "$root/scripts/setup.sh"
stage "main build" mainBuild

export KAVRI_JOBS=$jobs
in_background sanitizer sanitizerPass

stage "tests" ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE root
if [[ $(id -u) -eq 0 ]]; then
  # Tests that mount drives or start helpers do their own clean-up; running
  # them in parallel would only fight over loop devices, so they run serially.
  stage "root tests" ctest --test-dir "$build" --output-on-failure -L root -LE package
  # Last, the run command and the package it makes, installed and removed
  # again (tests/Package), on this tree.
  stage "package tests" ctest --test-dir "$build" --output-on-failure -L package
else
  echo "test.sh: not root, skipping the tests that need loop devices and FUSE" >&2
fi
