#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
# Takes the same environment as build.sh (SANITIZE, BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install_deps.sh
./scripts/build.sh
case "${SANITIZE:-}" in
  address) build_dir="${BUILD_DIR:-build-asan}" ;;
  thread) build_dir="${BUILD_DIR:-build-tsan}" ;;
  *) build_dir="${BUILD_DIR:-build}" ;;
esac
ctest --test-dir "$build_dir" -j"$(nproc)" --output-on-failure
