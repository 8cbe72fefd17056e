"""Who waits for whom in a job, from each rank's newest trace and the calls
traced before it: which ranks are in a call, what each call still waits for
(in world ranks), which ranks can still move, the deadlocks among those that
cannot, and the stragglers.

A receive, or a request, whose matching operation the traces show already
made is not waited for: messages are counted as MPI matches them, in order
between two ranks of a communicator with a tag; where the counts cannot
decide (wildcards, persistent requests), the call is taken as able to move
and said to be undecided.

A rank can move when it is out of a call, in a run of calls that do not
block (polling), in a call entered less than SETTLE_S ago (a snapshot of
newest traces taken across ranks at slightly different times would
otherwise show exchanges that match as cycles), or waiting on someone who
can move: for a receive from any source, any member; for a collective or a
wait on all requests, every member or peer awaited. What the traces cannot
say (an unknown communicator, a member never seen, a rank without news for
a while) counts as able to move, so that every deadlock named is one the
traces show.
"""

from matching import (SATISFIED, SEND_RECEIVES, UNDECIDED, WAITING, Messages,
                      any_tag, call_name, number, split_list)

SETTLE_S = 2.0

# A rank that claims to be in a call re-announces it about once a second;
# without news for longer than this (or than a few of the periods at which
# the relay can deliver each rank's news, for a large job) it is stopped,
# ended or cut off, and nothing is claimed about it.
STALE_S = 5.0
RATE_WINDOW_S = 10.0

# The most traces a node's relay posts at once: while every post is this
# full, the relay cannot carry every rank's news, and a rank's silence says
# nothing of the rank.
FULL_POST = 256

# Keys that only traces of the current library form carry; a job whose
# traces have none of them says nothing of whether a rank is in a call.
NEW_KEYS = ("comm", "comm_rank", "peer", "req_op", "lasted", "returned", "calls",
            "thread")

# Keys that a re-announcement of a call adds to its trace, and the names of
# its site, which the node adds to the traces of the call once it has found
# them (or drops again once it has forgotten them).
ANNOUNCED = ("lasted", "returned", "calls", "site", "site_fn", "site_error")

# Calls that make a communicator of the same members in the same order.
DUPLICATES = {"MPI_Comm_dup", "MPI_Comm_dup_with_info", "MPI_Comm_idup",
              "MPI_Comm_idup_with_info"}
# Calls that make communicators collectively over their parent, and so are
# counted alike on every member of it.
MAKERS = DUPLICATES | {"MPI_Comm_split", "MPI_Comm_split_type", "MPI_Comm_create",
                       "MPI_Intercomm_create", "MPI_Intercomm_merge", "MPI_Cart_create",
                       "MPI_Cart_sub", "MPI_Graph_create", "MPI_Dist_graph_create",
                       "MPI_Dist_graph_create_adjacent"}

def base_operation(operation):
    """MPI_Iallreduce -> MPI_Allreduce, so that a nonblocking collective
    meets the blocking one of the same kind."""
    operation = call_name(operation)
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
    if operation.startswith("MPI_I") or call_name(operation).endswith("_init"):
        return False
    return operation != "MPI_Mrecv"


def is_new_call(trace, when, previous, previous_when):
    """Whether `trace`, arrived at `when`, is a call of its own and not the
    re-announcement of `previous` (the thread's trace before it): the same
    call, not returned yet, entered no earlier than that arrived."""
    if not any(key in trace for key in ("lasted", "returned")) or previous is None:
        return True
    if "returned" in previous:
        return True
    bare = {k: v for k, v in trace.items() if k not in ANNOUNCED}
    if bare != {k: v for k, v in previous.items() if k not in ANNOUNCED}:
        return True
    lasted = number(trace.get("lasted"))
    if lasted is None or not all(isinstance(t, (int, float)) for t in (when, previous_when)):
        return False
    # Whole seconds, announced up to a second late, and the relay's second.
    return previous_when < when - lasted - 3


class Item:
    """One thing a call waits for: a point-to-point operation ("p2p": its
    direction, communicator, peer as a communicator rank or "any", tag), a
    collective ("coll": its communicator and operation) or what the trace
    cannot tell ("unknown")."""

    __slots__ = ("kind", "direction", "comm", "me", "peer", "tag", "operation", "state",
                 "ranks")

    def __init__(self, kind, comm=None, operation=None, direction=None, me=None, peer=None,
                 tag=None):
        self.kind, self.comm, self.operation = kind, comm, operation
        self.direction, self.me, self.peer, self.tag = direction, me, peer, tag
        self.state = WAITING if kind != "unknown" else UNDECIDED
        self.ranks = None  # the world ranks it waits on, None when not known


class Rank:
    """One world rank's state: its rank entry and its newest trace."""

    def __init__(self, rank, entry, trace, arrived, news):
        self.rank = rank
        self.entry = entry or {}
        self.trace = trace
        self.arrived = arrived
        self.news = news       # when its newest trace of any thread arrived
        self.in_call = None    # true only in a blocking call, with fresh news
        self.in_call_s = None
        self.out_s = None      # seconds since its last call returned
        self.silent_s = None   # seconds without news while it claims a call
        self.polling = False   # in a run of calls that do not block
        self.rate = None       # its calls a second, lately
        self.requests = []     # a wait's requests as items, satisfied ones too
        self.items = []        # what its call still waits for
        self.mode = "all"      # all items needed, or "any" one of them
        self.blocked = False   # in a blocking call, settled
        self.waits_for = []

    def judge(self, now, stale_after):
        trace = self.trace
        since = max(0.0, now - self.arrived) if isinstance(self.arrived, (int, float)) else 0.0
        returned = number(trace.get("returned"))
        if returned is not None:
            self.in_call = False
            self.out_s = returned + since
            return
        news = now - self.news if isinstance(self.news, (int, float)) else since
        if news > stale_after:
            self.silent_s = news
            return
        if not blocks(self.operation):
            self.in_call = False
            self.polling = not self.operation.startswith(("MPI_Init", "MPI_Finalize"))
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
    None, newest trace or None, its arrival, the arrival of the rank's
    newest trace of any thread); traces are the job's (trace map, arrival)
    pairs in the order they came."""

    def __init__(self, ranks, traces, now, posts=()):
        self.known = any(key in trace for trace, _ in traces for key in NEW_KEYS)
        self.ranks = {rank: Rank(rank, *state) for rank, state in ranks.items()}
        self.members = {}  # comm -> {comm rank: world rank}
        self.sizes = {}    # comm -> its size
        self.messages = Messages()
        self._read(traces)
        self._world_members = {}
        self.arrived = {}  # (comm, collective) -> world ranks in it
        self.mismatches = []
        if self.known:
            self._judge(traces, now, posts)
            for state in self.ranks.values():
                if state.in_call and not state.ended:
                    self._plan(state)
            self._place()
        self.waiters = {}  # world rank -> the ranks whose calls wait for it
        for state in self.ranks.values():
            for rank in state.waits_for:
                waiters = self.waiters.get(rank)
                if waiters is None:
                    self.waiters[rank] = waiters = []
                waiters.append(state.rank)
        self.movable = self._movable()
        self.deadlocks = self._deadlocks()
        self.stragglers = self._stragglers()

    # Reading the traces ----------------------------------------------------

    def _read(self, traces):
        previous = {}  # (rank, thread) -> its trace before, and its arrival
        made = {}      # (parent, world rank) -> its calls that made communicators
        for trace, when in traces:
            world = trace.get("rank")
            if not str(world).isdigit():
                continue
            self._learn(trace, int(world))
            key = (world, trace.get("thread", "0"))
            new = is_new_call(trace, when, *previous.get(key, (None, None)))
            previous[key] = (trace, when)
            if not new:
                continue
            count = int(number(trace.get("calls")) or 1)
            self.messages.add(trace, count)
            operation = call_name(trace.get("operation", ""))
            if operation in MAKERS and trace.get("comm") not in (None, "-", "self"):
                made.setdefault((trace["comm"], int(world)), []).append(trace)
        self._learn_made(made)

    def _learn(self, trace, world):
        pairs = [(trace.get("comm"), trace.get("comm_rank"), trace.get("size"))]
        pairs += zip(split_list(trace.get("req_comm")), split_list(trace.get("req_comm_rank")),
                     [None] * 8)
        for comm, comm_rank, size in pairs:
            if comm in (None, "-", "self") or not str(comm_rank).isdigit():
                continue
            self.members.setdefault(comm, {})[int(comm_rank)] = world
            if str(size).isdigit() and int(size) > 0:
                self.sizes[comm] = int(size)

    def _learn_made(self, made):
        """Members of communicators that not all members have used yet, from
        the calls that made them: the n-th call on a parent that made one is
        the same call on each member; a split's colour and key and a
        duplicate's parent give the members in order. A communicator takes
        the one group of such calls that has its size and holds every member
        its own traces show."""
        calls = {}  # (parent, n) -> {parent rank: trace}
        for (parent, _), traces in made.items():
            for n, trace in enumerate(traces):
                calls.setdefault((parent, n), {})[trace.get("comm_rank")] = trace
        groups = []
        for (parent, _), by_rank in calls.items():
            groups.extend(self._made_groups(parent, by_rank))
        by_size = {}
        for group in groups:
            by_size.setdefault(len(group), []).append(group)
        for comm, size in self.sizes.items():
            known = self.members.get(comm, {})
            if comm == "0" or len(known) >= size or not known:
                continue
            fits = {tuple(g) for g in by_size.get(size, ())
                    if all(g[r] == w for r, w in known.items() if r < size)}
            if len(fits) == 1:
                self.members[comm] = dict(enumerate(fits.pop()))

    def _made_groups(self, parent, by_rank):
        size = self.sizes.get(parent)
        if size is None or len(by_rank) != size:
            return []
        operations = {call_name(t.get("operation", "")) for t in by_rank.values()}
        if len(operations) != 1 or not all(str(r).isdigit() for r in by_rank):
            return []
        operation = operations.pop()
        order = sorted(by_rank, key=int)
        if operation in DUPLICATES:
            return [[int(by_rank[r]["rank"]) for r in order]]
        if operation != "MPI_Comm_split":
            return []
        colours = {}
        for r in order:
            colour, key = number(by_rank[r].get("color")), number(by_rank[r].get("key"))
            if colour is None or key is None:
                return []
            if colour >= 0:  # MPI_UNDEFINED is negative: no communicator
                colours.setdefault(colour, []).append((key, int(r), int(by_rank[r]["rank"])))
        return [[world for _, _, world in sorted(members)] for members in colours.values()]

    def _judge(self, traces, now, posts):
        """Each rank's state now, judging its silence by how often the relay
        brought the job's news lately, and not at all while the relay is
        saturated: posting, each post full, since the rank's news."""
        times = [when for _, when in traces if isinstance(when, (int, float))]
        claiming = sum(1 for s in self.ranks.values()
                       if s.trace is not None and "returned" not in s.trace)
        stale_after = STALE_S
        if times:
            newest = times[-1]
            recent = [t for t in times if t >= newest - RATE_WINDOW_S]
            span = max(1.0, newest - recent[0])
            stale_after = max(STALE_S, 3 * claiming * span / len(recent))
        rates = {}
        for trace, when in traces:
            if isinstance(when, (int, float)) and now - RATE_WINDOW_S <= when <= now:
                world = trace.get("rank")
                rates[world] = rates.get(world, 0) + int(number(trace.get("calls")) or 1)
        times = [when for when, _ in posts if isinstance(when, (int, float))]
        roomy = [when for when, count in posts
                 if isinstance(when, (int, float)) and count < FULL_POST]
        posting = bool(times) and now - times[-1] <= STALE_S
        last_roomy = roomy[-1] if roomy else float("-inf")
        for state in self.ranks.values():
            if state.trace is None:
                continue
            news = state.news if isinstance(state.news, (int, float)) else None
            saturated = posting and news is not None and last_roomy < news < times[-1]
            state.judge(now, float("inf") if saturated else stale_after)
            state.rate = rates.get(str(state.rank), 0) / RATE_WINDOW_S

    # Communicators ---------------------------------------------------------

    def world_members(self, comm):
        """The communicator's world ranks, or None when not all are known."""
        if comm not in self._world_members:
            self._world_members[comm] = self._find_world_members(comm)
        return self._world_members[comm]

    def _find_world_members(self, comm):
        if comm == "0":
            return list(range(max(self.sizes.get("0", 0), len(self.ranks))))
        members = self.members.get(comm, {})
        if comm not in self.sizes or len(members) < self.sizes[comm]:
            return None
        return sorted(members.values())

    def to_world(self, comm, comm_rank):
        if comm == "0":
            return int(comm_rank)
        return self.members.get(comm, {}).get(int(comm_rank))

    def known_members(self, comm):
        return len(self.members.get(comm, {})), self.sizes.get(comm)

    # What each call waits for ----------------------------------------------

    def _plan(self, state):
        """Fills state.items with what its blocking call still waits for."""
        trace, operation = state.trace, state.operation
        if operation.startswith("MPI_Wait"):
            state.requests = self.request_items(trace)
            state.mode = "any" if operation in ("MPI_Waitany", "MPI_Waitsome") else "all"
        elif "remote_size" in trace or trace.get("comm") in (None, "self"):
            state.requests = [Item("unknown")] if trace.get("comm") != "self" else []
        elif "peer" in trace:
            state.requests = self.p2p_items(operation, trace.get("comm"),
                                             trace.get("comm_rank"), trace.get("peer"),
                                             trace.get("tag"), trace.get("recvtag"))
        else:
            state.requests = [Item("coll", trace["comm"], base_operation(operation))]
        for item in state.requests:
            if item.kind != "p2p" or item.me is None:
                continue
            if item.direction == "send":
                item.state = self.messages.send_state(item.comm, item.me, item.peer, item.tag)
            else:
                # A probe takes no message (a matched probe's was counted
                # as taken when it was called).
                probe = item.operation == "MPI_Probe"
                item.state = self.messages.receive_state(item.comm, item.me, item.peer,
                                                         item.tag, probe)
        state.items = [item for item in state.requests if item.state != SATISFIED]
        if state.mode == "any" and len(state.items) < len(state.requests):
            state.items = []  # one of them is met already
        state.blocked = bool(state.items) and state.in_call_s >= SETTLE_S

    @staticmethod
    def p2p_items(operation, comm, me, peer, tag, recvtag=None):
        peers = split_list(peer)
        if call_name(operation) in SEND_RECEIVES and len(peers) == 2:
            ends = [("send", peers[0], tag), ("recv", peers[1], recvtag)]
        else:
            direction = "send" if "send" in operation.lower() else "recv"
            ends = [(direction, p, tag) for p in peers]
        return [Item("p2p", comm, operation, d, me, p, t) for d, p, t in ends if p != "null"]

    def request_items(self, trace):
        lists = [split_list(trace.get(key)) for key in
                 ("req_op", "req_peer", "req_tag", "req_comm", "req_comm_rank")]
        items = []
        for op, peer, tag, comm, me in zip(*lists):
            if "-" in (op, peer, comm) or comm == "self":
                items.append(Item("unknown", operation=op if op != "-" else None))
            elif peer == "all":
                items.append(Item("coll", comm, base_operation(op)))
            elif peer != "null":
                items.extend(self.p2p_items(op, comm, me, peer, tag, tag))
        return items or [Item("unknown")]

    def _place(self):
        """The world ranks of every item, once all ranks' collectives are
        known, and the mismatched collectives of each communicator."""
        per_comm = {}
        for state in self.ranks.values():
            for item in state.requests:
                if item.kind == "coll":
                    self.arrived.setdefault((item.comm, item.operation), set()).add(state.rank)
                    per_comm.setdefault(item.comm, {}).setdefault(item.operation, set()).add(
                        state.rank)
        self.mismatches = sorted((comm, sorted((sorted(r), op) for op, r in ops.items()))
                                 for comm, ops in per_comm.items() if len(ops) > 1)
        self._in_send = {}  # (comm, target comm rank or "any") -> world ranks sending
        for state in self.ranks.values():
            for item in state.items:
                if item.kind == "p2p" and item.direction == "send":
                    self._in_send.setdefault((item.comm, item.peer), set()).add(state.rank)
        for state in self.ranks.values():
            for item in state.requests:
                item.ranks = self._item_ranks(state, item)
            state.waits_for = sorted(set().union(*(i.ranks or [] for i in state.items)))

    def _item_ranks(self, state, item):
        """The world ranks an item waits on, or None when unknown."""
        if item.kind == "p2p":
            if item.peer == "any":
                members = self.world_members(item.comm)
                return None if members is None else [r for r in members if r != state.rank]
            world = self.to_world(item.comm, item.peer) if item.peer.isdigit() else None
            return None if world is None else [world]
        if item.kind == "coll":
            # Those in it too: in the blocking form, or waiting on the
            # nonblocking form's request.
            members = self.world_members(item.comm)
            arrived = self.arrived.get((item.comm, item.operation), ())
            return None if members is None else \
                [r for r in members if r != state.rank and r not in arrived]
        return None

    # Who can move ----------------------------------------------------------

    def _met(self, state, item, movable):
        if item.ranks is None or item.state == UNDECIDED:
            return True
        # A rank that never reported may be anywhere.
        moves = [r in movable or r not in self.ranks for r in item.ranks]
        if item.kind == "coll":
            return all(moves)
        return any(moves) or self._in_matching_send(state, item)

    def _in_matching_send(self, state, item):
        """A receive is met by a peer in a send to it, whatever the counts
        say (the traces of an earlier send may be lost)."""
        if item.direction != "recv" or item.me is None:
            return False
        senders = self._in_send.get((item.comm, item.me), set())
        if item.peer == "any":
            return bool(senders - {state.rank})
        return self.to_world(item.comm, item.peer) in senders if item.peer.isdigit() else False

    def _movable(self):
        movable = {r for r, s in self.ranks.items() if not s.blocked and not s.ended}
        waiters = self.waiters
        queue = [s for s in self.ranks.values() if s.blocked]
        while queue:
            state = queue.pop()
            if state.rank in movable:
                continue
            met = (self._met(state, item, movable) for item in state.items)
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
        """Ranks out of a call, or polling, that every rank in a blocking
        call waits for, directly or through others."""
        waiting = {r for r, s in self.ranks.items() if s.in_call and s.waits_for}
        waiters = self.waiters
        found = []
        for rank, state in sorted(self.ranks.items()):
            if state.in_call is not False or rank not in waiters:
                continue
            reached, todo = set(), [rank]
            while todo:
                for w in waiters.get(todo.pop(), ()):
                    if w not in reached and w in waiting:
                        reached.add(w)
                        todo.append(w)
            if reached >= waiting - {rank}:
                found.append(rank)
        return found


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
            out, lowest = edges[node], low[node]
            for i in range(at, len(out)):
                nxt = out[i]
                seen = index.get(nxt)
                if seen is None:
                    work.append((node, i + 1))
                    work.append((nxt, 0))
                    descended = True
                    break
                if seen < lowest and nxt in on_stack:
                    lowest = seen
            low[node] = lowest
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
                if low[node] < low[parent]:
                    low[parent] = low[node]
    return found
