#!/usr/bin/env bash
# Configures and builds the whole tree in parallel.
#   SANITIZE=address|thread  sanitizer build (in build-asan / build-tsan)
#   BUILD_DIR=...            build directory (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize="${SANITIZE:-}"
case "$sanitize" in
  "") default_dir=build ;;
  address) default_dir=build-asan ;;
  thread) default_dir=build-tsan ;;
  *) echo "SANITIZE must be empty, address or thread" >&2; exit 2 ;;
esac
build_dir="${BUILD_DIR:-$default_dir}"

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DSANITIZE="$sanitize" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
