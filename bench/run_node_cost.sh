#!/usr/bin/env bash
# The whole node's cost of a traced call, as the iteration time of a paced
# program with the agent's node socket server reading every trace: runs
# bench/run_dravi_bench.sh RUNS times and gives, per operation, each run's
# iteration time added by the library (traced and sent, less untraced, both
# from the same run) and the median over the runs, since on a virtual or
# shared machine one run's difference moves by more than the cost itself.
# Also each run's node processor time added per call, and whether every call
# reached the node socket.
#
#   bench/run_node_cost.sh [BUILD_DIR] [RUNS] [CALLS] [THREADS] [PACE]
#                           build/plain, 9, 100000, 1, 1200
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
runs=${2:-9}
calls=${3:-100000}
threads=${4:-1}
pace=${5:-1200}

out=$(mktemp "${TMPDIR:-/tmp}/node-cost.XXXXXX")
trap 'rm -f "$out" "$out.rows"' EXIT
for ((run = 1; run <= runs; ++run)); do
  echo "== run $run of $runs"
  bench/run_dravi_bench.sh "$build" "$calls" "$threads" "$pace" >"$out"
  grep -E "received|node CPU per call" "$out"
  awk -v run="$run" '
    /^== iteration time/ { on = 1; next }
    /^==/ { on = 0 }
    on && NF == 6 { printf "iteration %s %s %s %s\n", run, $1, $2, $5 }
    /^== node CPU per call/ { match($0, /\([-+0-9.]+\)/); cpu = substr($0, RSTART + 1, RLENGTH - 2) }
    /the node socket received/ { all = ($5 == $7) ? "all" : "not-all" }
    END { printf "node %s %s %s\n", run, cpu, all }' "$out" | tee -a "$out.rows"
done

echo "== over $runs runs: ns added per call to the iteration (traced and sent - untraced, same run)"
awk '
  function median(list, n,   i, j, t, a) {
    split(list, a, " ")
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  $1 == "iteration" { d[$3] = d[$3] " " $5; base[$3] = base[$3] " " $4; n[$3]++ }
  $1 == "node" { cpu = cpu " " $3; runs++; if ($4 == "all") delivered++ }
  END {
    for (op in n)
      printf "%-14s median %+.1f ns (untraced iteration median %.1f ns); each run:%s\n", op,
             median(d[op], n[op]), median(base[op], n[op]), d[op]
    printf "node CPU added per call: median %+.1f ns; each run:%s\n", median(cpu, runs), cpu
    printf "runs in which every call reached the node socket: %d of %d\n", delivered, runs
  }' "$out.rows"
