#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the agent needs.
# Packages already present are skipped, so a second run costs seconds.
# --arm64 adds the cross build for 64-bit Arm (cmake/aarch64-linux-gnu.cmake)
# and qemu-user to run its tests.
set -euo pipefail

arm64=0
for arg in "$@"; do
  case "$arg" in
    --arm64) arm64=1 ;;
    *) echo "usage: $0 [--arm64]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake pkg-config
  clang libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev
  libdw-dev
  lldb
  openmpi-bin libopenmpi-dev
  mpich libmpich-dev
  gfortran
  iproute2 util-linux
  python3
  python3-mpi4py
  procps
  slurm-wlm munge
)

# The arm64 libraries through multiarch, beside the host's (each of these is
# Multi-Arch: same, so no host package is removed; the host's copies of the
# shared ones are brought to the same version).
ARM64_PACKAGES=(
  crossbuild-essential-arm64 qemu-user-static
  libcurl4-openssl-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libstdc++6:arm64 libdw1:arm64
)
if ((arm64)); then PACKAGES+=("${ARM64_PACKAGES[@]}"); fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
APT_GET=(apt-get -o DPkg::Lock::Timeout=600)

if ((arm64)) && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  $SUDO "${APT_GET[@]}" update -qq
fi

# Open MPI's development package cannot be installed for arm64 beside the
# host's; the cross build takes its headers from the package file, which is
# kept in apt's archive cache (cmake/foreign_mpi_headers.cmake).
fetch_arm64_mpi_headers() {
  local cache=/var/cache/apt/archives
  compgen -G "$cache/libopenmpi-dev_*_arm64.deb" >/dev/null && return 0
  echo "downloading: libopenmpi-dev:arm64 (headers for the cross build)"
  (cd "$cache" && $SUDO "${APT_GET[@]}" download -qq libopenmpi-dev:arm64)
}

# Installed for the named architecture (PKG:ARCH), else for the host's or for
# all; with arm64 added, dpkg lists a Multi-Arch: same package once per
# architecture.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch="$native|all"
  [[ "$1" == *:* ]] && arch=${1#*:}
  dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null |
    grep -qE "^($arch) install ok installed$"
}

missing=()
for pkg in "${PACKAGES[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done

if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  $SUDO "${APT_GET[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO "${APT_GET[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
if ((arm64)); then fetch_arm64_mpi_headers; fi

# MPICH installs its own mpirun, mpicc and mpi alternatives; Open MPI stays the
# system's default, whichever priority wins.
for name in $(update-alternatives --get-selections | awk '$1 ~ /^mpi/ { print $1 }'); do
  target=$(update-alternatives --list "$name" 2>/dev/null | grep openmpi | head -n 1 || true)
  current=$(readlink "/etc/alternatives/$name" 2>/dev/null || true)
  if [[ -n $target && $current != "$target" ]]; then
    $SUDO update-alternatives --set "$name" "$target" >/dev/null
  fi
done
