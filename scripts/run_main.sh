#!/usr/bin/env bash
# The main job: installs the dependencies, builds what it needs (the
# library, the loopback storage service and the performance driver),
# starts the service on a fresh temporary directory and runs the driver
# against it. Each driver channel is one SBT session that backs up a piece,
# looks it up, restores it, compares every block's SHA-1 and removes it.
# The driver shows each channel's progress, a line per channel as it
# finishes, then a table with each channel's throughput (from the library's
# trace file) and the totals. The service is stopped and the directory
# removed at the end; the script exits with the driver's status (0: every
# channel passed, 1: a channel failed, 2: refused settings, a fault plan
# the service refuses among them).
#
# Usage: scripts/run_main.sh [--skip-build] [--channels N] [--blocks N]
#            [--block-size BYTES] [--fault-plan FILE.json] [--keep]
#            [--verbose] [--help] [-- further driver flags]
# The same settings from the environment (the arguments win):
#   CHANNELS (default 4), BLOCKS (256), BLOCK_SIZE (1048576), FAULT_PLAN,
#   SKIP_BUILD=1, KEEP_WORK_DIR=1; SANITIZE and BUILD_DIR as for build.sh;
#   JOBS=n caps the compilers run at once (default: every processor).
# --skip-build uses the binaries already built; --keep leaves the service's
# directory and the trace file in place and prints where they are. The
# library settings of a --sbt_test_gflags=... among the driver flags follow
# the main job's own (the service's port).
# Installation and build print one line each; what they say goes to
# <build dir>/run_main.log (its last 40 lines are shown when they fail).
# --verbose (or CI=true) prints all of it instead. The driver's own log is
# <build dir>/sbt_perf_driver.log.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/console.sh

usage() {
  sed -n '14,28p' "$0" | sed 's/^# \{0,1\}//'
}

channels="${CHANNELS:-4}"
blocks="${BLOCKS:-256}"
block_size="${BLOCK_SIZE:-1048576}"
fault_plan="${FAULT_PLAN:-}"
skip_build="${SKIP_BUILD:-0}"
keep="${KEEP_WORK_DIR:-0}"
console_name=run_main
console_verbose=0
[ "${CI:-}" = true ] && console_verbose=1

# Option value: "--name=value" or "--name value".
need_value() {
  if [ $# -lt 2 ] || [ -z "$2" ]; then
    echo "run_main: $1 needs a value" >&2
    usage >&2
    exit 2
  fi
}
while [ $# -gt 0 ]; do
  case "$1" in
    --skip-build) skip_build=1 ;;
    --keep) keep=1 ;;
    --verbose) console_verbose=1 ;;
    --channels|--blocks|--block-size|--fault-plan)
      need_value "$@"
      case "$1" in
        --channels) channels="$2" ;;
        --blocks) blocks="$2" ;;
        --block-size) block_size="$2" ;;
        --fault-plan) fault_plan="$2" ;;
      esac
      shift ;;
    --channels=*) channels="${1#*=}" ;;
    --blocks=*) blocks="${1#*=}" ;;
    --block-size=*) block_size="${1#*=}" ;;
    --fault-plan=*) fault_plan="${1#*=}" ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    *) echo "run_main: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
# The library settings a --sbt_test_gflags among the driver flags gives (in
# any of the driver's spellings; the last one counts, as for the driver)
# go after the main job's own, so that they add to them instead of
# replacing the service's port.
driver_extra=()
user_gflags=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sbt_test_gflags=*|-sbt_test_gflags=*) user_gflags="${1#*=}" ;;
    --sbt_test_gflags|-sbt_test_gflags)
      if [ $# -lt 2 ]; then
        echo "run_main: $1 needs a value" >&2
        exit 2
      fi
      user_gflags="$2"
      shift ;;
    *) driver_extra+=("$1") ;;
  esac
  shift
done

for pair in "channels:$channels" "blocks:$blocks" "block size:$block_size"; do
  name="${pair%%:*}"
  value="${pair#*:}"
  if ! [[ "$value" =~ ^[1-9][0-9]{0,9}$ ]]; then
    echo "run_main: $name must be a positive number, not '$value'" >&2
    exit 2
  fi
done
if [ -n "$fault_plan" ]; then
  if [ ! -r "$fault_plan" ]; then
    echo "run_main: cannot read the fault plan '$fault_plan'" >&2
    exit 2
  fi
  fault_plan="$(cd "$(dirname "$fault_plan")" && pwd)/$(basename "$fault_plan")"
fi

build_dir="$(build_dir_from_env)"
parallel_jobs >/dev/null
# Named by every run, --skip-build ones included.
console_log="$build_dir/run_main.log"
console_start
if [ "$skip_build" != 1 ]; then
  console_run "installing packages" "" ./scripts/install_deps.sh || exit 1
  console_run "building" '^\[ *([0-9]+%)\].*' ./scripts/build.sh \
    talvenor_sbt loopback_storage_service sbt_perf_driver || exit 1
fi
service="$build_dir/testing/loopback_storage/loopback_storage_service"
driver="$build_dir/plugins/sbt/perf/sbt_perf_driver"
for binary in "$service" "$driver"; do
  if [ ! -x "$binary" ]; then
    echo "run_main: $binary is not built" >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/talvenor_main.XXXXXX")"
service_pid=""
stop_service() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
}
cleanup() {
  stop_service
  if [ "$keep" = 1 ]; then
    echo "run_main: kept $work (service root, trace.txt, service logs)"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The service chooses its port (port 0) and prints it on its first line.
mkdir "$work/root"
service_args=(--root "$work/root" --port 0 --address 127.0.0.1 --view perf)
if [ -n "$fault_plan" ]; then
  service_args+=(--fault-plan "$fault_plan")
fi
# Its general log goes to its standard error, kept in the work directory.
GLOG_logtostderr=1 "$service" "${service_args[@]}" \
  >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
port=""
for _ in $(seq 1 300); do
  # The shell makes the file in the service's process, which may not have
  # run yet.
  if [ -s "$work/service.out" ] &&
    [ "$(wc -l <"$work/service.out")" -ge 1 ]; then
    port="$(head -n 1 "$work/service.out")"
    break
  fi
  if ! kill -0 "$service_pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if ! [[ "$port" =~ ^[0-9]+$ ]]; then
  service_status=0
  if ! kill -0 "$service_pid" 2>/dev/null; then
    wait "$service_pid" || service_status=$?
    service_pid=""
  fi
  # The service exits 2 when it refuses its settings, a fault plan's among
  # them: refused settings, as for the driver's, in one line.
  if [ "$service_status" -eq 2 ]; then
    echo "run_main: the loopback storage service refused its settings:" \
      "$(tail -n 1 "$work/service.log")" >&2
    exit 2
  fi
  echo "run_main: the loopback storage service did not start:" >&2
  tail -n 20 "$work/service.log" >&2 || true
  exit 1
fi
echo "run_main: loopback storage service on 127.0.0.1:$port, view 'perf'"

trace="$work/trace.txt"
status=0
"$driver" \
  --sbt_test_vips=127.0.0.1 \
  --sbt_test_mount_path=127.0.0.1:/perf \
  --sbt_test_gflags="sbt_server_port=$port${user_gflags:+,$user_gflags}" \
  --sbt_test_num_channels="$channels" \
  --sbt_test_block_count="$blocks" \
  --sbt_test_block_size="$block_size" \
  --sbt_test_trace_file="$trace" \
  --sbt_test_log_dir="$(cd "$build_dir" && pwd)" \
  ${driver_extra[@]+"${driver_extra[@]}"} || status=$?

stop_service
# The service writes its byte counters to its log when it stops.
grep '^loopback storage: ' "$work/service.log" | sed 's/^/run_main: /' || true
if [ "$status" -ne 0 ] && [ -f "$trace" ]; then
  errors="$(grep -E '^[^ ]+:[0-9]+ E[0-9]{4} ' "$trace" | tail -n 10 || true)"
  if [ -n "$errors" ]; then
    echo "run_main: the driver exited with $status; last errors in the trace file:"
    printf '%s\n' "$errors" | sed 's/^/  /'
  else
    # A driver killed by a signal (128 + its number) writes no error line.
    echo "run_main: the driver exited with $status; the trace file holds no error line"
  fi
fi
exit "$status"
