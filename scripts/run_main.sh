#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the main job: every
# benchmark binary of the tree, one after another.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install_deps.sh
./scripts/build.sh
# The same build folder as build.sh: a sanitizer build lives beside the plain one.
case "${SANITIZE:-}" in
  address) build_dir="${BUILD_DIR:-build-asan}" ;;
  thread) build_dir="${BUILD_DIR:-build-tsan}" ;;
  *) build_dir="${BUILD_DIR:-build}" ;;
esac
mapfile -t benchmarks < <(find "$build_dir" -type f -executable -name '*_benchmark' | sort)
if [ ${#benchmarks[@]} -eq 0 ]; then
  echo "No benchmarks are built yet."
  exit 0
fi
for b in "${benchmarks[@]}"; do
  echo "== $b"
  "$b" "$@"
done
