#!/usr/bin/env python3
"""Reads the record file of tools/dev_server.py (--record) as a person would.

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

    def __init__(self, path):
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
                self.traces.extend(t for t in traces if isinstance(t, dict))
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
        records = Records(args.file)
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
    for rank, (entry, _, _) in sorted(Records(args.file).entries.items()):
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


def one_line(message):
    return " ".join(str(message).split()) if message else "-"


def show_ranks(records):
    print(f"Rank entries ({records.rank_posts} rank-info posts):")
    rows = []
    for rank, (entry, post, count) in sorted(records.entries.items()):
        port = entry.get("port")
        rows.append([rank, "-" if port in ("", None) else port,
                     STATUS_TEXT.get(entry.get("status"), entry.get("status")),
                     entry.get("pid"), f"#{post} ({count} entr{'y' if count == 1 else 'ies'})",
                     one_line(entry.get("msg"))])
    for entry in records.failed_rank:
        rows.append(["none", "-", STATUS_TEXT.get(entry.get("status")),
                     entry.get("pid"), "", one_line(entry.get("msg"))])
    if rows:
        print_table(["rank", "port", "status", "agent pid", "rank-info post", "message"], rows)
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


def show(args):
    records = Records(args.file)
    show_ranks(records)
    show_traces(records)
    if records.unreadable:
        print(f"({records.unreadable} records could not be read)")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    wait_parser = commands.add_parser("wait")
    wait_parser.add_argument("file")
    wait_parser.add_argument("--ranks", type=int, required=True)
    wait_parser.add_argument("--timeout", type=float, required=True)
    wait_parser.add_argument("--traces", action="store_true")
    wait_parser.add_argument("--while-pid", type=int, action="append", default=[])
    wait_parser.set_defaults(run=wait)
    for name, run in (("ports", ports), ("show", show)):
        sub = commands.add_parser(name)
        sub.add_argument("file")
        sub.set_defaults(run=run)
    args = parser.parse_args()
    try:
        return args.run(args)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
