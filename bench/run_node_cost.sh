#!/usr/bin/env bash
# The whole node's cost of a traced call, as the iteration time of a paced
# program with the agent's node socket server reading every trace: runs
# bench/run_dravi_bench.sh RUNS times with the program, its flusher and the
# server kept on one processor (BENCH_CPUS, 0 unless set), so that what the
# flusher and the server take comes out of the program's iterations, as on a
# node whose every processor runs a rank. Each run pairs every traced round
# with an untraced (PMPI_) round in the same process; this gives, per
# operation, each run's paired iteration difference and their median, beside
# the same measure without the library (the measure's own spread). Also
# whether every call reached the node socket.
#
#   bench/run_node_cost.sh [BUILD_DIR] [RUNS] [CALLS] [THREADS] [PACE] [ROUNDS]
#                           build/plain, 5, 20000, 1, 6500, 42
#
# PACE 6500 is about 2 us of work between two calls on a 2026 x86-64 server.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
runs=${2:-5}
calls=${3:-20000}
threads=${4:-1}
pace=${5:-6500}
rounds=${6:-42}
export BENCH_CPUS=${BENCH_CPUS:-0}

out=$(mktemp "${TMPDIR:-/tmp}/node-cost.XXXXXX")
trap 'rm -f "$out" "$out.rows"' EXIT
for ((run = 1; run <= runs; ++run)); do
  echo "== run $run of $runs"
  bench/run_dravi_bench.sh "$build" "$calls" "$threads" "$pace" "$rounds" >"$out"
  grep -E "received|^MPI_.*iteration" "$out"
  awk -v run="$run" '
    FNR == 1 { form = "plain" }
    /^== with libdravi.so, traces sent/ { form = "sent" }
    /^== with libdravi.so, no node socket/ { form = "dropped" }
    $1 == "paired" && form != "dropped" { printf "paired %s %s %s %s\n", run, form, $2, $6 }
    /the node socket received/ { printf "delivered %s %s\n", run, ($5 == $7) ? "all" : "not-all" }
  ' "$out" | tee -a "$out.rows"
done

echo "== over $runs runs: ns added per iteration (traced round - untraced round, same process)"
awk '
  function median(list, n,   i, j, t, a) {
    split(list, a, " ")
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  $1 == "paired" { d[$4, $3] = d[$4, $3] " " $5; n[$4, $3]++; ops[$4] = 1 }
  $1 == "delivered" { runs++; if ($3 == "all") delivered++ }
  END {
    for (op in ops)
      printf "%-14s traced and sent: median %+.1f ns, each run:%s; without the library: median %+.1f ns, each run:%s\n",
             op, median(d[op, "sent"], n[op, "sent"]), d[op, "sent"],
             median(d[op, "plain"], n[op, "plain"]), d[op, "plain"]
    printf "runs in which every call reached the node socket: %d of %d\n", delivered, runs
  }' "$out.rows"
