#!/usr/bin/env python3
"""How long `tools/show_records.py where` takes on the jobs of 768 ranks of
the tools' tests (tests/tools_test.py), text and --json: the median over
ROUNDS runs of the wall time and of the processor time of the tool's
process, one line per job and form.

  bench/where_bench.py [ROUNDS]   5 by default
"""

import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(REPO, "tests"))

import tools_test  # noqa: E402  (the record files of the tests' hung jobs)


def run(args):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run([sys.executable, os.path.join(REPO, "tools", "show_records.py"), *args],
                   check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print(f"{'job of 768 ranks':<72} {'form':<6} {'wall s':>7} {'cpu s':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "records.jsonl")
        for case in tools_test.HANGS:
            if case["ranks"] != 768:
                continue
            at = str(tools_test.hang_file(path, case["ranks"], case["newest"], case["earlier"],
                                          case["age"]))
            for form in ([], ["--json"]):
                times = [run(["where", *form, path, "--at", at]) for _ in range(rounds)]
                wall = statistics.median(t[0] for t in times)
                cpu = statistics.median(t[1] for t in times)
                print(f"{case['name'][:72]:<72} {'json' if form else 'text':<6} "
                      f"{wall:7.2f} {cpu:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
