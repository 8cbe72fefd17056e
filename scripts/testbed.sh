#!/usr/bin/env bash
# Two nodes on one machine, for jobs that span nodes. Each node is a network
# namespace with its own host name (UTS namespace) and mount namespace; a veth
# pair joins them. Needs root. Nothing is added to the machine's own network
# namespace, and no address outside 10.213.0.0/24 (AGENT_TESTBED_NET) is used.
#
#   testbed.sh up                 creates both nodes (a no-op when they are up)
#   testbed.sh down               kills every process inside them, removes them
#   testbed.sh exec NODE CMD...   runs CMD inside node a or b, with this environment
#   testbed.sh run CMD...         up, CMD on this host, down (also on failure, Ctrl-C)
#   testbed.sh pids NODE          process ids inside the node
#
# What a node sees (the layout; STATE is /run/agent-testbed unless
# AGENT_TESTBED_DIR says otherwise):
#   host name node-a / node-b, address NET.1 / NET.2 on veth0, loopback up;
#   /etc/hosts with both names;
#   STATE/node          its own private directory (STATE/nodes/a, STATE/nodes/b
#                       from outside): a deployment tree under it is node-local,
#                       one under any other path is shared by both nodes.
# A node is entered through its holder process, a sleep inside all three
# namespaces whose id is in STATE/a.pid (nsenter -t PID -n -u -m); tools that
# need only some of them find /run/netns/PREFIX-a and STATE/ns/a.uts (and b).
# scripts/testbed-rsh enters a node as ssh would (clean environment, login
# shell); MPI launchers take it as their remote shell.
set -euo pipefail

STATE=${AGENT_TESTBED_DIR:-/run/agent-testbed}
PREFIX=${AGENT_TESTBED_PREFIX:-agtb}
NET=${AGENT_TESTBED_NET:-10.213.0}
NODES=(a b)
UP_TIMEOUT=10     # seconds for the veth link to come up
KILL_TIMEOUT=10   # seconds for the processes of a node to end after SIGKILL

die() { echo "testbed: $*" >&2; exit 1; }
netns() { echo "$PREFIX-$1"; }
address() { [[ $1 == a ]] && echo "$NET.1" || echo "$NET.2"; }

check_node() {
  [[ $1 == a || $1 == b ]] || die "no node '$1' (a or b)"
}

holder() { cat "$STATE/$1.pid" 2>/dev/null; }

is_up() {
  [[ -f $STATE/up ]] || return 1
  local n pid
  for n in "${NODES[@]}"; do
    [[ -e /run/netns/$(netns "$n") ]] || return 1
    pid=$(holder "$n") && [[ -n $pid ]] || return 1
    [[ $(stat -L -c %i "/proc/$pid/ns/net" 2>/dev/null) == \
       "$(stat -L -c %i "/run/netns/$(netns "$n")")" ]] || return 1
  done
}

# Processes in any of the node's namespaces.
node_pids() {
  local n=$1 want=()
  [[ -e /run/netns/$(netns "$n") ]] && want+=("$(stat -L -c %i "/run/netns/$(netns "$n")")")
  local pid
  pid=$(holder "$n") && [[ -n $pid ]] &&
    want+=("$(stat -L -c %i "/proc/$pid/ns/mnt" 2>/dev/null)")
  mountpoint -q "$STATE/ns/$n.uts" 2>/dev/null && want+=("$(stat -L -c %i "$STATE/ns/$n.uts")")
  ((${#want[@]})) || return 0
  # Processes that end meanwhile make stat fail.
  { stat -L -c '%n %i' /proc/[0-9]*/ns/{net,mnt,uts} 2>/dev/null || true; } |
    awk -v want=" ${want[*]} " 'index(want, " " $2 " ") { split($1, p, "/"); print p[3] }' |
    sort -un
}

# Kills the node's processes and waits until they are gone: an exiting
# process leaves its namespaces before it is reaped.
kill_node() {
  local n=$1 deadline=$((SECONDS + KILL_TIMEOUT)) pids killed=()
  while pids=$(node_pids "$n") && [[ -n $pids ]]; do
    ((SECONDS < deadline)) || die "processes left in node $n: $(echo $pids)"
    kill -KILL $pids 2>/dev/null || true
    killed+=($pids)
    sleep 0.1
  done
  local pid
  for pid in "${killed[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [[ $(ps -o stat= -p "$pid") != Z* ]]; do
      ((SECONDS < deadline)) || die "process $pid of node $n does not end"
      sleep 0.1
    done
  done
}

down() {
  local n
  for n in "${NODES[@]}"; do kill_node "$n"; done
  for n in "${NODES[@]}"; do
    umount "$STATE/ns/$n.uts" 2>/dev/null || true
    if [[ -e /run/netns/$(netns "$n") ]]; then ip netns del "$(netns "$n")"; fi
  done
  if mountpoint -q "$STATE/ns" 2>/dev/null; then umount "$STATE/ns"; fi
  rm -rf --one-file-system "$STATE"
}

make_node() {
  local n=$1 ns
  ns=$(netns "$n")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  touch "$STATE/ns/$n.uts"
  unshare --uts="$STATE/ns/$n.uts" hostname "node-$n"
  mkdir -p "$STATE/nodes/$n"
}

# The node's own mount namespace, with its hosts file and private directory,
# kept by a holder process: a mount namespace bound to a file could not be
# entered from the other node's.
start_holder() {
  local n=$1 deadline=$((SECONDS + UP_TIMEOUT))
  setsid nsenter --net="/run/netns/$(netns "$n")" --uts="$STATE/ns/$n.uts" -- \
    unshare --mount --propagation private -- sh -ec "
      mount --bind '$STATE/hosts' /etc/hosts
      mount --bind '$STATE/nodes/$n' '$STATE/node'
      echo \$\$ >'$STATE/$n.pid.new'
      exec sleep infinity" </dev/null >/dev/null 2>"$STATE/$n.holder.err" &
  until [[ -s $STATE/$n.pid.new ]]; do
    ((SECONDS < deadline)) || die "node $n did not start: $(cat "$STATE/$n.holder.err")"
    sleep 0.05
  done
  mv "$STATE/$n.pid.new" "$STATE/$n.pid"
}

link_nodes() {
  ip -n "$(netns a)" link add veth0 type veth peer name veth0 netns "$(netns b)"
  local n ns
  for n in "${NODES[@]}"; do
    ns=$(netns "$n")
    # No IPv6 link-local address: the nodes use the test range only.
    ip -n "$ns" link set veth0 addrgenmode none
    ip -n "$ns" addr add "$(address "$n")/24" dev veth0
    ip -n "$ns" link set veth0 up
  done
  local deadline=$((SECONDS + UP_TIMEOUT))
  for n in "${NODES[@]}"; do
    until ip -n "$(netns "$n")" -o link show veth0 | grep -q 'state UP'; do
      ((SECONDS < deadline)) || die "veth0 of node $n did not come up"
      sleep 0.1
    done
  done
}

up() {
  [[ $(id -u) -eq 0 ]] || { echo "testbed: needs root" >&2; exit 77; }
  if is_up; then return 0; fi
  down
  mkdir -p "$STATE/ns" "$STATE/node"
  # Namespace files are bound below a private mount.
  mount --bind "$STATE/ns" "$STATE/ns"
  mount --make-private "$STATE/ns"
  printf '127.0.0.1\tlocalhost\n%s\tnode-a\n%s\tnode-b\n' "$NET.1" "$NET.2" >"$STATE/hosts"
  local n
  for n in "${NODES[@]}"; do make_node "$n"; done
  link_nodes
  for n in "${NODES[@]}"; do start_holder "$n"; done
  touch "$STATE/up"
}

run() {
  trap 'status=$?; trap - EXIT INT TERM; down; exit $status' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  up
  "$@"
}

cmd=${1:-}
shift || true
case "$cmd" in
  up) up ;;
  down) down ;;
  run) (($#)) || die "run needs a command"; run "$@" ;;
  exec)
    (($# >= 2)) || die "usage: testbed.sh exec NODE CMD..."
    check_node "$1"
    is_up || { echo "testbed: not up (testbed.sh up)" >&2; exit 77; }
    node=$1
    shift
    AGENT_TESTBED_DIR=$STATE AGENT_TESTBED_NODE=$node \
      exec nsenter -t "$(holder "$node")" --net --uts --mount --wd="$PWD" -- "$@" ;;
  pids) check_node "${1:-}"; node_pids "$1" ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
