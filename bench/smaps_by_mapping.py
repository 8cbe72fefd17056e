#!/usr/bin/env python3
"""Sums a process's memory per mapped file from its /proc/PID/smaps.

    bench/smaps_by_mapping.py PID|SMAPS_FILE [GROUPS]

Prints, largest first, the resident (Rss), proportional (Pss) and private
dirty KiB of every mapped file, and of [heap], [stack] and the anonymous
mappings (thread stacks and malloc arenas) together; then the totals. With
GROUPS, a JSON object {"group": ["file name part", ...]}, the files are also
summed per group (for example the libraries a shared library pulls in).
"""
import json
import re
import sys

HEADER = re.compile(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$")


def read_mappings(source):
    path = f"/proc/{source}/smaps" if source.isdigit() else source
    totals = {}
    name = None
    with open(path) as smaps:
        for line in smaps:
            header = HEADER.match(line)
            if header:
                name = header.group(1).strip().rsplit("/", 1)[-1] or "[anon]"
                totals.setdefault(name, {"Rss": 0, "Pss": 0, "Private_Dirty": 0, "maps": 0})
                totals[name]["maps"] += 1
                continue
            key, _, value = line.partition(":")
            if name and key in ("Rss", "Pss", "Private_Dirty"):
                totals[name][key] += int(value.split()[0])
    return totals


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    totals = read_mappings(sys.argv[1])
    rows = sorted(totals.items(), key=lambda item: -item[1]["Rss"])
    print(f"{'mapping':40s} {'Rss':>7s} {'Pss':>7s} {'PrivDirty':>9s} maps")
    for name, t in rows:
        if t["Rss"]:
            print(f"{name:40s} {t['Rss']:7d} {t['Pss']:7d} {t['Private_Dirty']:9d} {t['maps']:4d}")
    print(f"{'total (KiB)':40s} {sum(t['Rss'] for t in totals.values()):7d} "
          f"{sum(t['Pss'] for t in totals.values()):7d} "
          f"{sum(t['Private_Dirty'] for t in totals.values()):9d}")
    if len(sys.argv) == 3:
        print()
        groups = json.loads(sys.argv[2])
        for group, parts in groups.items():
            members = [n for n in totals if any(p in n for p in parts)]
            rss = sum(totals[n]["Rss"] for n in members)
            pss = sum(totals[n]["Pss"] for n in members)
            print(f"{group:40s} {rss:7d} {pss:7d}   ({len(members)} mappings)")


if __name__ == "__main__":
    main()
