#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the agent needs.
# Packages already present are skipped, so a second run costs seconds.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  clang libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev
  lldb
  openmpi-bin libopenmpi-dev
  mpich libmpich-dev
  iproute2 util-linux
  python3
  procps
  slurm-wlm munge
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# MPICH installs its own mpirun, mpicc and mpi alternatives; Open MPI stays the
# system's default, whichever priority wins.
for name in $(update-alternatives --get-selections | awk '$1 ~ /^mpi/ { print $1 }'); do
  target=$(update-alternatives --list "$name" 2>/dev/null | grep openmpi | head -n 1 || true)
  current=$(readlink "/etc/alternatives/$name" 2>/dev/null || true)
  if [[ -n $target && $current != "$target" ]]; then
    $SUDO update-alternatives --set "$name" "$target" >/dev/null
  fi
done
