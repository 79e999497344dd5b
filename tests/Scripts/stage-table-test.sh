#!/usr/bin/env bash
# The test command's stage table, on the real scripts/test.sh with its tools
# stubbed: a failed stage never hides the ones after it that do not need its
# output, every stage has a row ("not run" and why where it did not run), and
# the command fails when any stage failed.
#   stage-table-test.sh <checkout>
set -euo pipefail
checkout=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The scratch users the test command checks for must reach the copy.
chmod 755 "$work"
mkdir -p "$work/scripts" "$work/bin"
cp "$checkout/scripts/test.sh" "$checkout/scripts/stages.sh" "$work/scripts/"

# Each stub notes its call; a call that holds one of the |-separated texts
# of $FAIL fails.
stub() {
  cat >"$1" <<STUB
#!/usr/bin/env bash
echo "$2 \$*" >>"$work/calls"
IFS='|' read -ra failing <<<"\${FAIL:-}"
for text in "\${failing[@]}"; do [[ -n "\$text" && "$2 \$*" == *"\$text"* ]] && exit 3; done
exit 0
STUB
  chmod 755 "$1"
}
stub "$work/scripts/setup.sh" setup
stub "$work/scripts/run.sh" run
stub "$work/scripts/sanitized-tests.sh" sanitized
stub "$work/scripts/fuzz-smoke.sh" fuzz
stub "$work/bin/cmake" cmake
stub "$work/bin/ctest" ctest

failures=0
expect() { # <what> <command...>
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
row() { grep -E "^$1 +[-0-9:]+ +[-0-9:]+ +$2\$" "$work/out" >/dev/null; }

# run [<failing>]: the test command with the calls holding that text
# failing; its status.
run() {
  rm -f "$work/calls"
  local status=0
  FAIL="${1:-}" PATH="$work/bin:$PATH" KAVRI_BUILD_DIR="$work/build" bash "$work/scripts/test.sh" >"$work/out" 2>&1 ||
    status=$?
  return "$status"
}

root=0
[[ $(id -u) -eq 0 ]] && root=1

# Everything passes: every stage has its row, and the command passes.
expect "a run that passes exits 0" run
for name in packages "main build" tests "sanitizer build" "sanitizer tests" "fuzz build" "fuzz runs"; do
  expect "row '$name' ok when all pass" row "$name" ok
done

# A failing unit test hides neither the root tests nor the package tests.
status=0
run "ctest --test-dir $work/build --output-on-failure -j" || status=$?
expect "a failed stage fails the command" test "$status" -ne 0
expect "the failed stage is named" row tests 'FAILED \(3\)'
if ((root)); then
  expect "root tests run after failed unit tests" row "root tests" ok
  expect "package tests run after failed unit tests" row "package tests" ok
else
  expect "root tests say why they did not run" row "root tests" 'not run \(not root\)'
fi
expect "the sanitizer pass runs beside them" row "sanitizer tests" ok

# A failed build: what needs it says so; what does not still runs.
run "cmake --build" || true
expect "the build is named as failed" row "main build" 'FAILED \(3\)'
expect "the unit tests say why they did not run" row tests 'not run \(main build did not pass\)'
if ((root)); then
  expect "the root tests say why they did not run" row "root tests" 'not run \(main build did not pass\)'
  expect "the package tests say why they did not run" row "package tests" 'not run \(main build did not pass\)'
fi
expect "the sanitizer build does not need the main build" row "sanitizer build" ok
expect "no unit test ran without a build" bash -c "! grep -q '^ctest' '$work/calls'"

# A failed sanitizer build: its tests do not run, the fuzz stages still do.
run "sanitized build" || true
expect "sanitizer tests say why they did not run" row "sanitizer tests" 'not run \(sanitizer build did not pass\)'
expect "fuzz runs after a failed sanitizer build" row "fuzz runs" ok

if ((failures)); then
  echo "--- last output:" >&2
  cat "$work/out" >&2
fi
exit $((failures ? 1 : 0))
