#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build/fuzz and runs
# each for SECONDS (default 600), FUZZ_PARALLEL (default 2) at a time. Every
# run starts from a scratch copy of the target's seed corpus and regression
# inputs under build/fuzz/runs/, so the repository stays clean. Prints per
# target the executions, exec/s, coverage (cov, ft), the corpus reached and
# whether anything was found; exits 1 when any target found something.
#
#   bench/run_fuzz.sh [SECONDS] [TARGET...]    e.g. bench/run_fuzz.sh 600 json_text node_unit
set -euo pipefail
cd "$(dirname "$0")/.."

ALL_TARGETS=(command_line node_unit status_merge json_text operation_escape)
seconds=600
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=()
for t in "${@:-${ALL_TARGETS[@]}}"; do
  t=${t%_fuzz}
  [[ " ${ALL_TARGETS[*]} " == *" $t "* ]] || { echo "unknown target: $t" >&2; exit 2; }
  targets+=("$t")
done
parallel=${FUZZ_PARALLEL:-2}

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DAGENT_FUZZ=ON >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}" >/dev/null

stamp=$(date +%Y%m%d-%H%M%S)
runs="$PWD/$build/runs/$stamp"

# Runs one target in its own directory: corpus/, artifacts/ and log.
run_target() {
  local t=$1 dir="$runs/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp fuzz/corpus/"${t}_fuzz"/* "$dir/corpus/"
  if [[ -d fuzz/regression/"${t}_fuzz" ]]; then
    cp fuzz/regression/"${t}_fuzz"/* "$dir/corpus/" 2>/dev/null || true
  fi
  # close_fd_mask=3: the agent's own diagnostics would flood the log; the
  # fuzzer's and the sanitizers' reports still go to it.
  set +e
  "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=20 \
    -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1
  echo $? >"$dir/status"
  set -e
}

# One line per target, from the last status line and the final stats.
report_target() {
  local t=$1 dir="$runs/$1" status last execs rate cov ft corpus found
  status=$(cat "$dir/status")
  last=$(grep -E '^#[0-9]+' "$dir/log" | tail -n 1)
  execs=$(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$dir/log" | grep -oE '[0-9]+$' ||
          sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
  rate=$(grep -oE '^stat::average_exec_per_sec: *[0-9]+' "$dir/log" | grep -oE '[0-9]+$' || echo "?")
  cov=$(grep -oE 'cov: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || echo "?")
  ft=$(grep -oE 'ft: [0-9]+' <<<"$last" | grep -oE '[0-9]+' || echo "?")
  corpus=$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' <<<"$last" | cut -d' ' -f2 || echo "?")
  found=none
  if [[ "$status" != 0 ]] || compgen -G "$dir/artifacts/*" >/dev/null; then
    found="FOUND (exit $status): $(ls "$dir"/artifacts/* 2>/dev/null | tr '\n' ' ')"
  fi
  printf '%-17s %6ss  execs %-11s exec/s %-7s cov %-5s ft %-6s corpus %-10s %s\n' \
    "$t" "$seconds" "$execs" "$rate" "$cov" "$ft" "$corpus" "$found"
  # The run's standard error was closed: replay each finding to show why.
  local artifact
  for artifact in "$dir"/artifacts/*; do
    [[ -f "$artifact" ]] || continue
    "$build/fuzz/${t}_fuzz" "$artifact" >"$artifact.replay" 2>&1 || true
    grep -m 2 -E 'fuzz check failed|ERROR: |runtime error' "$artifact.replay" | sed 's/^/    /' || true
  done
  [[ "$found" == none ]]
}

echo "runs in $runs (logs, corpora, artifacts)"
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
  batch=("${targets[@]:i:parallel}")
  for t in "${batch[@]}"; do run_target "$t" & done
  wait
done

failed=0
for t in "${targets[@]}"; do
  report_target "$t" || failed=1
done
exit $failed
