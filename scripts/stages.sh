# shellcheck shell=bash
# The test command's stages: each runs, is timed and ends up as one row of
# the table printed at the end, with its result, or "not run" and why.
# Sourced, not run. The sourcing script sets $stages (a scratch folder with an
# empty file "table"), $began (the start, in seconds) and background=(), and
# may define whatFailed, which is called above the table of a failed run.

# stage <name> <command...>: runs one stage and notes its times and result.
# A stage that fails is noted and the command goes on: the stages after it
# still run, unless they need what it was to make (stage_needs), so that one
# failure never hides the results of the others. The command that a stage
# runs is a condition here, where bash does not stop a function at its first
# failed command: a stage's functions chain their steps with && for that.
stage() {
  local name=$1 from
  shift
  from=$(date +%s)
  current=$name current_from=$from
  echo "== $name"
  local status=0
  "$@" || status=$?
  current=""
  if ((status == 0)); then
    note "$name" "$from" ok
  else
    note "$name" "$from" "FAILED ($status)"
    touch "$stages/failed.$(tr -c 'a-z0-9\n' - <<<"$name")"
  fi
  return "$status"
}
# stage_needs <name> <stage...>: true when each stage named ran and passed;
# else notes <name> as not run, naming the first one that did not pass.
stage_needs() {
  local name=$1 need
  shift
  for need in "$@"; do
    if [[ -e "$stages/failed.$(tr -c 'a-z0-9\n' - <<<"$need")" ]] ||
      ! grep -q "	ok	$need\$" "$stages/table"; then
      echo "== $name: not run ($need did not pass)"
      notRun "$name" "$need did not pass"
      touch "$stages/failed.$(tr -c 'a-z0-9\n' - <<<"$name")"
      return 1
    fi
  done
}
note() {
  printf '%s\t%s\t%s\t%s\n' "$(($2 - began))" "$(($(date +%s) - $2))" "$3" "$1" >>"$stages/table"
}
# A stage that never ran: listed where it would have started, with why.
notRun() {
  printf '%s\t%s\t%s\t%s\n' "$(($(date +%s) - began))" - "not run ($2)" "$1" >>"$stages/table"
}
# Something outside every stage failed (the script itself): noted as such.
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

clock() { if [[ $1 == - ]]; then printf -- -; else printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); fi; }
# Ends the command: waits for the background stages, shows their output and
# the table, and exits non-zero when any stage failed or the script itself did.
stagesFinish() {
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
  compgen -G "$stages/failed.*" >/dev/null && status=1
  if [[ $status -ne 0 ]] && declare -F whatFailed >/dev/null; then whatFailed; fi
  echo
  printf '%-28s %7s %7s  %s\n' "stage" "start" "time" "result"
  sort -s -n -k1,1 "$stages/table" | while IFS=$'\t' read -r from took result name; do
    printf '%-28s %7s %7s  %s\n' "$name" "$(clock "$from")" "$(clock "$took")" "$result"
  done
  printf '%-28s %7s %7s\n' "whole command" "" "$(clock $(($(date +%s) - began)))"
  rm -rf "$stages"
  exit "$status"
}
