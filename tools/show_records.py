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
  show_records.py where FILE
      Where each rank is, for a job that seems to hang: its status and port,
      its last MPI call with the call's fields, and how long ago that arrived.

The dev server appends one JSON line per request while this reads, so a last
line without its line end is not read yet.
"""

import argparse
import json
import os
import sys
import time

RANK_INFO = "/rank_info/"
GROUP_INFO = "/group_info/"
STATUS_TEXT = {1: "1 (runs)", 2: "2 (failed)"}


class Records:
    """The requests in a record file, split into rank entries and traces."""

    def __init__(self, path, task=None):
        self.task = task       # None: every job's records
        self.tasks = []        # the task names seen, in the order of arrival
        self.last_calls = {}   # rank -> (last trace map, when it arrived)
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
            lines = []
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
                        self.last_calls[str(trace.get("rank", "?"))] = (trace,
                                                                        record.get("time"))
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
    seconds = max(0, now - when)
    if seconds < 120:
        return f"{seconds:.0f} s ago"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min ago"
    return f"{seconds / 3600:.1f} h ago"


def call_fields(trace):
    return " ".join(f"{key}={value}" for key, value in trace.items()
                    if key not in ("rank", "operation")) or "-"


def where_job(records, now):
    entries = {str(rank): value[0] for rank, value in records.entries.items()}
    rows = []
    for rank in sorted(set(entries) | set(records.last_calls), key=rank_order):
        entry = entries.get(rank, {})
        call = records.last_calls.get(rank)
        port = entry.get("port")
        rows.append([task_text(records.task), rank,
                     STATUS_TEXT.get(entry.get("status"), entry.get("status", "-")),
                     "-" if port in ("", None) else port,
                     call[0].get("operation", "?") if call else "-",
                     call_fields(call[0]) if call else "-",
                     ago(call[1], now) if call else "-"])
    if rows:
        print_table(["task", "rank", "status", "port", "last MPI call", "its fields",
                     "arrived"], rows)
    else:
        print("  no rank has reported")


def where(args):
    now = time.time()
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
    args = parser.parse_args()
    try:
        return args.run(args)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
