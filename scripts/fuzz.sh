#!/usr/bin/env bash
# Fuzzes every fuzz target of the tree side by side.
#   scripts/fuzz.sh [SECONDS]   (default 600 per target, all at once)
# Installs clang and libFuzzer's runtime (Debian 12), builds the targets in
# build-fuzz with clang and TALVENOR_FUZZ=ON (coverage, ASan, UBSan), runs
# each on its corpus for SECONDS, merges the inputs that found new coverage
# into the corpus folders of the tree, and prints the runs, crashes and slow
# inputs of each target. A target stops at its first crash; the input is
# kept in build-fuzz/fuzzing/<target>/crashes/ and its report in .../log.
# Exit status: 0 when no target crashed (slow inputs do not count), 1
# otherwise, 2 on bad usage.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "Usage: scripts/fuzz.sh [SECONDS]"
  echo "  Fuzzes every target for SECONDS (default 600), all at once, in build-fuzz."
}
if [[ "${1:-}" == "--help" ]]; then
  usage
  exit 0
fi
seconds="${1:-600}"
if [[ $# -gt 1 || ! "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: unknown argument '${*: -1}'" >&2
  usage >&2
  exit 2
fi

# clang 14; libFuzzer's runtime and FuzzedDataProvider.h come with
# libclang-rt-14-dev, which --no-install-recommends would leave out.
scripts/install_deps.sh clang libclang-rt-14-dev

build_dir=build-fuzz
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTALVENOR_FUZZ=ON \
  >/dev/null
cmake --build "$build_dir" --target fuzz_targets -j"$(nproc)"

# One line per target: name, binary, corpus folder (written by CMake).
mapfile -t targets <"$build_dir/fuzz_targets.txt"
work_root="$build_dir/fuzzing"
# As in the ASan build: with glibc 2.36 LeakSanitizer's tracer crashes on
# threads' dynamic TLS unless ASan leaves __tls_get_addr alone.
export ASAN_OPTIONS="intercept_tls_get_addr=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
rm -rf "$work_root"

for line in "${targets[@]}"; do
  read -r name binary corpus <<<"$line"
  work="$work_root/$name"
  mkdir -p "$work/new" "$work/crashes"
  # New inputs go to the first folder; the tree's corpus is only read here
  # and merged below. The library's own log lines are left out of the log.
  (
    cd "$work"
    "$binary" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="crashes/" new "$corpus" 2>&1 |
      grep -av -E '^[IWE][0-9]{4}([0-9]{4})? [0-9:.]+ ' >log || true
  ) &
done
wait

# libFuzzer keeps an input that took long (a "slow-unit-" file) beside the
# crashes; on a busy machine any input may take long, so slow inputs are
# counted apart and do not fail the run: each is listed, to be run alone.
crashed=0
printf '%-36s %12s %8s %6s\n' target runs crashes slow
for line in "${targets[@]}"; do
  read -r name binary corpus <<<"$line"
  work="$work_root/$name"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)"
  crashes="$(find "$work/crashes" -type f ! -name 'slow-unit-*' | wc -l)"
  slow="$(find "$work/crashes" -type f -name 'slow-unit-*' | wc -l)"
  [ "$crashes" -gt 0 ] && crashed=1
  printf '%-36s %12s %8s %6s\n' "$name" "${runs:-?}" "$crashes" "$slow"
  find "$work/crashes" -type f ! -name 'slow-unit-*' -printf '  crash input: %p\n'
  find "$work/crashes" -type f -name 'slow-unit-*' -printf '  slow input: %p\n'
  # Only inputs that add coverage join the corpus in the tree.
  "$binary" -merge=1 "$corpus" "$work/new" >"$work/merge.log" 2>&1 ||
    echo "  merge failed: see $work/merge.log"
done
exit "$crashed"
