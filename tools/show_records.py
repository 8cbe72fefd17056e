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
      Where a job that seems to hang is: ranks in the same state as one
      line ("ranks 2-5: in MPI_Barrier on the world communicator for 41 s,
      waiting for 0-1"), then every deadlock (ranks that wait on each other
      and on nobody who can still move) and every straggler (a rank out of
      a call that every waiting rank waits for); tools/waits.py says how.
      With --json, one object per job and line: {"task": T, "ranks":
      {"<world rank>": {"status", "port", "call" (its newest trace map),
      "in_call" (null when the traces do not say), "in_call_s", "waits_for"
      (world ranks)}}, "deadlocks": [[world ranks], ...]}. --at T judges
      as at time T (seconds since the epoch) instead of now.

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


class Records:
    """The requests in a record file, split into rank entries and traces."""

    def __init__(self, path, task=None):
        self.task = task       # None: every job's records
        self.tasks = []        # the task names seen, in the order of arrival
        self.last_calls = {}   # (rank, thread) -> (newest trace map, when it arrived)
        self.rank_posts = 0
        self.group_posts = 0
        self.probes = 0
        self.entries = {}      # rank -> (entry, rank-info post number, entries in it)
        self.failed_rank = []  # entries without a rank
        self.traces = []       # trace maps, in the order received
        self.unreadable = 0
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.readlines()
        except FileNotFoundError:
            lines = []  # removed since the command started
        for line in lines:
            if line.endswith("\n"):
                self._add(line)

    def _add(self, line):
        try:
            record = json.loads(line)
            body = json.loads(record["body"])
        except (ValueError, KeyError, TypeError):
            body = None
        if not isinstance(body, dict):
            self.unreadable += 1
            return
        task = body.get("task_name")
        if task not in self.tasks:
            self.tasks.append(task)
        if self.task is not None and task != self.task:
            return
        path = record.get("path", "")
        if path.endswith(RANK_INFO):
            self.rank_posts += 1
            entries = body.get("rank_info_list") or []
            for entry in entries:
                if entry.get("rank") is None:
                    self.failed_rank.append(entry)
                else:
                    self.entries[entry["rank"]] = (entry, self.rank_posts, len(entries))
        elif path.endswith(GROUP_INFO):
            traces = body.get("group_info_list")
            if isinstance(traces, list):
                self.group_posts += 1
                for trace in traces:
                    if isinstance(trace, dict):
                        self.traces.append(trace)
                        key = (str(trace.get("rank", "?")), str(trace.get("thread", "0")))
                        self.last_calls[key] = (trace, record.get("time"))
            else:
                self.probes += 1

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
        records = Records(args.file, args.task)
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
    for rank, (entry, _, _) in sorted(Records(args.file, args.task).entries.items()):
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


def each_job(args, show_job):
    """Runs show_job(records) for the task asked for, or for each task."""
    tasks = [args.task] if args.task is not None else Records(args.file).tasks
    for n, task in enumerate(tasks or [None]):
        if n:
            print()
        records = Records(args.file, task)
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
                    if key not in ("rank", "operation")) or "-"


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
    ranks = {rank: (entries.get(rank), *calls.get(rank, (None, None)))
             for rank in set(entries) | set(calls)}
    return waits.Job(ranks, records.traces, now)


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
            "in_call_s": None if state.in_call_s is None else round(state.in_call_s, 1),
            "waits_for": state.waits_for}
    print(json.dumps({"task": records.task, "ranks": ranks, "deadlocks": job.deadlocks}))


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
    if comm is None:
        return ""
    if comm == "0":
        return " on the world communicator"
    if comm == "self":
        return " on MPI_COMM_SELF"
    members = job.world_members(comm)
    if members is None:
        return f" on communicator {comm} (members not all known)"
    return f" on the communicator of world ranks {rank_list(members)}"


def peer_text(job, comm, peer, operation):
    """The call's peers in world ranks: "from 3", "to 1, from 2", "from any"."""
    peers = str(peer).split(",")
    words = ["to", "from"] if "Sendrecv" in operation and len(peers) == 2 else \
        ["to" if "send" in operation.lower() else "from"] * len(peers)
    parts = []
    for word, value in zip(words, peers):
        world = job.to_world(comm, value) if value.isdigit() else None
        parts.append(f"{word} {value if world is None else world}")
    return " " + ", ".join(parts)


def call_text(job, trace, generic):
    """What a trace's call is, in words; `generic` leaves out the peers."""
    operation = trace.get("operation", "?")
    if not job.known:
        return f"{operation} {call_fields(trace)}"
    if operation.startswith("MPI_Wait") and "req_op" in trace:
        ops = trace["req_op"].split(",")
        what = f"{operation} on {ops[0]}" if len(ops) == 1 else \
            f"{operation} on {len(ops)} requests"
        if len(ops) == 1 and not generic and trace.get("req_peer", "-") not in ("-", "all"):
            what += peer_text(job, trace.get("req_comm"), trace["req_peer"], ops[0])
        return what + comm_text(job, trace.get("req_comm", "").split(",")[0] or None)
    what = operation
    if "peer" in trace and not generic:
        what += peer_text(job, trace.get("comm"), trace["peer"], operation)
    return what + comm_text(job, trace.get("comm"))


def state_text(job, state, generic):
    """A rank's state in words, the same for ranks to be shown as a group."""
    entry, trace = state.entry, state.trace
    if entry.get("status") == 2:
        return f"failed: {one_line(entry.get('msg'))}"
    note = "" if entry else " (no rank entry yet)"
    if trace is None:
        return "no trace yet" + note
    call = call_text(job, trace, generic)
    if state.in_call is None:
        return f"last call {call}" + note
    if state.in_call is False:
        return f"not in a call, last {call}" + note
    return f"in {call}" + note


def group_lines(job, now, generic):
    groups = {}
    for rank, state in sorted(job.ranks.items()):
        key = (state_text(job, state, generic),
               None if generic else tuple(state.waits_for))
        groups.setdefault(key, []).append(rank)
    lines = []
    for (text, _), ranks in groups.items():
        states = [job.ranks[r] for r in ranks]
        lines.append(f"{ranks_text(ranks)}: {text}{duration_text(states, now)}"
                     f"{waiting_text(states, generic)}")
    return lines


def duration_text(states, now):
    if all(s.in_call for s in states):
        seconds = [s.in_call_s for s in states]
    elif all(s.in_call is False for s in states):
        seconds = [s.out_s for s in states]
    else:
        arrived = [s.arrived for s in states if isinstance(s.arrived, (int, float))]
        return f", {ago(max(arrived), now)}" if arrived else ""
    low, high = min(seconds), max(seconds)
    if high - low >= 2 and high < 120:
        return f" for {low:.0f}-{high:.0f} s"
    return f" for {seconds_text(high)}"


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
    lines = group_lines(job, now, generic=False)
    if len(lines) > MAX_GROUPS:
        lines = group_lines(job, now, generic=True)
    for line in lines:
        print("  " + line)
    for deadlock in job.deadlocks:
        print(f"  DEADLOCK: {ranks_text(deadlock)} wait on each other, and on nobody "
              "who can still move")
    for rank in job.stragglers:
        print(f"  straggler: rank {rank}, not in a call, is waited for by every rank "
              "that waits")
    if not job.known:
        print("  (these traces do not say whether a rank is still in its call)")
    elif not job.deadlocks:
        stuck = job.stuck()
        print(f"  no deadlock" + (f"; {ranks_text(stuck)} cannot move" if stuck else ""))


def where(args):
    now = time.time() if args.at is None else args.at
    if args.json:
        tasks = [args.task] if args.task is not None else Records(args.file).tasks
        for task in tasks:
            where_json(Records(args.file, task), now)
        return 0
    return each_job(args, lambda records: where_job(records, now))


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
