#!/usr/bin/env bash
# A Slurm cluster on the two nodes of the test bed (scripts/testbed.sh):
# munged and slurmctld in node a, one slurmd in each node, their configuration,
# state and logs in STATE/slurm (never /etc/slurm). Needs root.
#
#   testbed-slurm.sh up          nodes up, then the daemons, until both nodes
#                                are idle (a no-op when they are up)
#   testbed-slurm.sh down        stops the daemons and every job step
#   testbed-slurm.sh run CMD...  up, CMD on this host, then the whole test bed
#                                down (also on failure, Ctrl-C)
#   testbed-slurm.sh env         the variables a client command needs
#
# Clients (srun, sbatch, squeue, scancel) run inside a node with SLURM_CONF set:
#   testbed.sh exec a env SLURM_CONF=STATE/slurm/slurm.conf srun -N2 -n6 ...
# Ports: slurmctld 6817 and slurmd 6818 on the nodes' addresses, srun 20000-20999:
# all away from the debug servers' 10000-15119. Each node's CPU count (3 unless
# AGENT_TESTBED_CPUS says otherwise) is declared, not taken from the machine.
# PMIx's per-step client directory lies in the node's own STATE/node/pmix,
# since both nodes share /tmp.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
TESTBED=$HERE/testbed.sh
STATE=${AGENT_TESTBED_DIR:-/run/agent-testbed}
NET=${AGENT_TESTBED_NET:-10.213.0}
CPUS=${AGENT_TESTBED_CPUS:-3}
SLURM=$STATE/slurm
CONF=$SLURM/slurm.conf
UP_TIMEOUT=60    # seconds for the daemons to start and both nodes to be idle
STOP_TIMEOUT=10  # seconds for a daemon to end after SIGTERM

die() { echo "testbed-slurm: $*" >&2; exit 1; }
in_node() { "$TESTBED" exec "$@"; }
client() { in_node a env SLURM_CONF="$CONF" "$@"; }

write_config() {
  mkdir -p "$SLURM"/{ctld,log,run}
  chmod 700 "$SLURM"
  # A key of its own: the machine's munge key and daemon stay untouched.
  dd if=/dev/urandom of="$SLURM/munge.key" bs=1024 count=1 status=none
  chmod 400 "$SLURM/munge.key"
  cat >"$CONF" <<EOF
ClusterName=agenttb
SlurmctldHost=node-a($NET.1)
SlurmctldPort=6817
SlurmdPort=6818
SrunPortRange=20000-20999
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$SLURM/munge.socket
StateSaveLocation=$SLURM/ctld
SlurmdSpoolDir=$STATE/node/slurmd
SlurmctldPidFile=$SLURM/run/slurmctld.pid
SlurmdPidFile=$SLURM/run/slurmd-%n.pid
SlurmctldLogFile=$SLURM/log/slurmctld.log
SlurmdLogFile=$SLURM/log/slurmd-%n.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SlurmdParameters=config_overrides
ReturnToService=2
MpiDefault=none
KillWait=5
MessageTimeout=10
InactiveLimit=0
MinJobAge=10
PlugStackConfig=$SLURM/plugstack.conf
NodeName=node-a NodeAddr=$NET.1 CPUs=$CPUS State=UNKNOWN
NodeName=node-b NodeAddr=$NET.2 CPUs=$CPUS State=UNKNOWN
PartitionName=tb Nodes=node-a,node-b Default=YES MaxTime=INFINITE State=UP
EOF
  : >"$SLURM/plugstack.conf"
  printf 'PMIxCliTmpDirBase=%s\n' "$STATE/node/pmix" >"$SLURM/mpi.conf"
}

# Starts a daemon in the foreground inside a node, detached from this shell;
# its pid goes to STATE/slurm/run/NAME.pid of this host's view.
start_daemon() {
  local node=$1 name=$2
  shift 2
  setsid "$TESTBED" exec "$node" "$@" </dev/null >>"$SLURM/log/$name.out" 2>&1 &
  echo $! >"$SLURM/run/$name.started"
}

daemon_pids() {
  local node
  for node in a b; do "$TESTBED" pids "$node"; done |
    while read -r pid; do
      case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
        munged | slurmctld | slurmd | slurmstepd) echo "$pid" ;;
      esac
    done
}

wait_idle() {
  local deadline=$((SECONDS + UP_TIMEOUT)) state=""
  until state=$(client sinfo -h -N -o '%N %t' 2>/dev/null) &&
    [[ $(grep -c ' idle$' <<<"$state") == 2 ]]; do
    ((SECONDS < deadline)) || die "nodes not idle after ${UP_TIMEOUT}s: ${state:-no answer}; see $SLURM/log"
    sleep 0.5
  done
}

is_up() {
  [[ -f $SLURM/up ]] && client sinfo -h >/dev/null 2>&1
}

up() {
  "$TESTBED" up
  if is_up; then return 0; fi
  down
  write_config
  local node
  for node in a b; do in_node "$node" mkdir -p "$STATE/node/slurmd" "$STATE/node/pmix"; done
  start_daemon a munged munged -F -f --socket="$SLURM/munge.socket" \
    --key-file="$SLURM/munge.key" --pid-file="$SLURM/run/munged.pid" \
    --log-file="$SLURM/log/munged.log" --seed-file="$SLURM/munged.seed"
  local deadline=$((SECONDS + UP_TIMEOUT))
  until [[ -S $SLURM/munge.socket ]]; do
    ((SECONDS < deadline)) || die "munged did not start: $(cat "$SLURM/log/munged.out")"
    sleep 0.1
  done
  start_daemon a slurmctld slurmctld -D -i -f "$CONF"
  # nsenter into the node, as testbed.sh exec does: ip netns exec would
  # remount /sys, where slurmd looks for its cgroup file system.
  for node in a b; do start_daemon "$node" "slurmd-$node" slurmd -D -f "$CONF"; done
  wait_idle
  touch "$SLURM/up"
}

down() {
  rm -f "$SLURM/up"
  [[ -f $STATE/up ]] || return 0
  local pids deadline=$((SECONDS + STOP_TIMEOUT))
  pids=$(daemon_pids)
  [[ -z $pids ]] || kill -TERM $pids 2>/dev/null || true
  while pids=$(daemon_pids) && [[ -n $pids ]]; do
    if ((SECONDS >= deadline)); then kill -KILL $pids 2>/dev/null || true; fi
    ((SECONDS < deadline + STOP_TIMEOUT)) || die "daemons left: $(echo $pids)"
    sleep 0.1
  done
  rm -rf --one-file-system "$SLURM"
}

run() {
  trap 'status=$?; trap - EXIT INT TERM; "$TESTBED" down; exit $status' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  up
  SLURM_CONF=$CONF "$@"
}

cmd=${1:-}
shift || true
case "$cmd" in
  up) [[ $(id -u) -eq 0 ]] || { echo "testbed-slurm: needs root" >&2; exit 77; }; up ;;
  down) down ;;
  run) (($#)) || die "run needs a command"; run "$@" ;;
  env) echo "SLURM_CONF=$CONF" ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
