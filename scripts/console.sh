#!/usr/bin/env bash
# What the README's commands print, sourced by run_tests.sh and run_main.sh.
# By default each stage (package installation, configuration, build, tests)
# prints one line, with a progress figure redrawn in place on a terminal,
# and sends everything the tools say to one log file; a failed stage prints
# the log's last 40 lines. With --verbose, or CI=true, the tools' output is
# printed as it comes (and kept in the log too).
#
# The caller sets: console_name (the script's name, prefixing its lines),
# console_log (the log file) and console_verbose (1 or 0), then calls
# console_start.

console_tty=0
[ -t 1 ] && console_tty=1

# Opens the log (truncating it) and names it once.
console_start() {
  mkdir -p "$(dirname "$console_log")"
  console_log="$(cd "$(dirname "$console_log")" && pwd)/$(basename "$console_log")"
  : >"$console_log"
  echo "$console_name: log $console_log"
}

# Prints "<stage>: <figure>" over the current line on a terminal.
console_progress() {
  [ "$console_tty" = 1 ] && printf '\r\033[K%s: %s' "$1" "$2"
  return 0
}

# Ends a stage's line: "<stage>: <result>".
console_stage_end() {
  if [ "$console_tty" = 1 ]; then
    printf '\r\033[K%s: %s\n' "$1" "$2"
  else
    echo "$1: $2"
  fi
}

# The log's last 40 lines, after a failed stage.
console_show_log_tail() {
  echo "$console_name: last 40 lines of $console_log:"
  tail -n 40 "$console_log" | sed 's/^/  /'
}

# Reads a tool's output on standard input, appends it to the log and, for a
# terminal, redraws "<stage>: <figure>" where the figure is what `pattern`
# (a sed -E expression with one group) extracts from the latest line that
# matches it.
console_filter() {
  local stage="$1" pattern="$2" line figure
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$console_log"
    if [ "$console_tty" = 1 ]; then
      figure="$(printf '%s\n' "$line" | sed -nE "s/$pattern/\\1/p")"
      [ -n "$figure" ] && console_progress "$stage" "$figure"
    fi
  done
}

# console_run <stage> <progress pattern or ""> <command...>
# Runs a stage's command. Quiet: one line for the stage, the output to the
# log. Verbose: the output to the console and to the log. Returns the
# command's status; on failure the quiet form shows the log's last lines.
console_run() {
  local stage="$1" pattern="$2" status start secs
  shift 2
  start=$SECONDS
  if [ "$console_verbose" = 1 ]; then
    echo "$console_name: $stage"
    status=0
    # pipefail (set by the caller) gives the command's failure.
    "$@" 2>&1 | tee -a "$console_log" || status=$?
    return "$status"
  fi
  console_progress "$stage" "..."
  status=0
  if [ -n "$pattern" ]; then
    "$@" 2>&1 | console_filter "$stage" "$pattern" || status=$?
  else
    "$@" >>"$console_log" 2>&1 || status=$?
  fi
  secs=$((SECONDS - start))
  if [ "$status" -ne 0 ]; then
    console_stage_end "$stage" "FAILED (exit $status)"
    console_show_log_tail
    return "$status"
  fi
  console_stage_end "$stage" "done in $((secs / 60))m$((secs % 60))s"
  return 0
}

# How many compilers and tests run at once: JOBS when set (a whole number of
# at least 1), every processor otherwise. A bad JOBS ends the script with
# status 2 before anything runs.
parallel_jobs() {
  if [ -z "${JOBS:-}" ]; then
    nproc
  elif [[ "$JOBS" =~ ^[1-9][0-9]{0,3}$ ]]; then
    echo "$JOBS"
  else
    echo "${console_name:-build}: JOBS must be a whole number from 1 to 9999, not '$JOBS'" >&2
    exit 2
  fi
}

# The build directory for SANITIZE and BUILD_DIR, as build.sh chooses it.
build_dir_from_env() {
  case "${SANITIZE:-}" in
    address) echo "${BUILD_DIR:-build-asan}" ;;
    thread) echo "${BUILD_DIR:-build-tsan}" ;;
    *) echo "${BUILD_DIR:-build}" ;;
  esac
}

# Run rather than sourced, it has nothing to do of its own: it says what it
# is.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  echo "Usage: source scripts/console.sh (as run_tests.sh and run_main.sh do)"
  echo "  The console output of the README's commands: a line per stage, the"
  echo "  tools' output in a log file. Nothing to run by itself."
  case "${1:-}" in
    -h|--help) exit 0 ;;
    *) exit 2 ;;
  esac
fi
