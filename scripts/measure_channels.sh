#!/usr/bin/env bash
# Measures how channels add up: starts the loopback storage service on the
# RAM disk (/dev/shm, else $TMPDIR) and runs the performance driver with 1
# and with 4 channels over gRPC and over SunRPC, alternating, and prints one
# Markdown table row per run: each phase's throughput, the driver's minor
# page faults per MiB, the service's faults and CPU seconds per GiB, and
# the driver's peak resident size per channel; then 4 channels over 1 per
# phase and transport (medians of the rounds).
#
# Usage: scripts/measure_channels.sh [--skip-build] [--blocks N]
#            [--rounds N] [--help]
#   --blocks N   blocks of 1 MiB per channel (default 256)
#   --rounds N   runs of each of the four cases, alternating (default 3)
#   --skip-build uses the binaries already built
# Environment: SANITIZE and BUILD_DIR as for build.sh; JOBS=n caps the
# compilers run at once (default: every processor). The build goes to
# <build dir>/measure_channels.log. Exit status: 0 every run passed, 1 a
# run failed or the service did not start, 2 bad usage.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/console.sh

usage() {
  sed -n '10,18p' "$0" | sed 's/^# \{0,1\}//'
}

blocks=256
rounds=3
skip_build=0
console_name=measure_channels
console_verbose=0
[ "${CI:-}" = true ] && console_verbose=1
while [ $# -gt 0 ]; do
  case "$1" in
    --skip-build) skip_build=1 ;;
    --blocks|--rounds)
      if [ $# -lt 2 ]; then
        echo "measure_channels: $1 needs a value" >&2
        exit 2
      fi
      [ "$1" = --blocks ] && blocks="$2" || rounds="$2"
      shift ;;
    --blocks=*) blocks="${1#*=}" ;;
    --rounds=*) rounds="${1#*=}" ;;
    -h|--help) usage; exit 0 ;;
    *) echo "measure_channels: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
for pair in "blocks:$blocks" "rounds:$rounds"; do
  if ! [[ "${pair#*:}" =~ ^[1-9][0-9]{0,5}$ ]]; then
    echo "measure_channels: ${pair%%:*} must be a positive number, not '${pair#*:}'" >&2
    exit 2
  fi
done

build_dir="$(build_dir_from_env)"
parallel_jobs >/dev/null
console_log="$build_dir/measure_channels.log"
if [ "$skip_build" != 1 ]; then
  console_start
  console_run "building" '^\[ *([0-9]+%)\].*' ./scripts/build.sh \
    loopback_storage_service sbt_perf_driver || exit 1
fi
service="$build_dir/testing/loopback_storage/loopback_storage_service"
driver="$build_dir/plugins/sbt/perf/sbt_perf_driver"
for binary in "$service" "$driver"; do
  if [ ! -x "$binary" ]; then
    echo "measure_channels: $binary is not built" >&2
    exit 1
  fi
done

ram_disk=/dev/shm
[ -d "$ram_disk" ] && [ -w "$ram_disk" ] || ram_disk="${TMPDIR:-/tmp}"
work="$(mktemp -d "$ram_disk/measure_channels.XXXXXX")"
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir "$work/root"
GLOG_logtostderr=1 "$service" --root "$work/root" --port 0 --sunrpc-port 0 \
  --address 127.0.0.1 --view perf >"$work/service.out" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 1 300); do
  [ "$(wc -l <"$work/service.out")" -ge 3 ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
port="$(sed -n 1p "$work/service.out")"
sunrpc_port="$(sed -n 3p "$work/service.out" | awk '{print $2}')"
if ! [[ "$port" =~ ^[0-9]+$ && "$sunrpc_port" =~ ^[0-9]+$ ]]; then
  echo "measure_channels: the loopback storage service did not start:" >&2
  tail -n 20 "$work/service.log" >&2 || true
  exit 1
fi

clock_ticks="$(getconf CLK_TCK)"
# The service's minor faults and CPU ticks so far (fields 10, 14 and 15 of
# its stat file; the name in field 2 holds no blank).
service_usage() {
  awk '{print $10, $14 + $15}' "/proc/$service_pid/stat"
}
# The CPU seconds (user plus system) of this shell's children that have
# ended, the drivers among them, into $children_cpu. The builtin runs in
# this shell itself: a subshell would count only its own children.
children_cpu=0
read_children_cpu() {
  times >"$work/times"
  children_cpu="$(awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/);
    printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$work/times")"
}

echo "measure_channels: $(nproc) processors, load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg) at start; $blocks MiB per channel," \
  "$rounds rounds; service on $ram_disk"
echo
echo "| transport | channels | backup MiB/s | restore MiB/s | driver faults/MiB backup | driver faults/MiB restore | driver CPU s/GiB | service faults/MiB | service CPU s/GiB | peak resident MiB/channel |"
echo "|---|---|---|---|---|---|---|---|---|---|"
failed=0
results="$work/results"
: >"$results"
for round in $(seq 1 "$rounds"); do
  for transport in grpc sunrpc; do
    for channels in 1 4; do
      gflags="sbt_server_port=$port"
      if [ "$transport" = sunrpc ]; then
        gflags+=",sbt_use_grpc=false,sbt_sunrpc_server_port=$sunrpc_port"
      fi
      read -r faults_before ticks_before < <(service_usage)
      read_children_cpu
      cpu_before="$children_cpu"
      status=0
      "$driver" --sbt_test_vips=127.0.0.1 \
        --sbt_test_mount_path=127.0.0.1:/perf \
        --sbt_test_gflags="$gflags" --sbt_test_num_channels="$channels" \
        --sbt_test_block_count="$blocks" --sbt_test_block_size=1048576 \
        --sbt_test_trace_file="$work/trace.txt" \
        --sbt_test_log_dir="$work" >"$work/driver.out" 2>&1 || status=$?
      read_children_cpu
      cpu_after="$children_cpu"
      read -r faults_after ticks_after < <(service_usage)
      if [ "$status" -ne 0 ]; then
        echo "measure_channels: $transport, $channels channel(s), round $round: the driver exited with $status" >&2
        tail -n 5 "$work/driver.out" >&2
        failed=1
        continue
      fi
      # Phase lines: name, MiB, seconds, logical rate, "/", physical rate,
      # faults, faults per MiB; the run line ends with the peak resident
      # size in MiB.
      awk -v transport="$transport" -v channels="$channels" \
          -v sfaults="$((faults_after - faults_before))" \
          -v sticks="$((ticks_after - ticks_before))" -v hz="$clock_ticks" \
          -v cpu="$(echo "$cpu_after - $cpu_before" | bc)" '
        $1 == "backup" { backup = $4; backup_mib = $2; backup_fpm = $8 }
        $1 == "restore" { restore = $4; restore_mib = $2; restore_fpm = $8 }
        $1 == "run" { peak = $(NF - 1) }
        END {
          gib = (backup_mib + restore_mib) / 1024
          printf "| %s | %d | %s | %s | %s | %s | %.2f | %.1f | %.2f | %.0f |\n",
            transport, channels, backup, restore, backup_fpm, restore_fpm,
            cpu / gib, sfaults / (gib * 1024), sticks / hz / gib,
            peak / channels
        }' "$work/driver.out" | tee -a "$results"
    done
  done
done
echo
echo "measure_channels: load average $(cut -d' ' -f1-3 /proc/loadavg) at end"
# 4 channels over 1 channel, per transport and phase, from the medians.
awk -F'|' '
  { t = $2; c = $3 + 0; gsub(/ /, "", t)
    n = ++count[t, c]; backup[t, c, n] = $4 + 0; restore[t, c, n] = $5 + 0 }
  function median(a, t, c, n,   i, j, v, tmp) {
    for (i = 1; i <= n; i++) v[i] = a[t, c, i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
      if (v[j] < v[i]) { tmp = v[i]; v[i] = v[j]; v[j] = tmp }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  END {
    split("grpc sunrpc", ts, " ")
    for (k = 1; k <= 2; k++) {
      t = ts[k]
      if (!count[t, 1] || !count[t, 4]) continue
      printf "measure_channels: %s, 4 channels over 1 (medians): backup %.2fx, restore %.2fx\n",
        t, median(backup, t, 4, count[t, 4]) / median(backup, t, 1, count[t, 1]),
        median(restore, t, 4, count[t, 4]) / median(restore, t, 1, count[t, 1])
    }
  }' "$results"
exit "$failed"
