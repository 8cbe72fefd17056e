#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: plain, under AddressSanitizer + UndefinedBehaviorSanitizer, and under
# ThreadSanitizer. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

configs=("${@:-plain asan tsan}")
read -r -a configs <<<"${configs[*]}"
for config in "${configs[@]}"; do
  case "$config" in
    plain) sanitizer="" ;;
    asan) sanitizer="address" ;;
    tsan) sanitizer="thread" ;;
    *) echo "unknown configuration: $config" >&2; exit 2 ;;
  esac
  echo "=== $config: build"
  cmake -S . -B "build/$config" -DAGENT_SANITIZER="$sanitizer" >/dev/null
  cmake --build "build/$config" -j2
  echo "=== $config: test"
  ctest --test-dir "build/$config" -j2 --output-on-failure
done
