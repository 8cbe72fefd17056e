#!/usr/bin/env bash
# The cost of libdravi.so per traced MPI call. Runs bench/dravi_bench on one
# rank under mpirun three ways: without the library; with it preloaded and
# ROOT_DIR naming a directory whose node socket a listener drains, so every
# trace is really sent; and with it preloaded but no node socket (traces
# dropped). Prints ns per call and the difference to the run without it.
#
#   bench/run_dravi_bench.sh [BUILD_DIR] [CALLS]   build/plain, 1000000
#
# The build directory needs the targets dravi_bench and dravi.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/plain}")
calls=${2:-1000000}
bench=$build/bench/dravi_bench
lib=$build/dravi/libdravi.so
for file in "$bench" "$lib"; do
  [[ -f $file ]] || { echo "missing $file (build dravi_bench and dravi)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/dravi-bench.XXXXXX")
listener_pid=""
cleanup() {
  [[ -z $listener_pid ]] || kill "$listener_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/node" "$work/vader" "$work/session"

# One rank; as root too; the shared-memory files and the session directory in
# the private directory.
run_bench() {
  timeout 300 mpirun --allow-run-as-root --oversubscribe --mca plm isolated \
    --mca pml ob1 --mca btl self,vader \
    --mca btl_vader_backing_directory "$work/vader" \
    --mca orte_tmpdir_base "$work/session" \
    "$@" -np 1 "$bench" "$calls" </dev/null
}

# Takes one connection on the node socket, reads it to its end and prints the
# number of trace texts received.
drain_node_socket() {
  python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(4)
print("listening", flush=True)
c, _ = s.accept()
count, tail = 0, b""
while True:
    data = c.recv(1 << 20)
    if not data:
        break
    data = tail + data
    count += data.count(b"operation:")
    tail = data[-9:]
print(count, flush=True)
' "$work/node/server.sock" >"$work/listener.out" &
  listener_pid=$!
  local deadline=$((SECONDS + 10))
  until grep -q listening "$work/listener.out"; do
    ((SECONDS < deadline)) || { echo "the listener did not start" >&2; exit 1; }
    sleep 0.1
  done
}

echo "== without libdravi.so"
run_bench | tee "$work/plain.out"

echo "== with libdravi.so, traces sent to a draining node socket"
drain_node_socket
run_bench -x LD_PRELOAD="$lib" -x ROOT_DIR="$work/node" | tee "$work/traced.out"
timeout 30 tail --pid="$listener_pid" -f /dev/null || true
wait "$listener_pid" || true
listener_pid=""
# dravi_bench makes 5 rounds of CALLS calls of each of its 2 operations.
echo "   the node socket received $(tail -n 1 "$work/listener.out") of $((10 * calls)) traces" \
  "(the others were dropped at a full socket)"

echo "== with libdravi.so, no node socket (traces dropped)"
run_bench -x LD_PRELOAD="$lib" -x ROOT_DIR="$work/missing" | tee "$work/dropped.out"

echo "== ns per call, added by the library"
awk '
  FNR == 1 { run++ }
  { ns[run, $1] = $4; ops[$1] = 1 }
  END {
    printf "%-14s %10s %10s %10s %12s %12s\n", "operation", "plain", "sent", "dropped", "sent-plain", "dropped-plain"
    for (op in ops)
      printf "%-14s %10.1f %10.1f %10.1f %12.1f %12.1f\n", op, ns[1, op], ns[2, op], ns[3, op],
             ns[2, op] - ns[1, op], ns[3, op] - ns[1, op]
  }' "$work/plain.out" "$work/traced.out" "$work/dropped.out"
