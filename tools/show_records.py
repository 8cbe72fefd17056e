#!/usr/bin/env python3
"""Reads the record file of tools/dev_server.py (--record) as a person would.

Every command takes --task NAME to read only that job's records; "show" and
"where" otherwise print each job of the file on its own.

  show_records.py wait FILE --ranks N --timeout S [--traces] [--while-pid P]...
      Waits until every rank 0..N-1 has a rank entry (with --traces: has
      traced MPI_Finalize), checking twice a second. Exit status 0 when done,
      1 when the time ran out or a process P ended first; prints how far it
      got on standard error.
  show_records.py ports FILE
      One line "RANK PORT" per rank whose debug server runs (status 1).
  show_records.py show FILE
      The rank entries as a table, then the traces counted per operation and
      rank.
  show_records.py where FILE [--json] [--at T]
      Where a job that seems to hang is: ranks in the same state, at the
      same site when the traces carry the call's site, as one line ("ranks
      2-5: in MPI_Allreduce on the world communicator at solver.c:88 in
      exchange_halo for 41 s, waiting for 0-1"), then collectives of
      different kinds on one communicator, every deadlock (ranks that wait
      on each other and on nobody who can still move) and every straggler
      (a rank out of a call, or polling, that every waiting rank waits
      for); tools/waits.py says how. Peers are world ranks. With --json,
      one object per job and line: {"task": T, "ranks": {"<world rank>":
      {"status", "port", "call" (its newest trace map), "in_call" (true
      only in a blocking call with fresh news, null when the traces do not
      say or have gone quiet), "in_call_s", "waits_for" (world ranks),
      "polling", "calls_per_s", "no_news_s", "site" (where its call was
      made: {"at", "function", "module", "offset", "error"}, null when its
      trace does not say)}}, "deadlocks": [[world ranks], ...],
      "stragglers": [world ranks]}. --at T judges as at time T (seconds
      since the epoch) from what had arrived by then, instead of now.

A FILE that does not exist is an error.
The dev server appends one JSON line per request while this reads, so a last
line without its line end is not read yet.
"""

import argparse
import json
import os
import sys
import time

import waits

RANK_INFO = "/rank_info/"
GROUP_INFO = "/group_info/"
STATUS_TEXT = {1: "1 (runs)", 2: "2 (failed)"}

# The keys of a call's site: where the tracing library found its caller,
# and the names the node found for that place.
SITE_PLACE = ("site_module", "site_build_id", "site_offset")
SITE_NAMES = ("site", "site_fn", "site_error")


def read_file(path, until=None):
    """The file's requests as (record, body) pairs, each line parsed once;
    with `until`, only those that had arrived by then. Also how many could
    not be read."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except FileNotFoundError:
        lines = []  # removed since the command started
    parsed, unreadable = [], 0
    for line in lines:
        if not line.endswith("\n"):
            continue
        try:
            record = json.loads(line)
            body = json.loads(record["body"])
        except (ValueError, KeyError, TypeError):
            body = None
        if not isinstance(body, dict):
            unreadable += 1
            continue
        when = record.get("time")
        if until is not None and isinstance(when, (int, float)) and when > until:
            continue
        parsed.append((record, body))
    return parsed, unreadable


def task_names(parsed):
    """The task names seen, in the order of arrival."""
    return list(dict.fromkeys(body.get("task_name") for _, body in parsed))


def site_place(trace):
    return tuple(trace.get(key) for key in SITE_PLACE)


class Records:
    """The requests of one job (every job's with `task` None), split into
    rank entries and traces."""

    def __init__(self, parsed, task=None, unreadable=0):
        self.task = task
        self.last_calls = {}   # (rank, thread) -> (newest trace map, when it arrived)
        self.news = {}         # rank -> when its newest trace arrived
        self.rank_posts = 0
        self.group_posts = 0
        self.probes = 0
        self.entries = {}      # rank -> (entry, rank-info post number, entries in it)
        self.failed_rank = []  # entries without a rank
        self.entry_times = {}  # rank -> when its newest entry arrived
        self.traces = []       # trace maps, in the order received
        self.times = []        # when each of them arrived
        self.posts = []        # (arrival, traces in it) of each group-info post
        self.named = {}        # site place -> the newest trace that named it
        self.unreadable = unreadable
        for record, body in parsed:
            if task is None or body.get("task_name") == task:
                self._add(record, body)

    def _add(self, record, body):
        path = record.get("path", "")
        if path.endswith(RANK_INFO):
            self.rank_posts += 1
            entries = body.get("rank_info_list") or []
            for entry in entries:
                if entry.get("rank") is None:
                    self.failed_rank.append(entry)
                else:
                    self.entries[entry["rank"]] = (entry, self.rank_posts, len(entries))
                    self.entry_times[entry["rank"]] = record.get("time")
        elif path.endswith(GROUP_INFO):
            traces = body.get("group_info_list")
            if isinstance(traces, list):
                self.group_posts += 1
                when = record.get("time")
                self.posts.append((when, len(traces)))
                for trace in traces:
                    if isinstance(trace, dict):
                        self.traces.append(trace)
                        self.times.append(when)
                        rank = str(trace.get("rank", "?"))
                        self.last_calls[(rank, str(trace.get("thread", "0")))] = (trace, when)
                        self.news[rank] = when
                        if "site_module" in trace and any(k in trace for k in SITE_NAMES):
                            self.named[site_place(trace)] = trace
            else:
                self.probes += 1

    def site(self, trace):
        """Where the call of `trace` was made, as --json gives it, or None
        when the trace does not say. Names the node had not found yet when
        it posted this trace are taken from the newest trace that named the
        same place of the same module."""
        if not trace or "site_module" not in trace:
            return None
        names = trace
        if not any(key in trace for key in SITE_NAMES):
            names = self.named.get(site_place(trace), trace)
        return {"at": names.get("site"), "function": names.get("site_fn"),
                "module": trace["site_module"], "offset": trace.get("site_offset"),
                "error": names.get("site_error")}

    def finalized_ranks(self):
        return {trace.get("rank") for trace in self.traces
                if trace.get("operation") == "MPI_Finalize"}


def process_exists(pid):
    """True while `pid` runs; a zombie that nobody has reaped yet has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def wait(args):
    wanted = set(range(args.ranks))
    deadline = time.monotonic() + args.timeout
    while True:
        records = Records(read_file(args.file)[0], args.task)
        if args.traces:
            have = {int(r) for r in records.finalized_ranks() if r and r.isdigit()}
        else:
            have = set(records.entries)
        if wanted <= have:
            return 0
        gone = [pid for pid in args.while_pid if not process_exists(pid)]
        if gone or time.monotonic() >= deadline:
            why = (f"process {gone[0]} ended" if gone
                   else f"timed out after {args.timeout:g} s")
            what = "finished ranks" if args.traces else "ranks reported"
            print(f"{why}; {what}: {sorted(have & wanted) or 'none'}",
                  file=sys.stderr)
            return 1
        time.sleep(0.5)


def ports(args):
    for rank, (entry, _, _) in sorted(Records(read_file(args.file)[0], args.task).entries.items()):
        if entry.get("status") == 1 and isinstance(entry.get("port"), int):
            print(rank, entry["port"])
    return 0


def print_table(header, rows, indent="  "):
    widths = [max(len(str(row[i])) for row in [header] + rows)
              for i in range(len(header))]
    for row in [header] + rows:
        cells = [str(cell).rjust(width) if isinstance(cell, int) else
                 str(cell).ljust(width) for cell, width in zip(row, widths)]
        print(indent + "  ".join(cells).rstrip())


def task_text(task):
    return "-" if task is None else task


def one_line(message):
    return " ".join(str(message).split()) if message else "-"


def show_ranks(records):
    print(f"Rank entries ({records.rank_posts} rank-info posts):")
    rows = []
    for rank, (entry, post, count) in sorted(records.entries.items()):
        port = entry.get("port")
        rows.append([task_text(records.task), rank, "-" if port in ("", None) else port,
                     STATUS_TEXT.get(entry.get("status"), entry.get("status")),
                     entry.get("pid"), f"#{post} ({count} entr{'y' if count == 1 else 'ies'})",
                     one_line(entry.get("msg"))])
    for entry in records.failed_rank:
        rows.append([task_text(records.task), "none", "-", STATUS_TEXT.get(entry.get("status")),
                     entry.get("pid"), "", one_line(entry.get("msg"))])
    if rows:
        print_table(["task", "rank", "port", "status", "agent pid", "rank-info post", "message"],
                    rows)
    else:
        print("  none")


def rank_order(rank):
    """Numbers in numeric order, then anything else (a trace without a rank)."""
    try:
        return (0, int(rank), "")
    except ValueError:
        return (1, 0, rank)


def show_traces(records):
    print(f"Traces ({len(records.traces)} in {records.group_posts} group-info posts, "
          f"{records.probes} probe):")
    if not records.traces:
        print("  none")
        return
    ranks = sorted({t.get("rank", "?") for t in records.traces}, key=rank_order)
    counts = {}
    for trace in records.traces:
        per_rank = counts.setdefault(trace.get("operation", "?"), {})
        rank = trace.get("rank", "?")
        per_rank[rank] = per_rank.get(rank, 0) + 1
    rows = [[operation] + [per_rank.get(rank, 0) for rank in ranks]
            for operation, per_rank in counts.items()]
    rows.append(["total"] + [sum(per_rank.get(rank, 0) for per_rank in counts.values())
                             for rank in ranks])
    print_table(["operation"] + [f"rank {rank}" for rank in ranks], rows)
    sample = next((t for t in records.traces if t.get("operation") == "MPI_Send"),
                  records.traces[0])
    print("  one of them: " + json.dumps(sample))


def each_job(args, show_job, until=None):
    """Runs show_job(records) for the task asked for, or for each task, the
    file read once."""
    parsed, unreadable = read_file(args.file, until)
    tasks = [args.task] if args.task is not None else task_names(parsed)
    for n, task in enumerate(tasks or [None]):
        if n:
            print()
        records = Records(parsed, task, unreadable)
        if task is not None:
            print(f"Task {task}:")
        show_job(records)
        if records.unreadable:
            print(f"({records.unreadable} records could not be read)")
    return 0


def show(args):
    def show_job(records):
        show_ranks(records)
        show_traces(records)
    return each_job(args, show_job)


def ago(when, now):
    if not isinstance(when, (int, float)):
        return "-"
    return "arrived " + seconds_text(max(0, now - when)) + " ago"


def seconds_text(seconds):
    if seconds < 120:
        return f"{seconds:.0f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"


def call_fields(trace):
    return " ".join(f"{key}={value}" for key, value in trace.items()
                    if key not in ("rank", "operation") + SITE_PLACE + SITE_NAMES) or "-"


def base_name(path):
    return os.path.basename(str(path)) or str(path)


def site_text(site):
    """A call's site in words: " at solver.c:88 in exchange_halo", or with
    less known " in exchange_halo+0x3c (solver)", " at solver+0x1a2b"."""
    if site is None:
        return ""
    module = base_name(site["module"])
    if site["at"]:
        path, colon, line = str(site["at"]).rpartition(":")
        text = f" at {base_name(path)}:{line}" if colon else f" at {base_name(site['at'])}"
        text += f" in {site['function']}" if site["function"] else ""
    elif site["function"]:
        text = f" in {site['function']} ({module})"
    else:
        text = f" at {module}+{site['offset']}"
    if site["error"]:
        text += f" (names not known: {one_line(site['error'])})"
    return text


def sites_text(job, ranks):
    """The site of ranks in one call, when they share one."""
    texts = {site_text(job.sites.get(rank)) for rank in ranks}
    return texts.pop() if len(texts) == 1 else " at different sites"


def newest_calls(records):
    """World rank -> (trace, arrival) of its current call: of a thread in a
    call if any (the newest such), else the newest trace of any thread."""
    newest = {}
    for (rank, _), (trace, when) in records.last_calls.items():
        if not rank.isdigit():
            continue
        key = ("returned" not in trace, when if isinstance(when, (int, float)) else 0)
        if int(rank) not in newest or key > newest[int(rank)][0]:
            newest[int(rank)] = (key, trace, when)
    return {rank: (trace, when) for rank, (_, trace, when) in newest.items()}


def analyse(records, now):
    entries = {rank: value[0] for rank, value in records.entries.items()
               if isinstance(rank, int) and rank >= 0}
    calls = newest_calls(records)
    ranks = {rank: (entries.get(rank), *calls.get(rank, (None, None)),
                    records.news.get(str(rank)))
             for rank in set(entries) | set(calls)}
    job = waits.Job(ranks, list(zip(records.traces, records.times)), now, records.posts)
    job.sites = {rank: records.site(state.trace) for rank, state in job.ranks.items()}
    return job


def rounded(seconds):
    return None if seconds is None else round(seconds, 1)


def where_json(records, now):
    job = analyse(records, now)
    ranks = {}
    for rank, state in sorted(job.ranks.items()):
        port = state.entry.get("port")
        ranks[str(rank)] = {
            "status": state.entry.get("status"),
            "port": None if port == "" else port,
            "call": state.trace,
            "in_call": state.in_call,
            "in_call_s": rounded(state.in_call_s),
            "waits_for": state.waits_for,
            "polling": state.polling,
            "calls_per_s": rounded(state.rate) if state.polling else None,
            "no_news_s": rounded(state.silent_s),
            "site": job.sites[rank]}
    print(json.dumps({"task": records.task, "ranks": ranks, "deadlocks": job.deadlocks,
                      "stragglers": job.stragglers}))


def rank_list(ranks, limit=8):
    """[0, 1, 2, 3, 5, 7, 9] -> "0-3,5-9 step 2"; beyond `limit` pieces the
    rest is counted, so that 768 ranks stay one line."""
    ranks = sorted(set(ranks))
    pieces, i = [], 0
    while i < len(ranks):
        j = i + 1
        step = ranks[j] - ranks[i] if j < len(ranks) else 1
        while j < len(ranks) and ranks[j] - ranks[j - 1] == step:
            j += 1
        if j - i >= 3 or (j - i == 2 and step == 1):
            pieces.append(f"{ranks[i]}-{ranks[j - 1]}" + (f" step {step}" if step > 1 else ""))
        else:
            j = i + 1
            pieces.append(str(ranks[i]))
        i = j
    if len(pieces) > limit:
        return ",".join(pieces[:limit]) + f",... ({len(ranks)} ranks)"
    return ",".join(pieces)


def ranks_text(ranks):
    return ("rank " if len(ranks) == 1 else "ranks ") + rank_list(ranks)


def comm_text(job, comm):
    """The communicator in words, once per communicator and job."""
    cache = job.__dict__.setdefault("comm_texts", {})
    if comm not in cache:
        cache[comm] = find_comm_text(job, comm)
    return cache[comm]


def find_comm_text(job, comm):
    if comm is None:
        return ""
    if comm == "0":
        return " on the world communicator"
    if comm == "self":
        return " on MPI_COMM_SELF"
    members = job.world_members(comm)
    if members is None:
        known, size = job.known_members(comm)
        return (f" on communicator {comm} ({known} of {size if size else 'its'} members "
                "known)")
    return f" on the communicator of world ranks {rank_list(members)}"


def peer_text(job, comm, peer):
    """A peer as a world rank: "3", "any source", or the communicator rank
    when its world rank is not known."""
    if peer == "any":
        return "any source"
    if not peer.isdigit() or comm is None:
        return peer
    world = job.to_world(comm, peer)
    if world is None:
        return f"communicator rank {peer} of {comm}, world rank not known"
    return str(world)


def tag_text(tag):
    if tag is None:
        return ""
    return " any tag" if waits.any_tag(tag) == "any" else f" tag {tag}"


def item_text(job, item, generic):
    """A point-to-point end in words: "from 3 tag 7", "to any source"."""
    word = "to" if item.direction == "send" else "from"
    if generic:
        return ""
    what = f" {word} {peer_text(job, item.comm, item.peer)}{tag_text(item.tag)}"
    if item.state == waits.SATISFIED:
        what += " (matched already)"
    elif item.state == waits.UNDECIDED:
        what += " (the traces cannot tell whether it is matched)"
    return what


def request_text(job, state, requests, generic):
    """A wait's requests: each the call that made it and its peer and tag."""
    if generic or not requests:
        ops = waits.split_list(state.trace.get("req_op"))
        return f" on {ops[0]}" if len(ops) == 1 else f" on {len(ops)} requests"
    parts = []
    for item in requests[:8]:
        if item.kind == "p2p":
            parts.append(item.operation + item_text(job, item, False))
        elif item.kind == "coll":
            parts.append(item.operation)
        else:
            parts.append(f"{item.operation or 'a request'} the traces do not describe")
    comms = {item.comm for item in requests if item.comm is not None}
    where = comm_text(job, comms.pop()) if len(comms) == 1 else ""
    return " on " + ", ".join(parts) + where


def call_text(job, state, generic):
    """What a rank's call is, in words; `generic` leaves out the peers."""
    trace = state.trace
    operation = trace.get("operation", "?")
    if not job.known:
        return f"{operation} {call_fields(trace)}"
    if operation.startswith("MPI_Wait") and "req_op" in trace:
        # Not planned when out of its call: then the requests as the trace says.
        requests = state.requests or job.request_items(trace)
        return operation + request_text(job, state, requests, generic)
    what = operation
    if "peer" in trace:
        items = state.requests or job.p2p_items(operation, trace.get("comm"),
                                                 trace.get("comm_rank"), trace["peer"],
                                                 trace.get("tag"), trace.get("recvtag"))
        what += "".join(item_text(job, item, generic) for item in items)
    return what + comm_text(job, trace.get("comm"))


# Where the line of a silent rank says for how long, which differs between
# the ranks its state text groups.
SILENCE = "\0"


def state_text(job, state, generic):
    """A rank's state in words, the same for ranks to be shown as a group."""
    entry, trace = state.entry, state.trace
    if entry.get("status") == 2:
        return f"failed: {one_line(entry.get('msg'))}"
    note = "" if entry else " (no rank entry yet)"
    if trace is None:
        return "no trace yet" + note
    call = call_text(job, state, generic) + site_text(job.sites[state.rank])
    if state.silent_s is not None:
        return f"no news{SILENCE}; last in {call}" + note
    if state.polling:
        return f"polling, in a run of {call}" + note
    if state.in_call is None:
        return f"last call {call}" + note
    if state.in_call is False:
        return f"not in a call, last {call}" + note
    return f"in {call}" + note


def group_lines(job, now, started, generic):
    groups = {}
    for rank, state in sorted(job.ranks.items()):
        key = (state_text(job, state, generic),
               None if generic else tuple(state.waits_for))
        groups.setdefault(key, []).append(rank)
    lines = []
    for (text, _), ranks in groups.items():
        states = [job.ranks[r] for r in ranks]
        if states[0].trace is None and states[0].entry.get("status") == 1:
            lines.append(f"{ranks_text(ranks)}: {text}{untraced_text(ranks, now, started)}")
            continue
        if all(s.silent_s is not None for s in states):
            silence = (f" for {span_text([s.silent_s for s in states])} (stopped in a "
                       "debugger, ended or cut off)")
            lines.append(f"{ranks_text(ranks)}: {text.replace(SILENCE, silence)}")
            continue
        lines.append(f"{ranks_text(ranks)}: {text}{duration_text(states, now)}"
                     f"{waiting_text(states, generic)}")
    return lines


def span_text(seconds):
    low, high = min(seconds), max(seconds)
    if high - low >= 2 and high < 120:
        return f"{low:.0f}-{high:.0f} s"
    return seconds_text(high)


def untraced_text(ranks, now, started):
    ages = [now - started[r] for r in ranks if isinstance(started.get(r), (int, float))]
    if not ages:
        return ""
    return f", {span_text(ages)} after its debug server started, while others trace"


def duration_text(states, now):
    if all(s.polling for s in states):
        rate = sum(s.rate or 0 for s in states) / len(states)
        return f", about {rate:.0f} calls a second"
    if all(s.in_call for s in states):
        return " for " + span_text([s.in_call_s for s in states])
    if all(s.in_call is False and s.out_s is not None for s in states):
        return " for " + span_text([s.out_s for s in states])
    arrived = [s.arrived for s in states if isinstance(s.arrived, (int, float))]
    return f", {ago(max(arrived), now)}" if arrived else ""


def waiting_text(states, generic):
    waited = set().union(*(s.waits_for for s in states))
    if not waited:
        return ""
    if generic and len({tuple(s.waits_for) for s in states}) > 1:
        return f", each waiting for its own ({len(waited)} ranks in all: {rank_list(waited)})"
    return f", waiting for {rank_list(waited)}"


# More lines than this and ranks that wait on different peers are shown
# together, so that a large job's view stays a few lines.
MAX_GROUPS = 8


def where_job(records, now):
    job = analyse(records, now)
    if not job.ranks:
        print("  no rank has reported")
        return
    # Ranks without a trace while others trace: since when their debug
    # servers run (stopped before their first trace, or never traced).
    started = records.entry_times if records.traces else {}
    lines = group_lines(job, now, started, generic=False)
    if len(lines) > MAX_GROUPS:
        lines = group_lines(job, now, started, generic=True)
    for line in lines:
        print("  " + line)
    for comm, groups in job.mismatches:
        parts = ", ".join(f"{ranks_text(ranks)} in {op}{sites_text(job, ranks)}"
                          for ranks, op in groups)
        print(f"  MISMATCH{comm_text(job, comm)}: {parts}")
    for deadlock in job.deadlocks:
        print(f"  DEADLOCK: {ranks_text(deadlock)} wait on each other, and on nobody "
              "who can still move")
    for rank in job.stragglers:
        how = ("polling" + site_text(job.sites[rank]) if job.ranks[rank].polling
               else "not in a call")
        print(f"  straggler: rank {rank}, {how}, is waited for by every rank that waits")
    if not records.traces:
        print("  no rank has traced an MPI call yet (not yet in MPI_Init, or running "
              "without the tracing library)")
    elif not job.known:
        print("  (these traces do not say whether a rank is still in its call)")
    elif not job.deadlocks:
        stuck = job.stuck()
        print(f"  no deadlock" + (f"; {ranks_text(stuck)} cannot move" if stuck else ""))


def where(args):
    now = time.time() if args.at is None else args.at
    if args.json:
        parsed, unreadable = read_file(args.file, args.at)
        tasks = [args.task] if args.task is not None else task_names(parsed)
        for task in tasks:
            where_json(Records(parsed, task, unreadable), now)
        return 0
    return each_job(args, lambda records: where_job(records, now), args.at)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    wait_parser = commands.add_parser("wait")
    wait_parser.add_argument("file")
    wait_parser.add_argument("--ranks", type=int, required=True)
    wait_parser.add_argument("--timeout", type=float, required=True)
    wait_parser.add_argument("--traces", action="store_true")
    wait_parser.add_argument("--while-pid", type=int, action="append", default=[])
    wait_parser.add_argument("--task")
    wait_parser.set_defaults(run=wait)
    for name, run in (("ports", ports), ("show", show), ("where", where)):
        sub = commands.add_parser(name)
        sub.add_argument("file")
        sub.add_argument("--task", help="only the records of this task (job)")
        sub.set_defaults(run=run)
        if name == "where":
            sub.add_argument("--json", action="store_true",
                             help="one JSON object per job and line")
            sub.add_argument("--at", type=float,
                             help="judge as at this time (seconds since the epoch), for "
                             "the record file of a past hang; default now")
    args = parser.parse_args()
    if not os.path.isfile(args.file):
        parser.exit(2, f"show_records.py: no record file {args.file} (the file that "
                       "dev_server.py --record writes)\n")
    try:
        return args.run(args)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
