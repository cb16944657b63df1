#!/usr/bin/env bash
# Configures and builds the whole tree in parallel, or only the targets
# named as arguments (with what they need).
#   SANITIZE=address|thread  sanitizer build (in build-asan / build-tsan)
#   BUILD_DIR=...            build directory (default: build)
#   JOBS=n                   compilers at once (default: every processor)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/console.sh

case "${SANITIZE:-}" in
  ""|address|thread) ;;
  *) echo "SANITIZE must be empty, address or thread" >&2; exit 2 ;;
esac
build_dir="$(build_dir_from_env)"
jobs="$(parallel_jobs)"

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DSANITIZE="${SANITIZE:-}" >/dev/null
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build "$build_dir" -j"$jobs" ${targets[@]+"${targets[@]}"}
