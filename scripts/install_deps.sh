#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and
# benchmark, or only the packages named as arguments (scripts/fuzz.sh names
# its compiler). Idempotent and non-interactive; run as root or with sudo
# available.
#
# Usage: scripts/install_deps.sh [--help] [PACKAGE...]
# Installs only what is missing (nothing when every package is there).
# Exit status: 0 installed or nothing to do, 1 the installation failed or
# needs root or sudo, 2 bad usage.
set -euo pipefail

usage() {
  sed -n '7,10p' "$0" | sed 's/^# \{0,1\}//'
}
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    -*) echo "install_deps: unknown argument '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake g++ make pkg-config git ca-certificates
  protobuf-compiler libprotobuf-dev libprotoc-dev
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc
  libssl-dev
  libgoogle-glog-dev libgflags-dev
  libboost-dev libboost-filesystem-dev
  libsnappy-dev zlib1g-dev
  libtirpc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang
)
[ $# -gt 0 ] && packages=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install_deps: need root or sudo" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# apt-get's own failure status (100) is reported as 1.
"${sudo_cmd[@]}" apt-get update -q || exit 1
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" ||
  exit 1
