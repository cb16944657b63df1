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
status=0
ctest --test-dir "$build_dir" -j"$(nproc)" --output-on-failure || status=$?
# ctest lists a skipped test without its reason: print what each one said.
log="$build_dir/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
  awk '/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0 }
       /: Skipped$/ { getline why; print "Skipped " name ": " why }' "$log"
fi
exit "$status"
