#!/usr/bin/env bash
# Configures and builds the whole tree in parallel, or only the targets
# named as arguments (with what they need).
#
# Usage: scripts/build.sh [--help] [TARGET...]
# e.g. scripts/build.sh sbt_make_certificate_file (the certificate-file
# tool), scripts/build.sh talvenor_sbt (the library). Environment:
#   SANITIZE=address|thread  sanitizer build (in build-asan / build-tsan)
#   BUILD_DIR=...            build directory (default: build)
#   JOBS=n                   compilers at once (default: every processor)
# Exit status: 0 built, 1 the configuration or a build failed, 2 bad usage.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/console.sh

usage() {
  sed -n '5,11p' "$0" | sed 's/^# \{0,1\}//'
}

for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    -*) echo "build: unknown argument '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done
case "${SANITIZE:-}" in
  ""|address|thread) ;;
  *) echo "SANITIZE must be empty, address or thread" >&2; exit 2 ;;
esac
build_dir="$(build_dir_from_env)"
jobs="$(parallel_jobs)"

# A failed configuration or build exits 1 (make itself would give 2, the
# status of bad usage here).
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DSANITIZE="${SANITIZE:-}" >/dev/null || exit 1
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build "$build_dir" -j"$jobs" ${targets[@]+"${targets[@]}"} || exit 1
