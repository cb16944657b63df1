#!/usr/bin/env bash
# The build's commit stamp (cmake/build_stamp.cmake), run as the build runs
# it, on checkouts made here:
#  1. a checkout's stamp is its commit's hash and time; run again on the
#     same commit, it leaves the stamped file untouched (nothing to
#     recompile); after a new commit it names the new one;
#  2. a source that is not a git checkout, and a source that is only a
#     folder inside one, read "unknown".
# Usage: cmake/build_stamp_test.sh SOURCE_DIR
set -uo pipefail
case "${1:-}" in
  -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") echo "Usage: cmake/build_stamp_test.sh SOURCE_DIR" >&2; exit 2 ;;
esac
script="$1/cmake/build_stamp.cmake"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

if ! command -v git >/dev/null; then
  echo "build_stamp_test: git is not installed: nothing checked"
  exit 0
fi
# Commits of their own, whoever runs the test and however git is set up.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@localhost
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@localhost

template="$scratch/stamp.in"
printf 'commit @BUILD_COMMIT@ time @BUILD_COMMIT_TIME@\n' >"$template"
out="$scratch/stamp.out"
stamp() {
  rm -f "$scratch/cmake.log"
  cmake -DSOURCE_DIR="$1" -DTEMPLATE="$template" -DOUTPUT="$out" \
      -P "$script" >"$scratch/cmake.log" 2>&1 ||
    fail "the stamp of $1 failed: $(cat "$scratch/cmake.log")"
}
expect_stamp() {
  local want="commit $1 time $2"
  [ "$(cat "$out" 2>/dev/null)" = "$want" ] ||
    fail "$3: stamped '$(cat "$out" 2>/dev/null)', expected '$want'"
}

src="$scratch/src"
mkdir -p "$src/sub"
git -C "$src" init -q
echo one >"$src/sub/file"
git -C "$src" add sub/file
GIT_COMMITTER_DATE='2024-03-01T10:00:00+00:00' git -C "$src" commit -q -m one
first="$(git -C "$src" rev-parse HEAD)"
stamp "$src"
expect_stamp "$first" 2024-03-01T10:00:00+00:00 "first commit"

# The same commit again: the file keeps its old time, so the build
# recompiles nothing.
touch -d '2000-01-01 00:00:00' "$out"
stamp "$src"
[ "$(stat -c %Y "$out")" = "$(date -d '2000-01-01 00:00:00' +%s)" ] ||
  fail "a stamp of the same commit rewrote the file"
expect_stamp "$first" 2024-03-01T10:00:00+00:00 "same commit"

echo two >"$src/sub/file"
GIT_COMMITTER_DATE='2024-03-02T11:30:00+02:00' git -C "$src" commit -q -am two
second="$(git -C "$src" rev-parse HEAD)"
[ "$second" != "$first" ] || fail "the second commit has the first's hash"
stamp "$src"
expect_stamp "$second" 2024-03-02T11:30:00+02:00 "new commit"

stamp "$src/sub"
expect_stamp unknown unknown "a folder inside a checkout"
mkdir "$scratch/plain"
stamp "$scratch/plain"
expect_stamp unknown unknown "not a checkout"

if [ "$failures" -ne 0 ]; then
  echo "build_stamp_test: $failures failure(s)"
  exit 1
fi
echo "build_stamp_test: passed"
