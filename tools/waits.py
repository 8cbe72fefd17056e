"""Who waits for whom in a job, from each rank's newest trace: which ranks
are in a call, what each call waits for (in world ranks), which ranks can
still move, the deadlocks among those that cannot, and the stragglers.

A rank can move when it is out of a call, in a call that does not block, in
a call entered less than SETTLE_S ago (its state is not settled yet, and a
snapshot of newest traces taken across ranks at slightly different times
would otherwise show exchanges that match as cycles), or waiting on someone
who can move: for a receive from any source, any member; for a collective
or a wait on all requests, every member or peer awaited. A point-to-point
wait is also met by a peer that is in the matching call (a send to it for
its receive, and the other way round). What the traces cannot say (an
unknown communicator, a member never seen, a request of unknown making)
counts as able to move, so that every deadlock named is one the traces
show.
"""

SETTLE_S = 2.0

# Keys that only traces of the current library form carry; a job whose
# traces have none of them says nothing of whether a rank is in a call.
NEW_KEYS = ("comm", "comm_rank", "peer", "req_op", "lasted", "returned", "calls",
            "thread")


def base_operation(operation):
    """MPI_Iallreduce -> MPI_Allreduce, so that a nonblocking collective
    meets the blocking one of the same kind."""
    if operation.startswith("MPI_I") and not operation.startswith("MPI_Init"):
        return "MPI_" + operation[5].upper() + operation[6:]
    return operation


def blocks(operation):
    """Whether a call of this operation can wait on other ranks (waits are
    judged by their requests)."""
    if operation.startswith(("MPI_Test", "MPI_Start", "MPI_Init", "MPI_Finalize",
                             "MPI_Request", "MPI_Cancel", "MPI_Pready",
                             "MPI_Parrived")):
        return False
    if operation.startswith("MPI_I") or operation.endswith("_init"):
        return False
    return operation != "MPI_Mrecv"


def number(value):
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def split_list(value):
    return str(value).split(",") if value not in (None, "") else []


class Rank:
    """One world rank's state: its rank entry and its newest trace."""

    def __init__(self, rank, entry, trace, arrived, known, now):
        self.rank = rank
        self.entry = entry or {}
        self.trace = trace
        self.arrived = arrived
        self.in_call = None
        self.in_call_s = None
        self.out_s = None      # seconds since its last call returned
        if trace is not None and known:
            self._timing(trace, arrived, now)
        self.items = []        # what its call waits for: see Job._plan
        self.item_ranks = []   # the world ranks of each item, None when unknown
        self.mode = "all"      # all items needed, or "any" one of them
        self.blocked = False   # in a blocking call, settled
        self.waits_for = []

    def _timing(self, trace, arrived, now):
        since = max(0.0, now - arrived) if isinstance(arrived, (int, float)) else 0.0
        returned = number(trace.get("returned"))
        if returned is not None:
            self.in_call = False
            self.out_s = returned + since
            return
        self.in_call = True
        self.in_call_s = (number(trace.get("lasted")) or 0.0) + since

    @property
    def operation(self):
        return self.trace.get("operation", "?") if self.trace else None

    @property
    def ended(self):
        """Its program has ended, or it is past its last MPI call."""
        return self.entry.get("status") == 2 or self.operation == "MPI_Finalize"


class Job:
    """The analysis of one job: ranks maps world rank -> (rank entry or
    None, newest trace or None, arrival time); traces are all trace maps the
    job sent, for the communicators' members."""

    def __init__(self, ranks, traces, now):
        self.known = any(key in trace for trace in traces for key in NEW_KEYS)
        self.ranks = {rank: Rank(rank, entry, trace, arrived, self.known, now)
                      for rank, (entry, trace, arrived) in ranks.items()}
        self.members = {}  # comm -> {comm rank: world rank}
        self.sizes = {}    # comm -> its size
        for trace in traces:
            self._learn(trace)
        self.arrived = {}  # (comm, collective) -> world ranks in it
        if self.known:
            for state in self.ranks.values():
                self._plan(state)
                for item in state.items:
                    if item[0] == "coll":
                        self.arrived.setdefault(item[1:], set()).add(state.rank)
            for state in self.ranks.values():
                state.item_ranks = [self._item_ranks(state, item) for item in state.items]
                state.waits_for = sorted(set().union(*(r or [] for r in state.item_ranks)))
        self.movable = self._movable()
        self.deadlocks = self._deadlocks()
        self.stragglers = self._stragglers()

    # Communicators ---------------------------------------------------------

    def _learn(self, trace):
        world = trace.get("rank")
        if not str(world).isdigit():
            return
        pairs = [(trace.get("comm"), trace.get("comm_rank"), trace.get("size"))]
        pairs += zip(split_list(trace.get("req_comm")), split_list(trace.get("req_comm_rank")),
                     [None] * 8)
        for comm, comm_rank, size in pairs:
            if comm in (None, "-", "self") or not str(comm_rank).isdigit():
                continue
            self.members.setdefault(comm, {})[int(comm_rank)] = int(world)
            if str(size).isdigit() and int(size) > 0:
                self.sizes[comm] = int(size)

    def world_members(self, comm):
        """The communicator's world ranks, or None when not all are known."""
        if comm == "0":
            size = self.sizes.get("0", 0)
            return list(range(max(size, len(self.ranks))))
        members = self.members.get(comm, {})
        if comm not in self.sizes or len(members) < self.sizes[comm]:
            return None
        return sorted(members.values())

    def to_world(self, comm, comm_rank):
        if comm == "0":
            return int(comm_rank)
        return self.members.get(comm, {}).get(int(comm_rank))

    # What each call waits for ----------------------------------------------

    def _plan(self, state):
        """Fills state.items: ("p2p", direction, comm, peer comm rank or
        "any", tag) for a point-to-point wait, ("coll", comm, operation) for
        a collective, ("unknown",) for what the trace cannot tell."""
        trace = state.trace
        if not state.in_call or state.ended or not blocks(state.operation):
            return
        operation = state.operation
        if operation.startswith("MPI_Wait"):
            state.items = self._request_items(trace)
            state.mode = "any" if operation in ("MPI_Waitany", "MPI_Waitsome") else "all"
        elif "remote_size" in trace or trace.get("comm") in (None, "self"):
            state.items = [("unknown",)] if trace.get("comm") != "self" else []
        elif "peer" in trace:
            state.items = self._p2p_items(operation, trace.get("comm"), trace.get("peer"),
                                          trace.get("tag"))
        else:
            state.items = [("coll", trace["comm"], operation)]
        state.blocked = state.in_call_s is not None and state.in_call_s >= SETTLE_S

    @staticmethod
    def _p2p_items(operation, comm, peer, tag):
        peers = split_list(peer)
        if "Sendrecv" in operation and len(peers) == 2:
            directions = ["send", "recv"]
        else:
            directions = ["send" if "send" in operation.lower() else "recv"] * len(peers)
        return [("p2p", direction, comm, p, tag) for direction, p in zip(directions, peers)
                if p != "null"]

    def _request_items(self, trace):
        lists = [split_list(trace.get(key)) for key in
                 ("req_op", "req_peer", "req_tag", "req_comm", "req_comm_rank")]
        items = []
        for op, peer, tag, comm, _ in zip(*lists):
            if "-" in (op, peer, comm) or comm == "self":
                items.append(("unknown",))
            elif peer == "all":
                items.append(("coll", comm, base_operation(op)))
            elif peer != "null":
                items.extend(self._p2p_items(op, comm, peer, tag))
        return items or [("unknown",)]

    def _item_ranks(self, state, item):
        """The world ranks an item waits on, or None when unknown."""
        if item[0] == "p2p":
            _, _, comm, peer, _ = item
            if peer == "any":
                members = self.world_members(comm)
                return None if members is None else [r for r in members if r != state.rank]
            return None if not peer.isdigit() else _listed(self.to_world(comm, peer))
        if item[0] == "coll":
            # Those in it too: in the blocking form, or waiting on the
            # nonblocking form's request.
            members = self.world_members(item[1])
            arrived = self.arrived.get(item[1:], ())
            return None if members is None else \
                [r for r in members if r != state.rank and r not in arrived]
        return None

    # Who can move ----------------------------------------------------------

    def _met(self, state, item, ranks, movable):
        if ranks is None:
            return True
        # A rank that never reported may be anywhere.
        moves = [r in movable or r not in self.ranks for r in ranks]
        if item[0] == "coll":
            return all(moves)
        return any(m or self._matches(state, item, r) for m, r in zip(moves, ranks))

    def _matches(self, state, item, peer):
        """Whether `peer` is in the call that meets the p2p `item`."""
        other = self.ranks.get(peer)
        if other is None or not other.in_call:
            return False
        _, direction, comm, _, tag = item
        mine = self._comm_rank(state, comm)
        for theirs in other.items:
            if theirs[0] != "p2p" or theirs[1] == direction or theirs[2] != comm:
                continue
            if theirs[3] not in (str(mine), "any" if direction == "send" else None):
                continue
            if "any" in (tag, theirs[4]) or tag == theirs[4] or None in (tag, theirs[4]):
                return True
        return False

    def _comm_rank(self, state, comm):
        if comm == "0":
            return state.rank
        return next((comm_rank for comm_rank, world in self.members.get(comm, {}).items()
                     if world == state.rank), None)

    def _movable(self):
        movable = {r for r, s in self.ranks.items() if not s.blocked and not s.ended}
        waiters = {}
        for state in self.ranks.values():
            for rank in state.waits_for:
                waiters.setdefault(rank, set()).add(state.rank)
        queue = [s for s in self.ranks.values() if s.blocked]
        while queue:
            state = queue.pop()
            if state.rank in movable:
                continue
            met = [self._met(state, item, ranks, movable)
                   for item, ranks in zip(state.items, state.item_ranks)]
            if (any(met) if state.mode == "any" else all(met)):
                movable.add(state.rank)
                queue.extend(self.ranks[r] for r in waiters.get(state.rank, ())
                             if r not in movable)
        return movable

    def stuck(self):
        return sorted(r for r, s in self.ranks.items() if s.blocked and r not in self.movable)

    def _deadlocks(self):
        """The strongly connected sets with a cycle among the stuck ranks."""
        stuck = set(self.stuck())
        edges = {r: [w for w in self.ranks[r].waits_for if w in stuck] for r in stuck}
        found = []
        for component in strongly_connected(sorted(stuck), edges):
            if len(component) > 1 or component[0] in edges[component[0]]:
                found.append(sorted(component))
        return sorted(found)

    def _stragglers(self):
        """Ranks out of a call that every rank in a blocking call waits for,
        directly or through others."""
        waiting = {r for r, s in self.ranks.items() if s.in_call and s.waits_for}
        waiters = {}
        for r in waiting:
            for w in self.ranks[r].waits_for:
                waiters.setdefault(w, set()).add(r)
        found = []
        for rank, state in sorted(self.ranks.items()):
            if state.in_call is not False or rank not in waiters:
                continue
            reached, todo = set(), [rank]
            while todo:
                for w in waiters.get(todo.pop(), ()):
                    if w not in reached:
                        reached.add(w)
                        todo.append(w)
            if reached >= waiting - {rank}:
                found.append(rank)
        return found


def _listed(value):
    return None if value is None else [value]


def strongly_connected(nodes, edges):
    """Tarjan's components, iteratively (a ring of 768 ranks is deep)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for root in nodes:
        if root in index:
            continue
        work = [(root, 0)]
        while work:
            node, at = work.pop()
            if at == 0:
                index[node] = low[node] = len(index)
                stack.append(node)
                on_stack.add(node)
            descended = False
            for i in range(at, len(edges[node])):
                nxt = edges[node][i]
                if nxt not in index:
                    work.append((node, i + 1))
                    work.append((nxt, 0))
                    descended = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if descended:
                continue
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                found.append(component)
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
    return found
