#!/usr/bin/env bash
# Installs the dependencies, builds everything, checks that every source
# file compiles with clang too, and runs every test.
#
# Usage: scripts/run_tests.sh [--skip-build] [--verbose] [--help]
# Prints one line per stage (installing packages, building, compiling with
# clang, running the tests) and a summary: how many tests passed, failed
# and were skipped, and each skip's reason once. What the tools print goes
# to the log file <build dir>/run_tests.log, named first; a failed stage
# shows its last 40 lines. --verbose (or CI=true) prints all of it as it
# comes instead. --skip-build runs the tests already built (no clang
# check). Environment: SANITIZE=address|thread builds with that sanitizer
# into build-asan or build-tsan; BUILD_DIR names another build directory;
# JOBS=n caps the compilers and tests run at once (default: every
# processor), for a shared or small machine.
# Exit status: 0 when every test passed, 1 otherwise, 2 for a bad argument.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/console.sh

usage() {
  sed -n '5,16p' "$0" | sed 's/^# \{0,1\}//'
}

console_name=run_tests
console_verbose=0
[ "${CI:-}" = true ] && console_verbose=1
skip_build=0
for arg in "$@"; do
  case "$arg" in
    --skip-build) skip_build=1 ;;
    --verbose) console_verbose=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run_tests: unknown argument '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done

build_dir="$(build_dir_from_env)"
jobs="$(parallel_jobs)"
console_log="$build_dir/run_tests.log"
console_start
if [ "$skip_build" != 1 ]; then
  console_run "installing packages" "" ./scripts/install_deps.sh || exit 1
  console_run "building" '^\[ *([0-9]+%)\].*' ./scripts/build.sh || exit 1
  # A unit g++ builds and clang refuses breaks the fuzzing build unseen.
  console_run "compiling with clang" "" ./scripts/clang_check.sh || exit 1
fi

total="$(ctest --test-dir "$build_dir" -N | sed -n 's/^Total Tests: //p')"
ctest_out="$build_dir/Testing/run_tests.ctest.txt"
mkdir -p "$(dirname "$ctest_out")"
status=0
tests_start=$SECONDS
if [ "$console_verbose" = 1 ]; then
  echo "run_tests: running $total tests"
  ctest --test-dir "$build_dir" -j"$jobs" --output-on-failure 2>&1 |
    tee "$ctest_out" | tee -a "$console_log" || status=$?
else
  console_progress "running $total tests" "..."
  ctest --test-dir "$build_dir" -j"$jobs" --output-on-failure 2>&1 |
    tee "$ctest_out" |
    console_filter "running $total tests" '^ *([0-9]+/[0-9]+) Test +#.*' ||
    status=$?
fi

# The counts from ctest's closing lines: "N tests failed out of M" and the
# list of tests that did not run, each marked "(Skipped)".
failed="$(sed -nE 's/.* ([0-9]+) tests? failed out of ([0-9]+)$/\1/p' "$ctest_out" | tail -n 1)"
ran="$(sed -nE 's/.* tests? failed out of ([0-9]+)$/\1/p' "$ctest_out" | tail -n 1)"
skipped="$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$ctest_out" || true)"
failed="${failed:-0}"
ran="${ran:-0}"
passed=$((ran - failed - skipped))
summary="$ran tests: $passed passed, $failed failed, $skipped skipped"

# Each skip's reason once, with the tests that gave it, both sorted: the
# log holds the tests in the order they ended, which parallel runs vary. A
# test says why in the line after "Skipped" in its output (LastTest.log).
skips() {
  local log="$build_dir/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
       /: Skipped$/ { getline why; print why "\t" name }' "$log" |
    LC_ALL=C sort -t "$(printf '\t')" -k1,1 -k2,2 |
    awk -F '\t' '$1 != why { if (n) printf "  skipped (%d): %s [%s]\n", n, why, names
                            why = $1; names = $2; n = 1; next }
                { names = names ", " $2; n++ }
                END { if (n) printf "  skipped (%d): %s [%s]\n", n, why, names }'
}

if [ "$console_verbose" = 1 ]; then
  echo "run_tests: $summary"
  skips
  # CI reads ctest's closing lines: they end the output here too.
  sed -n '/tests passed, /,$p' "$ctest_out"
  exit "$((status != 0))"
fi
if [ "$ran" = 0 ]; then
  console_stage_end "running $total tests" "FAILED (exit $status)"
  console_show_log_tail
  exit 1
fi
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
  console_stage_end "running $total tests" "FAILED"
  console_show_log_tail
  echo "run_tests: $summary"
  skips
  exit 1
fi
secs=$((SECONDS - tests_start))
console_stage_end "running $total tests" "done in $((secs / 60))m$((secs % 60))s"
echo "run_tests: $summary"
skips
exit 0
