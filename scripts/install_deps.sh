#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and
# benchmark, or only the packages named as arguments (scripts/fuzz.sh names
# its compiler). Idempotent and non-interactive; run as root or with sudo
# available.
set -euo pipefail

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
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
