"""Messages counted as MPI matches them, from the point-to-point calls the
traces show: in order between two ranks of a communicator with a tag, with
wildcard sources and tags. Says whether a receive or a send is matched
already, is still waiting, or whether the counts cannot decide."""

SENDS = {"MPI_Send", "MPI_Bsend", "MPI_Ssend", "MPI_Rsend", "MPI_Isend", "MPI_Ibsend",
         "MPI_Issend", "MPI_Irsend"}
RECEIVES = {"MPI_Recv", "MPI_Irecv", "MPI_Mprobe"}
SEND_RECEIVES = {"MPI_Sendrecv", "MPI_Isendrecv", "MPI_Sendrecv_replace",
                 "MPI_Isendrecv_replace"}
# Calls whose messages the traces cannot count: persistent requests take
# theirs at each start, a nonblocking matched probe may or may not take one.
UNCOUNTED = {"MPI_Send_init", "MPI_Bsend_init", "MPI_Ssend_init", "MPI_Rsend_init",
             "MPI_Recv_init", "MPI_Psend_init", "MPI_Precv_init", "MPI_Improbe"}

SATISFIED, WAITING, UNDECIDED = "satisfied", "waiting", "undecided"


def call_name(operation):
    """MPI_Send_c -> MPI_Send: a large-count variant matches like its call."""
    return operation[:-2] if operation.endswith("_c") else operation


def number(value):
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def split_list(value):
    return str(value).split(",") if value not in (None, "") else []


def any_tag(tag):
    """MPI_ANY_TAG, as the trace of a call ("-1") or of a request ("any") says it."""
    return "any" if tag in ("any", "-1", None) else str(tag)


def tags_meet(a, b):
    return a == "any" or b == "any" or a == b


class Messages:
    """The point-to-point calls made, counted as MPI matches them: sends per
    communicator, receiver, sender and tag; receives per communicator,
    receiver and (source, tag) pattern, wildcards included."""

    def __init__(self):
        self.sends = {}      # (comm, dst) -> {src: {tag: count}}
        self.receives = {}   # (comm, dst) -> {(src, tag): count}
        self.uncounted = set()  # (comm, comm rank) whose calls cannot be counted

    def add(self, trace, count):
        comm, me = trace.get("comm"), trace.get("comm_rank")
        if comm in (None, "-", "self") or me is None:
            return
        operation = call_name(trace.get("operation", ""))
        peers = split_list(trace.get("peer"))
        if operation in SEND_RECEIVES and len(peers) == 2:
            self._send(comm, me, peers[0], trace.get("tag"), count)
            self._receive(comm, me, peers[1], trace.get("recvtag"), count)
        elif operation in SENDS and peers:
            self._send(comm, me, peers[0], trace.get("tag"), count)
        elif operation in RECEIVES and peers:
            self._receive(comm, me, peers[0], trace.get("tag"), count)
        elif operation in UNCOUNTED:
            self.uncounted.add((comm, me))

    def _send(self, comm, me, dst, tag, count):
        if dst.isdigit():
            per_tag = self.sends.setdefault((comm, dst), {}).setdefault(me, {})
            per_tag[str(tag)] = per_tag.get(str(tag), 0) + count

    def _receive(self, comm, me, src, tag, count):
        if src != "null":
            patterns = self.receives.setdefault((comm, me), {})
            key = (src, any_tag(tag))
            patterns[key] = patterns.get(key, 0) + count

    def receive_state(self, comm, me, src, tag, probe=False):
        """Whether the receive of `me` from `src` ("any": any source) with
        `tag`, the newest of its pattern, has a message that matches it; a
        probe needs one that no receive posted takes."""
        tag = any_tag(tag)
        if (comm, me) in self.uncounted:
            return UNDECIDED
        senders = self.sends.get((comm, me), {})
        supply = sum(n for sender, per_tag in senders.items() if src in ("any", sender)
                     for t, n in per_tag.items() if tags_meet(tag, t))
        patterns = self.receives.get((comm, me), {})
        overlap = sum(n for (s, t), n in patterns.items()
                      if (s == src or "any" in (s, src)) and tags_meet(t, tag))
        # The receive itself, also when the trace of the call that made its
        # request was lost.
        same = max(patterns.get((src, tag), 0), 1)
        overlap = max(overlap, same)
        if probe:
            overlap, same = overlap + 1, same + 1
        if supply >= overlap:
            return SATISFIED
        if supply < same:
            return WAITING
        return UNDECIDED

    def send_state(self, comm, me, dst, tag):
        """Whether the newest send of `me` to `dst` with `tag` has a receive
        posted that matches it."""
        if (comm, dst) in self.uncounted:
            return UNDECIDED
        tag = str(tag)
        per_tag = self.sends.get((comm, dst), {}).get(me, {})
        mine = max(per_tag.get(tag, 0), 1)
        patterns = self.receives.get((comm, dst), {})
        exact = patterns.get((me, tag), 0)
        loose = sum(patterns.get(key, 0) for key in ((me, "any"), ("any", tag), ("any", "any")))
        if set(per_tag) <= {tag}:
            # Its receives from me of any tag can only take this tag's.
            exact += patterns.get((me, "any"), 0)
            loose -= patterns.get((me, "any"), 0)
        if exact >= mine:
            return SATISFIED
        if exact + loose < mine:
            return WAITING
        return UNDECIDED
