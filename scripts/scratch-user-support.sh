# shellcheck shell=bash
# Shell helpers of the tests that run the installed programs as a scratch
# user. Sourced, not run.

# Waits up to $2 seconds for every process of user $1 to end (the guard ends
# on its own once the application has gone); fails, listing them, when some
# still run then, since they would keep the user from being removed.
user_processes_end() {
  local user=$1 tenths=$(($2 * 10)) i
  for ((i = 0; i < tenths; i += 5)); do
    pgrep -u "$user" >/dev/null || return 0
    sleep 0.5
  done
  pgrep -u "$user" >/dev/null || return 0
  echo "processes of $user still run $2 s after its session ended:" >&2
  ps -o pid,args -u "$user" >&2
  return 1
}
