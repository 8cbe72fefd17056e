#!/usr/bin/env bash
# The whole system on one machine, in about a minute: installs what is
# missing, builds the agent, installs a deployment tree, starts the
# development HTTPS server (tools/dev_server.py) with a throw-away CA, runs a
# 4-rank MPI program under mpirun through the agent, attaches lldb to every
# rank's debug server and continues it, then shows what the server received.
# Everything it starts is stopped on the way out, also on failure or Ctrl-C.
#
#   ./scripts/demo.sh            builds in build/plain (AGENT_BUILD_DIR overrides)
#
# Files of the run stay in BUILD/demo/: the tree (root/, with the agents'
# logs in root/rank*/agent.log), records.jsonl (every request the server
# got), mpirun.out, lldb-rank*.log.
set -euo pipefail
# No job control: a background command then stays in this process group, and
# setsid below makes mpirun (not a fork of it) the leader of its own session.
set +m
cd "$(dirname "$0")/.."
repo=$(pwd)

RANKS=4
RANK_TIMEOUT=90    # every rank entry at the server: a launch takes 5 s, the
                   # local master forwards the others' every 5 s
LLDB_TIMEOUT=120   # one lldb client: attach, continue, the program's end
TRACE_TIMEOUT=30   # the traces of every rank's MPI_Finalize
STOP_TIMEOUT=15    # mpirun ending its ranks after SIGTERM

build=$(realpath -m "${AGENT_BUILD_DIR:-build/plain}")
demo="$build/demo"
root="$demo/root"
records="$demo/records.jsonl"
example="$build/examples/mpi_hello"
show_records=(python3 "$repo/tools/show_records.py")

mpirun_pid="" server_pid="" waiter_pid="" private_dirs=() lldb_pids=()

say() { printf '%s\n' "$*"; }
step() { printf '==> %s\n' "$*"; }
short() { printf '%s' "${1#"$repo"/}"; }

# Shows what the server has received so far and ends the demo.
fail() {
  say "FAILED: $*"
  if [[ -s $records ]]; then
    say "What the server received so far:"
    "${show_records[@]}" show "$records" | sed 's/^/  /'
  fi
  say "Files of this run: $(short "$demo")/"
  exit 1
}

# Runs a wait of show_records.py in the background, so that a signal to this
# script is handled at once rather than after the wait. It gives up early when
# mpirun or the dev server ends.
wait_records() {
  "${show_records[@]}" wait "$records" --ranks "$RANKS" \
    --while-pid "$mpirun_pid" --while-pid "$server_pid" "$@" \
    2>"$demo/wait.err" &
  waiter_pid=$!
  local status=0
  wait "$waiter_pid" || status=$?
  waiter_pid=""
  return "$status"
}

running() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $stat != Z* ]]
}

# Why a wait of wait_records gave up, with the output of what has ended.
explain_wait() {
  say "    $(cat "$demo/wait.err")"
  if ! running "$server_pid"; then
    say "    the dev server has ended:"
    tail -n 5 "$demo/server.err" | sed 's/^/      /'
  fi
  if ! running "$mpirun_pid"; then
    say "    mpirun has ended:"
    tail -n 20 "$demo/mpirun.out" | sed 's/^/      /'
  fi
}

job_alive() { [[ -n $mpirun_pid ]] && pgrep -s "$mpirun_pid" >/dev/null; }

# The agents wait 300 s after their program has ended, by design. SIGTERM
# makes mpirun end its ranks (it escalates to SIGKILL by itself); whatever is
# left of the job's session after that is killed.
stop_job() {
  kill -TERM "$mpirun_pid" 2>/dev/null || true
  local deadline=$((SECONDS + STOP_TIMEOUT))
  while job_alive && ((SECONDS < deadline)); do sleep 0.5; done
  if job_alive; then pkill -KILL -s "$mpirun_pid" || true; fi
  wait "$mpirun_pid" 2>/dev/null || true
  mpirun_pid=""
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in $waiter_pid "${lldb_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n $mpirun_pid ]] && stop_job
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  ((${#private_dirs[@]} == 0)) || rm -rf "${private_dirs[@]}"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "Packages"
./scripts/install-deps.sh

step "Build in $(short "$build"): agent agent_https dravi mpi_hello (a first build takes a minute or two)"
rm -rf "$demo"
mkdir -p "$demo"
if ! { cmake -S . -B "$build" &&
       cmake --build "$build" -j2 --target agent agent_https dravi mpi_hello; } \
     >"$demo/build.log" 2>&1; then
  tail -n 30 "$demo/build.log"
  fail "the build failed (whole output in $(short "$demo")/build.log)"
fi

cmake --install "$build" --prefix "$root" >"$demo/install.log"

step "Development server (HTTPS on loopback, throw-away CA in $(short "$demo")/certs)"
python3 tools/dev_server.py --bind 127.0.0.1 --port 0 --cert-dir "$demo/certs" \
  --record "$records" >"$demo/server.out" 2>"$demo/server.err" &
server_pid=$!
deadline=$((SECONDS + 30))
until grep -q '^listening ' "$demo/server.out"; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$demo/server.err"; fail "the dev server did not start"; }
  ((SECONDS < deadline)) || fail "the dev server did not listen within 30 s"
  sleep 0.2
done
read -r _ _ port ca_file < <(head -n 1 "$demo/server.out")
cp "$ca_file" "$root/talvik/ca.crt"
say "    https://127.0.0.1:$port"
say "    deployment tree $(short "$root"):"
say "      $(cd "$root" && find . -type f | sed 's|^\./||' | sort | paste -sd ' ')"

# Open MPI's shared-memory files and session directory go to private
# directories, removed at the end whatever happens to the job.
shm_base=/dev/shm
[[ -d $shm_base && -w $shm_base ]] || shm_base=${TMPDIR:-/tmp}
private_dirs+=("$(mktemp -d "$shm_base/agent-demo.XXXXXX")")
private_dirs+=("$(mktemp -d "${TMPDIR:-/tmp}/agent-demo-ompi.XXXXXX")")

step "mpirun -np $RANKS $(short "$root")/bin/agent -a 127.0.0.1 -p $port -n demo $(short "$example")"
# A session of its own, so that every process of the job can be found again.
setsid mpirun --allow-run-as-root --oversubscribe --mca plm isolated \
  --mca pml ob1 --mca btl self,vader \
  --mca btl_vader_backing_directory "${private_dirs[0]}" \
  --mca orte_tmpdir_base "${private_dirs[1]}" \
  -np "$RANKS" "$root/bin/agent" -a 127.0.0.1 -p "$port" -n demo "$example" \
  </dev/null >"$demo/mpirun.out" 2>&1 &
mpirun_pid=$!
say "    waiting for the reports of all $RANKS ranks (each agent launches lldb-server;"
say "    the local master forwards the others' reports every 5 s)"
started=$SECONDS
if ! wait_records --timeout "$RANK_TIMEOUT"; then
  explain_wait
  fail "not every rank was reported"
fi
say "    all $RANKS ranks reported after $((SECONDS - started)) s"

step "lldb on every rank: gdb-remote 127.0.0.1:PORT, then continue"
mapfile -t ports < <("${show_records[@]}" ports "$records")
((${#ports[@]} == RANKS)) || fail "only ${#ports[@]} of $RANKS debug servers run"
for line in "${ports[@]}"; do
  read -r rank rank_port <<<"$line"
  timeout "$LLDB_TIMEOUT" lldb --batch -o "gdb-remote 127.0.0.1:$rank_port" -o continue \
    </dev/null >"$demo/lldb-rank$rank.log" 2>&1 &
  lldb_pids+=($!)
done
lldb_failed=0
for i in "${!ports[@]}"; do
  read -r rank rank_port <<<"${ports[i]}"
  lldb_status=0
  wait "${lldb_pids[i]}" || lldb_status=$?
  outcome=$(grep -o 'Process [0-9]* exited with status = [0-9]*' "$demo/lldb-rank$rank.log" || true)
  if [[ $lldb_status -ne 0 || -z $outcome || $outcome != *"status = 0" ]]; then
    lldb_failed=1
    outcome="${outcome:-no exit seen} (lldb status $lldb_status, see $(short "$demo")/lldb-rank$rank.log)"
  fi
  say "    rank $rank  port $rank_port  ${outcome}"
done
lldb_pids=()
say "    the program's output:"
cat "$demo"/lldb-rank*.log | grep '^rank [0-9]' | sed 's/^/      /' || true
((lldb_failed == 0)) || fail "the program did not end well on every rank"

say "    waiting for the traces of all $RANKS ranks (the local master forwards them every second)"
if ! wait_records --traces --timeout "$TRACE_TIMEOUT"; then
  explain_wait
  fail "the traces of some ranks did not arrive"
fi

step "What the server received"
"${show_records[@]}" show "$records" | sed 's/^/  /'
errors=$(cat "$root"/rank*/agent.log | grep -c '\[ERROR\]' || true)
say "  agent logs ($(short "$root")/rank*/agent.log): ${errors} errors"

step "Stopping mpirun with its agents (they wait 300 s after the program, by design) and the dev server"
stop_job
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""
say "    done; files of this run: $(short "$demo")/"
