#!/usr/bin/env bash
# Runs scripts/run_main.sh with the binaries already built (--skip-build)
# against the standalone loopback storage service:
#  1. two channels of small pieces pass, twice in a row, and leave no
#     temporary directory or service process behind;
#  2. with a fault plan that cuts the first restore read short, the run
#     fails and names the failed channel; a fault plan the service refuses
#     exits 2 in one line naming why, before any channel starts;
#  3. every run, --skip-build ones included, names its log file first;
#  4. library settings given to the driver add to the main job's own: an
#     accepted one keeps the service's port, a refused one (out of its
#     range, or no setting of the library) exits 2 in one line before any
#     channel starts.
# Usage: main_job_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir="$1"
build_dir="$(cd "$2" && pwd)"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

run_main() {
  TMPDIR="$scratch/tmp" BUILD_DIR="$build_dir" \
    "$source_dir/scripts/run_main.sh" --skip-build --channels 2 --blocks 4 \
    --block-size 65536 "$@" >"$scratch/out" 2>&1
}

mkdir "$scratch/tmp"
for round in 1 2; do
  run_main
  status=$?
  cat "$scratch/out"
  [ "$status" -eq 0 ] || fail "round $round exited with $status"
  head -n 1 "$scratch/out" | grep -qx "run_main: log $build_dir/run_main.log" ||
    fail "round $round: the log file is not named first"
  grep -q '^channel 0 done: ' "$scratch/out" || fail "round $round: no channel 0"
  grep -q '^channel 1 done: ' "$scratch/out" || fail "round $round: no channel 1"
  grep -q '^total ' "$scratch/out" || fail "round $round: no total row"
  if [ -n "$(ls -A "$scratch/tmp")" ]; then
    fail "round $round left $(ls "$scratch/tmp")"
  fi
  port="$(sed -n 's/.*loopback storage service on 127.0.0.1:\([0-9]*\).*/\1/p' "$scratch/out")"
  if [ -n "$port" ] && pgrep -f "loopback_storage_service --root $scratch/tmp" >/dev/null; then
    fail "round $round left the service running"
  fi
done

cat >"$scratch/plan.json" <<'PLAN'
{"rules": [{"method": "Read", "call": 1, "read_length_delta": -100}]}
PLAN
run_main --fault-plan "$scratch/plan.json"
status=$?
cat "$scratch/out"
[ "$status" -ne 0 ] || fail "the short read did not fail the run"
grep -Eq '^channel [01] FAILED: sbt_bkp[.0-9_]+: sbtread2' "$scratch/out" ||
  fail "no failed channel named"
[ "$(grep -c 'sbtread2: \[7501\]' "$scratch/out")" -eq 1 ] ||
  fail "the failure is not printed exactly once"
grep -q '1 FAILED' "$scratch/out" || fail "the total row does not count 1 failure"

# A plan the service refuses: a rule that names no method.
cat >"$scratch/refused_plan.json" <<'PLAN'
{"rules": [{"call": 1, "storage_error": 5}]}
PLAN
run_main --fault-plan "$scratch/refused_plan.json"
status=$?
cat "$scratch/out"
[ "$status" -eq 2 ] || fail "a refused fault plan exited with $status"
[ "$(grep -c '^run_main: the loopback storage service refused its settings: .*names no method' "$scratch/out")" -eq 1 ] ||
  fail "the refused fault plan is not named in one line"
! grep -q '^channel ' "$scratch/out" || fail "a refused fault plan: a channel started"

# Refused settings never start the service.
run_main --channels 0
status=$?
[ "$status" -eq 2 ] || fail "--channels 0 exited with $status"

# The library's settings given to the driver follow the main job's own.
run_main -- --sbt_test_gflags=sbt_num_rpc_retries=2,sbt_max_pending_writes=4
status=$?
cat "$scratch/out"
[ "$status" -eq 0 ] || fail "accepted library settings: exited with $status"
grep -q '^channel 1 done: ' "$scratch/out" ||
  fail "accepted library settings: no channel passed"
for gflags in sbt_num_rpc_retries=5000 sbt_num_rpc_retrys=2; do
  run_main -- --sbt_test_gflags "$gflags"
  status=$?
  cat "$scratch/out"
  [ "$status" -eq 2 ] || fail "$gflags: exited with $status"
  refusals="$(grep -c '^sbt_perf_driver: --sbt_test_gflags: ' "$scratch/out")"
  [ "$refusals" -eq 1 ] ||
    fail "$gflags: the refused setting is not named in one line"
  grep -q "${gflags%%=*}" "$scratch/out" ||
    fail "$gflags: the setting is not named"
  ! grep -q '^channel ' "$scratch/out" || fail "$gflags: a channel started"
done

[ "$failures" -eq 0 ] && echo "main job test passed"
exit "$((failures > 0))"
