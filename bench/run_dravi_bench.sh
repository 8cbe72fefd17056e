#!/usr/bin/env bash
# The cost of libdravi.so per traced MPI call. Runs bench/dravi_bench on one
# rank under mpirun three ways: without the library; with it preloaded and
# ROOT_DIR naming a directory whose node socket the agent's own server
# (bench/node_sink) serves, so traces are really sent; and with it preloaded
# but no node socket (traces dropped). Prints ns per call, the difference to
# the run without it, and the server's CPU time per million traces received;
# paced, also the iteration's time (the flusher and the server take their
# processor time from the program's when every processor is busy). Last, the
# node's processor time added per call (the program's threads, the library's
# flusher among them, and the server's), from the difference of two runs, so
# with their drift in it. Each run also pairs every round
# with a round of the untraced (PMPI_) calls in the same process, which
# cancels most of a virtual machine's drift from one run to the next.
#
# BENCH_CPUS (a taskset list, say 0) keeps the program, its flusher and the
# server on those processors, so that what the flusher and the server take
# comes out of the program's iterations, as on a node whose every processor
# runs a rank.
#
#   bench/run_dravi_bench.sh [BUILD_DIR] [CALLS] [THREADS] [PACE] [ROUNDS]
#                                         build/plain, 1000000, 1, 0, 7
#
# THREADS threads call at once, ROUNDS rounds of CALLS calls each; PACE
# turns of an empty loop between two calls let the server keep up, so that
# every call is delivered (compare the calls received, a folded trace
# counting the calls it stands for, with the calls made). DRAVI_LIB names
# another build of the library to time (an older one, say). The build directory needs the targets
# dravi_bench, dravi and node_sink.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/plain}")
calls=${2:-1000000}
threads=${3:-1}
pace=${4:-0}
rounds=${5:-7}
bench=$build/bench/dravi_bench
lib=${DRAVI_LIB:-$build/dravi/libdravi.so}
sink=$build/bench/node_sink
for file in "$bench" "$lib" "$sink"; do
  [[ -f $file ]] || { echo "missing $file (build dravi_bench, dravi and node_sink)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dravi-bench.XXXXXX")
listener_pid=""
cleanup() {
  [[ -z $listener_pid ]] || kill "$listener_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/node" "$work/vader" "$work/session"

pin=()
[[ -z ${BENCH_CPUS:-} ]] || pin=(taskset -c "$BENCH_CPUS")

# One rank; as root too; the shared-memory files and the session directory in
# the private directory.
run_bench() {
  timeout 300 "${pin[@]}" mpirun --allow-run-as-root --oversubscribe --mca plm isolated \
    --mca pml ob1 --mca btl self,vader \
    --mca btl_vader_backing_directory "$work/vader" \
    --mca orte_tmpdir_base "$work/session" \
    "$@" -np 1 "$bench" "$calls" "$threads" "$pace" "$rounds" </dev/null
}

# Serves the node socket with the agent's server until the traced program
# has closed its connection.
serve_node_socket() {
  "${pin[@]}" "$sink" "$work/node/server.sock" >"$work/listener.out" &
  listener_pid=$!
  local deadline=$((SECONDS + 10))
  until grep -q listening "$work/listener.out"; do
    ((SECONDS < deadline)) || { echo "the node socket server did not start" >&2; exit 1; }
    sleep 0.1
  done
}

echo "== without libdravi.so"
run_bench | tee "$work/plain.out"

echo "== with libdravi.so, traces sent to the agent's node socket server"
serve_node_socket
run_bench -x LD_PRELOAD="$lib" -x ROOT_DIR="$work/node" | tee "$work/traced.out"
# A listener whose peer never came would wait for ever: it goes at the bound.
timeout 30 tail --pid="$listener_pid" -f /dev/null || kill "$listener_pid" 2>/dev/null || true
wait "$listener_pid" || true
listener_pid=""
# dravi_bench makes ROUNDS traced rounds of CALLS calls of each of its 3
# operations in each thread, and MPI_Init_thread, one MPI_Comm_dup and one
# MPI_Irecv a thread and MPI_Finalize.
received=$(awk '$1 == "traces" { print $2 }' "$work/listener.out")
received_calls=$(awk '$1 == "calls" { print $2 }' "$work/listener.out")
dropped=$(awk '$1 == "dropped" { print $2 }' "$work/traced.out")
echo "   the node socket received ${received_calls:-?} of $((3 * rounds * calls * threads + 2 * threads + 2))" \
  "calls in ${received:-?} traces; the library dropped ${dropped:-?}" \
  "(the node socket not keeping up)"
echo "   node socket server CPU: $(awk '$1 == "cpu_ms_per_million" { print $2 }' \
  "$work/listener.out") ms per million traces received"

echo "== with libdravi.so, no node socket (traces dropped)"
run_bench -x LD_PRELOAD="$lib" -x ROOT_DIR="$work/missing" | tee "$work/dropped.out"

echo "== ns per call, added by the library"
awk '
  FNR == 1 { run++ }
  /ns\/call/ {
    ns[run, $1] = $4; ops[$1] = 1
    if (match($0, /iteration [0-9.]+/)) it[run, $1] = substr($0, RSTART + 10, RLENGTH - 10)
  }
  END {
    printf "%-14s %10s %10s %10s %12s %12s\n", "operation", "plain", "sent", "dropped", "sent-plain", "dropped-plain"
    for (op in ops)
      printf "%-14s %10.1f %10.1f %10.1f %12.1f %12.1f\n", op, ns[1, op], ns[2, op], ns[3, op],
             ns[2, op] - ns[1, op], ns[3, op] - ns[1, op]
    for (op in ops) if ((1, op) in it) {
      if (!header++) print "== iteration time (paced), ns"
      printf "%-14s %10.1f %10.1f %10.1f %12.1f %12.1f\n", op, it[1, op], it[2, op], it[3, op],
             it[2, op] - it[1, op], it[3, op] - it[1, op]
    }
  }' "$work/plain.out" "$work/traced.out" "$work/dropped.out"

made=$((3 * rounds * calls * threads))
echo "== paired in each run: the traced round less the untraced (PMPI_) round beside it, ns"
awk '
  FNR == 1 { run++ }
  $1 == "paired" { call[run, $2] = $4; it[run, $2] = $6; ops[$2] = 1 }
  END {
    printf "%-14s %10s %10s %10s %10s %10s %10s\n", "operation", "plain", "", "sent", "", "dropped", ""
    printf "%-14s %10s %10s %10s %10s %10s %10s\n", "", "call", "iteration", "call", "iteration", "call", "iteration"
    for (op in ops)
      printf "%-14s %10s %10s %10s %10s %10s %10s\n", op, call[1, op], it[1, op], call[2, op],
             it[2, op], call[3, op], it[3, op]
  }' "$work/plain.out" "$work/traced.out" "$work/dropped.out"
# The untraced rounds cost both runs alike: the difference of the runs'
# processor time is what the traced calls added.
awk -v made="$made" -v sink_ms="$(awk '$1 == "cpu_ms" { print $2 }' "$work/listener.out")" '
  $1 == "cpu_ms" { cpu[FILENAME] = $2 }
  $1 == "flusher_ns_per_call" { flusher = $2 }
  END {
    added = (cpu[ARGV[2]] - cpu[ARGV[1]] + sink_ms) * 1e6 / made
    printf "== node CPU per call added by the library (%+.1f ns); of which the flusher %.1f ns," \
           " the server %.1f ns\n", added, flusher, sink_ms * 1e6 / made
  }' "$work/plain.out" "$work/traced.out"
