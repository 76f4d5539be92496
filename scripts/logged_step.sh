# Sourced by the set-up, test and fuzzing scripts: a long step (packages, the
# Python environment, a configure or a build) writes its output to a log file
# and shows one line on the standard error stream; a step that fails prints
# its whole log there and returns its status, which ends the calling script.
# VORNALIS_VERBOSE=1 streams every step's output instead, as it comes.

# logged_step <log file> <what the step does> <command> [<argument>...]
# The command must be a program, not a shell function: a function run as the
# left side of `||` would not stop at its own first failure.
logged_step() {
  local log=$1 title=$2 status=0
  shift 2
  if [ "${VORNALIS_VERBOSE:-0}" = 1 ]; then
    echo "$title" >&2
    "$@" >&2 || status=$?
    return "$status"
  fi
  mkdir -p "$(dirname "$log")"
  echo "$title (log: $log)" >&2
  "$@" >"$log" 2>&1 </dev/null || status=$?
  if ((status)); then
    cat "$log" >&2
    echo "FAILED (exit status $status): $title; the log above is in $log" >&2
  fi
  return "$status"
}
