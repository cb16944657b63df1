#!/usr/bin/env bash
# The README commands' own behaviour, without installing or building:
#  1. every script's --help prints its usage and exits 0, run with bash
#     and run as a command (every script has its run bit); an unknown
#     argument exits 2 (run_tests.sh, run_main.sh, fuzz.sh, build.sh,
#     install_deps.sh, clang_check.sh) before anything runs; run_tests.sh
#     and run_main.sh name JOBS in their usage and refuse a JOBS that is
#     not a whole number of at least 1 with status 2 before anything runs;
#  2. run_tests.sh --skip-build against a small set of tests (one passes,
#     two are skipped for one reason, one fails) prints one line per stage,
#     the log's path and a summary that counts each kind and gives the skip
#     reason once, exits 1, and with --verbose ends with ctest's own
#     closing lines;
#  3. clang_check.sh, given the compile commands of a small tree, names the
#     one file clang refuses (a layout assertion only g++ accepts) with its
#     error, leaves generated files out and exits 1; 3 without clang.
# Usage: scripts/scripts_test.sh SOURCE_DIR
set -uo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") echo "Usage: scripts/scripts_test.sh SOURCE_DIR" >&2; exit 2 ;;
esac
source_dir="$1"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

for path in "$source_dir"/scripts/*.sh; do
  script="$(basename "$path")"
  CI= bash "$path" --help >"$scratch/out" 2>&1
  status=$?
  [ "$status" -eq 0 ] || fail "$script --help exited with $status"
  grep -Eq "^Usage: (source )?scripts/$script( |$)" "$scratch/out" ||
    fail "$script --help shows no usage: $(head -n 3 "$scratch/out")"
  [ "$(wc -l <"$scratch/out")" -lt 25 ] || fail "$script --help is too long"
  CI= "$path" --help >"$scratch/out" 2>&1
  status=$?
  [ "$status" -eq 0 ] || fail "scripts/$script --help exited with $status"
done

for script in run_tests.sh run_main.sh fuzz.sh build.sh install_deps.sh \
              clang_check.sh measure_channels.sh; do
  CI= "$source_dir/scripts/$script" --no-such-option >"$scratch/out" 2>&1
  status=$?
  [ "$status" -eq 2 ] || fail "$script --no-such-option exited with $status"
  grep -q "unknown argument '--no-such-option'" "$scratch/out" ||
    fail "$script names no unknown argument"
done

for script in run_tests.sh run_main.sh; do
  CI= "$source_dir/scripts/$script" --help 2>&1 | grep -q "JOBS=n" ||
    fail "$script --help does not name JOBS"
  for jobs in 0 -1 two; do
    CI= JOBS="$jobs" "$source_dir/scripts/$script" --skip-build >"$scratch/out" 2>&1
    status=$?
    [ "$status" -eq 2 ] || fail "$script with JOBS=$jobs exited with $status"
    grep -q "JOBS must be a whole number from 1 to 9999, not '$jobs'" "$scratch/out" ||
      fail "$script does not say why JOBS=$jobs is refused"
  done
done

# A build directory of four tests.
tests="$scratch/build"
mkdir -p "$tests"
cat >"$tests/CTestTestfile.cmake" <<'TESTS'
add_test(Good.Passes /bin/true)
add_test(Ipv6.First /bin/sh -c "echo 'x.cc:1: Skipped'; echo 'IPv6 is not available'; echo '[  SKIPPED ] 1 test'")
add_test(Ipv6.Second /bin/sh -c "echo 'x.cc:2: Skipped'; echo 'IPv6 is not available'; echo '[  SKIPPED ] 1 test'")
add_test(Bad.Fails /bin/sh -c "echo the failure itself; exit 1")
set_tests_properties(Ipv6.First Ipv6.Second PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
TESTS

CI= JOBS=2 BUILD_DIR="$tests" "$source_dir/scripts/run_tests.sh" --skip-build >"$scratch/out" 2>&1
status=$?
cat "$scratch/out"
[ "$status" -eq 1 ] || fail "a failed test: run_tests.sh exited with $status"
head -n 1 "$scratch/out" | grep -qx "run_tests: log $tests/run_tests.log" ||
  fail "the log is not named first"
grep -qx "running 4 tests: FAILED" "$scratch/out" || fail "no stage line for the tests"
grep -qx "run_tests: 4 tests: 1 passed, 1 failed, 2 skipped" "$scratch/out" ||
  fail "the summary does not count passed, failed and skipped tests"
[ "$(grep -c 'IPv6 is not available' "$scratch/out")" -eq 1 ] ||
  fail "the skip reason is not given exactly once"
grep -q "skipped (2): IPv6 is not available \[Ipv6.First, Ipv6.Second\]" "$scratch/out" ||
  fail "the skip reason does not name its tests"
grep -q "Bad.Fails (Failed)" "$scratch/out" || fail "the failed test is not named"
grep -q "the failure itself" "$tests/run_tests.log" || fail "the failed test's output is not logged"
[ "$(wc -l <"$scratch/out")" -lt 60 ] || fail "the quiet output runs to $(wc -l <"$scratch/out") lines"

# All good: exit 0 and the counts.
sed -i '/Bad.Fails/d' "$tests/CTestTestfile.cmake"
CI= BUILD_DIR="$tests" "$source_dir/scripts/run_tests.sh" --skip-build >"$scratch/out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "all passing: run_tests.sh exited with $status"
grep -qx "run_tests: 3 tests: 1 passed, 0 failed, 2 skipped" "$scratch/out" ||
  fail "all passing: wrong summary: $(cat "$scratch/out")"

# CI's form: everything, ending with ctest's closing lines.
CI=true BUILD_DIR="$tests" "$source_dir/scripts/run_tests.sh" --skip-build >"$scratch/out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "CI=true: run_tests.sh exited with $status"
grep -q "Test #1: Good.Passes" "$scratch/out" || fail "CI=true: ctest's lines are not shown"
# What follows the last "N% tests passed" line: ctest's closing lines down
# to the list of tests that did not run, nothing of the script's.
closing="$(awk '/tests passed, / { buf = "" } { buf = buf $0 "\n" }
                END { printf "%s", buf }' "$scratch/out")"
grep -q "^100% tests passed, 0 tests failed out of 3$" "$scratch/out" &&
  grep -q "^Total Test time (real) = " <<<"$closing" &&
  ! grep -q "^run_tests" <<<"$closing" &&
  tail -n 1 "$scratch/out" | grep -q "Ipv6.Second (Skipped)$" ||
  fail "CI=true: the output does not end with ctest's closing lines"

# The clang check on a tree of three compiled files: one that clang takes
# (with a quoted definition, as CMake escapes it), one it refuses, and a
# generated one (missing here) that is not the tree's own.
tree="$scratch/tree"
mkdir -p "$tree/scripts" "$tree/build"
cp "$source_dir/scripts/clang_check.sh" "$source_dir/scripts/console.sh" \
  "$tree/scripts/"
cat >"$tree/good.cc" <<'SOURCE'
#include <memory>
#include <type_traits>
struct Held { bool first; std::shared_ptr<int> shared; };
static_assert(std::is_standard_layout<Held>::value, "layout");
static_assert(sizeof(NAME) == 5, "NAME is a quoted word");
SOURCE
cat >"$tree/bad.cc" <<'SOURCE'
#include <memory>
#include <type_traits>
struct Owned { bool first; std::unique_ptr<int> owned; };
static_assert(std::is_standard_layout<Owned>::value, "layout");
SOURCE
entry() {
  printf '{\n  "directory": "%s",\n  "command": "%s",\n  "file": "%s"\n}' \
    "$tree/build" "/usr/bin/c++ $2 -std=c++17 -o x.o -c $1" "$1"
}
{
  echo "["
  entry "$tree/good.cc" '-DNAME=\\\"word\\\"'
  echo ","
  entry "$tree/bad.cc" ""
  echo ","
  entry "$tree/build/generated.cc" ""
  echo
  echo "]"
} >"$tree/build/compile_commands.json"
CI= JOBS=2 BUILD_DIR=build "$tree/scripts/clang_check.sh" >"$scratch/out" 2>&1
status=$?
if command -v clang++ >/dev/null && command -v clang >/dev/null; then
  [ "$status" -eq 1 ] || fail "clang_check on a refused file exited with $status"
  grep -qx "clang_check: clang refuses 1 of 2 files (errors above)" \
    "$scratch/out" || fail "clang_check does not count: $(cat "$scratch/out")"
  grep -qx "clang_check: $tree/bad.cc:" "$scratch/out" &&
    grep -q "bad.cc:4:.*static_assert" "$scratch/out" ||
    fail "clang_check does not name the refused file and its error"
  ! grep -q "good.cc\|generated.cc" "$scratch/out" ||
    fail "clang_check names a file it should take or leave out"
else
  [ "$status" -eq 3 ] || fail "clang_check without clang exited with $status"
fi

[ "$failures" -eq 0 ] && echo "scripts test passed"
exit "$((failures > 0))"
