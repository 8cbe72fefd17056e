#!/usr/bin/env bash
# Installs what is missing, then builds and tests each configuration: the
# whole test suite plain, under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer; then, built with clang, the fuzz targets, each run
# once over its seed corpus and regression inputs (seconds; bench/run_fuzz.sh
# fuzzes for real); last, arm64: the cross build for 64-bit Arm, its tests
# run under qemu-user (skipped, saying so, where qemu-user cannot run). Any
# failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

configs=("${@:-plain asan tsan fuzz arm64}")
read -r -a configs <<<"${configs[*]}"

deps=()
if [[ " ${configs[*]} " == *" arm64 "* ]]; then deps=(--arm64); fi
./scripts/install-deps.sh "${deps[@]}"

# The emulator runs the arm64 loader, which prints its version.
qemu_runs() {
  qemu-aarch64-static -L / /lib/ld-linux-aarch64.so.1 --version >/dev/null 2>&1
}
for config in "${configs[@]}"; do
  case "$config" in
    plain) sanitizer="" ;;
    asan) sanitizer="address" ;;
    tsan) sanitizer="thread" ;;
    fuzz) sanitizer="" ;;
    arm64) sanitizer="" ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  if [[ "$config" == arm64 ]] && ! qemu_runs; then
    echo "=== arm64: skipped: qemu-aarch64-static cannot run arm64 programs on this machine"
    continue
  fi
  echo "=== $config: build"
  if [[ "$config" == fuzz ]]; then
    CC=clang CXX=clang++ cmake -S . -B "build/$config" -DAGENT_FUZZ=ON >/dev/null
  elif [[ "$config" == arm64 ]]; then
    cmake -S . -B "build/$config" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
  else
    cmake -S . -B "build/$config" -DAGENT_SANITIZER="$sanitizer" >/dev/null
  fi
  cmake --build "build/$config" -j2
  echo "=== $config: test"
  ctest --test-dir "build/$config" -j2 --output-on-failure
done
