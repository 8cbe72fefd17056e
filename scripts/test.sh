#!/usr/bin/env bash
# Installs what is missing, then builds and tests each configuration: the
# whole test suite plain, under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer; then, built with clang, the fuzz targets, each run
# once over its seed corpus and regression inputs (seconds; bench/run_fuzz.sh
# fuzzes for real). Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

configs=("${@:-plain asan tsan fuzz}")
read -r -a configs <<<"${configs[*]}"
for config in "${configs[@]}"; do
  case "$config" in
    plain) sanitizer="" ;;
    asan) sanitizer="address" ;;
    tsan) sanitizer="thread" ;;
    fuzz) sanitizer="" ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  echo "=== $config: build"
  if [[ "$config" == fuzz ]]; then
    CC=clang CXX=clang++ cmake -S . -B "build/$config" -DAGENT_FUZZ=ON >/dev/null
  else
    cmake -S . -B "build/$config" -DAGENT_SANITIZER="$sanitizer" >/dev/null
  fi
  cmake --build "build/$config" -j2
  echo "=== $config: test"
  ctest --test-dir "build/$config" -j2 --output-on-failure
done
