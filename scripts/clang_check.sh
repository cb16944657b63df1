#!/usr/bin/env bash
# Compiles every C and C++ source file of the tree with clang, checking
# only that it compiles (-fsyntax-only: no code is made), with the flags
# of a build that build.sh configured and built (its generated headers
# included). Every unit must build with clang as with g++: the fuzzing
# build uses clang, and a construct g++ accepts but clang refuses breaks it.
#
# Usage: scripts/clang_check.sh [--help]
# Environment: SANITIZE, BUILD_DIR (which build's compile commands, as for
# build.sh) and JOBS=n (compilers at once; default: every processor).
# Prints each file clang refuses, with clang's errors, and a count.
# Exit status: 0 every file compiles, 1 some file does not or the build has
# no compile commands, 2 bad usage, 3 clang is not installed (nothing
# checked).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/console.sh

usage() {
  sed -n '8,14p' "$0" | sed 's/^# \{0,1\}//'
}
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    *) echo "clang_check: unknown argument '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done
console_name=clang_check
jobs="$(parallel_jobs)"
build_dir="$(build_dir_from_env)"
commands="$build_dir/compile_commands.json"

if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "clang_check: clang is not installed: nothing checked" >&2
  exit 3
fi
if [ ! -f "$commands" ]; then
  echo "clang_check: no $commands: build first (scripts/build.sh)" >&2
  exit 1
fi

source_dir="$(pwd)"
build_abs="$(cd "$build_dir" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# CMake writes one entry per compiled file, each key on a line of its own:
# "directory", "command" (a shell command line, JSON-escaped) and "file".
# Each source file of the tree is checked once, with the first command that
# compiles it; generated files (under the build directory) are left out.
# The records go out as three lines each: directory, command, file (JSON
# keeps a line break inside a value escaped).
awk -v src="$source_dir/" -v bld="$build_abs/" '
  function unescape(s) {
    gsub(/\\\\/, "\001", s); gsub(/\\"/, "\"", s); gsub(/\001/, "\\", s)
    return s
  }
  function value(line) {
    sub(/^[^:]*: "/, "", line); sub(/",?$/, "", line)
    return unescape(line)
  }
  /^  "directory": / { dir = value($0) }
  /^  "command": / { cmd = value($0) }
  /^  "file": / {
    file = value($0)
    if (index(file, src) == 1 && index(file, bld) != 1 && !(file in seen)) {
      seen[file] = 1
      print dir; print cmd; print file
    }
  }' "$commands" >"$scratch/records"

# Checks one file: its command with clang in place of the compiler, no
# output file, no code, no warnings (only what stops a build counts).
# Clang's errors go to <scratch>/<n>.err for a file it refuses.
check_one() {
  local scratch="$1" dir="$2" cmd="$3" file="$4" compiler=clang++ args=()
  case "$file" in *.c) compiler=clang ;; esac
  eval "set -- $cmd"
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      -o) shift 2 ;;
      *) args+=("$1"); shift ;;
    esac
  done
  local out
  out="$(mktemp "$scratch/check.XXXXXX")"
  if (cd "$dir" && "$compiler" "${args[@]}" -fsyntax-only -w) >"$out" 2>&1; then
    rm -f "$out"
  else
    { echo "clang_check: $file:"; cat "$out"; } >"$out.err"
  fi
  return 0
}
export -f check_one

total=$(($(wc -l <"$scratch/records") / 3))
if [ "$total" -eq 0 ]; then
  echo "clang_check: $commands names no source file of the tree" >&2
  exit 1
fi
xargs -d '\n' -n 3 -P "$jobs" bash -c 'check_one "$0" "$@"' "$scratch" \
  <"$scratch/records"

failed=0
for err in "$scratch"/*.err; do
  [ -e "$err" ] || continue
  failed=$((failed + 1))
  cat "$err"
done
if [ "$failed" -gt 0 ]; then
  echo "clang_check: clang refuses $failed of $total files (errors above)"
  exit 1
fi
echo "clang_check: all $total files compile with clang"
