#!/usr/bin/env python3
"""The tools a user runs beside a job: tools/show_records.py on a record file
holding two jobs, and the development server's certificate for the address
it is bound to."""

import ctypes
import json
import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools")
RANK_INFO = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/"
GROUP_INFO = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/"


def record(path, body, when):
    return json.dumps({"path": path, "body": json.dumps(body), "conn": 1,
                       "content_type": "application/json", "time": when}) + "\n"


def status(task, rank, port, state, msg=""):
    return {"task_name": task, "rank_info_list": [
        {"port": port, "rank": rank, "pid": 100 + rank, "status": state, "msg": msg}]}


def traces(task, *maps):
    return {"task_name": task, "group_info_list": list(maps)}


class ShowRecordsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.file = os.path.join(self.dir.name, "records.jsonl")
        self.now = now = time.time()
        lines = [
            record(GROUP_INFO, {"task_name": "job-a", "group_info_list": ""}, now - 100),
            record(RANK_INFO, status("job-a", 0, 10000, 1), now - 95),
            record(RANK_INFO, status("job-a", 1, 10040, 1), now - 95),
            record(RANK_INFO, status("job-b", 0, "", 2, "no such program"), now - 90),
            record(GROUP_INFO, traces("job-a",
                                      {"rank": "0", "operation": "MPI_Init"},
                                      {"rank": "1", "operation": "MPI_Init"}), now - 80),
            record(GROUP_INFO, traces("job-a",
                                      {"rank": "1", "operation": "MPI_Recv", "source": "0",
                                       "tag": "7"}), now - 30),
            record(GROUP_INFO, traces("job-b", {"rank": "0", "operation": "MPI_Init"}),
                   now - 5),
        ]
        with open(self.file, "w") as f:
            f.writelines(lines)

    def tearDown(self):
        self.dir.cleanup()

    def run_tool(self, *args):
        result = subprocess.run([sys.executable, os.path.join(TOOLS, "show_records.py"),
                                 *args], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def rows(self, text):
        return [line.split() for line in text.splitlines()
                if line.startswith("  job-")]

    def test_jobs_are_kept_apart(self):
        out = self.run_tool("show", self.file)
        job_a, job_b = out.split("Task job-b:")
        self.assertIn("Task job-a:", job_a)
        # Each job's traces counted on their own: one MPI_Init per rank.
        init = [line.split() for line in out.splitlines() if line.startswith("  MPI_Init")]
        self.assertEqual(init, [["MPI_Init", "1", "1"], ["MPI_Init", "1"]])
        self.assertEqual([row[:3] for row in self.rows(job_a)],
                         [["job-a", "0", "10000"], ["job-a", "1", "10040"]])
        self.assertEqual([row[:3] for row in self.rows(job_b)], [["job-b", "0", "-"]])

    def test_task_filter(self):
        out = self.run_tool("show", self.file, "--task", "job-b")
        self.assertNotIn("job-a", out)
        self.assertEqual(self.run_tool("ports", self.file, "--task", "job-a"),
                         "0 10000\n1 10040\n")
        self.assertEqual(self.run_tool("ports", self.file, "--task", "job-b"), "")

    def test_where_old_form_traces(self):
        # Traces without the keys that say whether a rank is in its call:
        # each rank's last call as it came, nothing claimed about waits.
        out = self.run_tool("where", self.file, "--task", "job-a", "--at", str(self.now))
        self.assertIn("rank 0: last call MPI_Init -, arrived 80 s ago", out)
        self.assertIn("rank 1: last call MPI_Recv source=0 tag=7, arrived 30 s ago", out)
        self.assertNotIn("DEADLOCK", out)
        out = self.run_tool("where", self.file)
        self.assertIn("rank 0: failed: no such program", out.split("Task job-b:")[1])
        jobs = [json.loads(line) for line in
                self.run_tool("where", "--json", self.file).splitlines()]
        self.assertEqual([job["task"] for job in jobs], ["job-a", "job-b"])
        self.assertEqual(jobs[0]["ranks"]["1"], {
            "status": 1, "port": 10040, "in_call": None, "in_call_s": None, "waits_for": [],
            "polling": False, "calls_per_s": None, "no_news_s": None, "site": None,
            "call": {"rank": "1", "operation": "MPI_Recv", "source": "0", "tag": "7"}})
        self.assertEqual(jobs[0]["deadlocks"], [])
        self.assertEqual(jobs[1]["ranks"]["0"]["port"], None)

    def test_missing_record_file(self):
        missing = os.path.join(self.dir.name, "nothing.jsonl")
        for command in (["where", missing], ["show", missing], ["ports", missing],
                        ["wait", missing, "--ranks", "1", "--timeout", "1"]):
            result = subprocess.run([sys.executable, os.path.join(TOOLS, "show_records.py"),
                                     *command], capture_output=True, text=True, timeout=30)
            self.assertNotEqual(result.returncode, 0, command)
            self.assertIn(missing, result.stderr)


def call(rank, operation, comm="0", size=6, comm_rank=None, **keys):
    """A trace of the current form; `comm` None for calls without one."""
    trace = {"operation": operation, "rank": str(rank)}
    if comm is not None:
        trace.update(comm=comm, comm_rank=str(rank if comm_rank is None else comm_rank),
                     size=str(size))
    trace.update({key: str(value) for key, value in keys.items()})
    return trace


def hang_file(path, ranks, newest, earlier=(), age=0):
    """A record file as the dev server writes it for a job "hang" of
    `ranks` ranks: rank entries, then the `earlier` traces (30 s before the
    time returned), then each rank's newest trace, arrived `age` s before
    it."""
    now = time.time()
    lines = [record(RANK_INFO, {"task_name": "hang", "rank_info_list": [
        {"port": 10000 + 40 * r, "rank": r, "pid": 100 + r, "status": 1, "msg": ""}
        for r in range(ranks)]}, now - 60)]
    lines += [record(GROUP_INFO, traces("hang", *earlier), now - 30)] if earlier else []
    lines += [record(GROUP_INFO, traces("hang", *newest[i:i + 256]), now - age)
              for i in range(0, len(newest), 256)]
    with open(path, "w") as f:
        f.writelines(lines)
    return now


def recv(rank, peer, **keys):
    return call(rank, "MPI_Recv", peer=peer, tag=0, **keys)


def send(rank, peer, **keys):
    return call(rank, "MPI_Send", peer=peer, tag=0, **keys)


def ring(n, **keys):
    return [recv(r, (r - 1) % n, size=n, **keys) for r in range(n)]


def barrier(ranks, **keys):
    return [call(r, "MPI_Barrier", **keys) for r in ranks]


def wait_on(rank, operation, requests, **keys):
    """A trace of a wait on requests, each (call, peer, tag, comm, comm rank)."""
    lists = zip(*requests)
    names = ("req_op", "req_peer", "req_tag", "req_comm", "req_comm_rank")
    return call(rank, operation, comm=None, **dict(zip(names, map(",".join, (
        [str(v) for v in values] for values in lists)))), **keys)


def hang(name, ranks, newest, earlier=(), deadlocks=(), waits_for=None, lines=(),
         stragglers=(), age=0, sites=None):
    return dict(name=name, ranks=ranks, newest=newest, earlier=list(earlier),
                deadlocks=[list(d) for d in deadlocks], waits_for=waits_for or {},
                lines=list(lines), stragglers=list(stragglers), age=age, sites=sites or {})


SOLVER = "/scratch/u/run 7/solver"


def called_at(trace, offset, module=SOLVER, **names):
    """The trace of a call made at `offset` of `module`, with the names the
    node found for it (site, site_fn, site_error) as it posts them."""
    return dict(trace, site_module=module, site_build_id="3f2a9c", site_offset=offset,
                **names)


def halo(trace):
    return called_at(trace, "0x1a2b", site="/home/u/src/solver.c:88", site_fn="exchange_halo")


def norm(trace):
    return called_at(trace, "0x1c40", site="/home/u/src/solver.c:120", site_fn="reduce_norm")


HALO = {"at": "/home/u/src/solver.c:88", "function": "exchange_halo", "module": SOLVER,
        "offset": "0x1a2b", "error": None}
NORM = dict(HALO, at="/home/u/src/solver.c:120", function="reduce_norm", offset="0x1c40")
NO_FILE = f"cannot read {SOLVER}: No such file or directory"


ODD = "8147261903"
REVERSED = "5599"  # MPI_Comm_create of world ranks 5, 4, 3, 2, 1
HANGS = [
    hang("two in MPI_Recv from each other, the rest in a barrier", 6,
         [recv(0, 1, lasted=10), recv(1, 0, lasted=10)] + barrier(range(2, 6), lasted=9),
         deadlocks=[[0, 1]], waits_for={0: [1], 1: [0], 2: [0, 1], 5: [0, 1]},
         lines=["rank 0: in MPI_Recv from 1 tag 0 on the world communicator for 10 s, "
                "waiting for 1",
                "ranks 2-5: in MPI_Barrier on the world communicator for 9 s, waiting for 0-1",
                "DEADLOCK: ranks 0-1 wait on each other"]),
    hang("waits on receives in a communicator split by parity", 6,
         barrier((0, 2, 4), lasted=8) +
         [wait_on(1, "MPI_Wait", [("MPI_Irecv", 1, 5, ODD, 0)], lasted=8),
          wait_on(3, "MPI_Wait", [("MPI_Irecv", 0, 5, ODD, 1)], lasted=8),
          call(5, "MPI_Barrier", comm=ODD, comm_rank=2, size=3, lasted=8)],
         [call(1, "MPI_Irecv", comm=ODD, comm_rank=0, size=3, peer=1, tag=5),
          call(3, "MPI_Irecv", comm=ODD, comm_rank=1, size=3, peer=0, tag=5)],
         deadlocks=[[1, 3]], waits_for={1: [3], 3: [1], 5: [1, 3], 0: [1, 3, 5]},
         lines=["rank 1: in MPI_Wait on MPI_Irecv from 3 tag 5 on the communicator of world "
                "ranks 1-5 step 2 for 8 s, waiting for 3",
                "rank 5: in MPI_Barrier on the communicator of world ranks 1-5 step 2 for 8 s, "
                "waiting for 1,3",
                "DEADLOCK: ranks 1,3 wait on each other"]),
    # Rank 5 has not used the odd ranks' communicator: its members come from
    # the split that made it.
    hang("a receive from any source on a split's communicator, a member not in it yet", 6,
         [call(1, "MPI_Recv", comm=ODD, comm_rank=2, size=3, peer="any", tag=0, lasted=8),
          call(3, "MPI_Recv", comm=ODD, comm_rank=1, size=3, peer=2, tag=0, lasted=8)] +
         barrier((0, 2, 4, 5), lasted=8),
         [call(r, "MPI_Comm_split", color=r % 2, key=-r) for r in range(6)],
         deadlocks=[[1, 3, 5]], waits_for={1: [3, 5], 3: [1], 5: [1, 3]},
         lines=["rank 1: in MPI_Recv from any source tag 0 on the communicator of world ranks "
                "1-5 step 2 for 8 s, waiting for 3,5"]),
    hang("a waitall on two receives, one of them sent already", 6,
         [wait_on(0, "MPI_Waitall", [("MPI_Irecv", 1, 0, "0", 0), ("MPI_Irecv", 2, 0, "0", 0)],
                  lasted=6)] + barrier(range(1, 6), lasted=6),
         [call(0, "MPI_Irecv", peer=1, tag=0), call(0, "MPI_Irecv", peer=2, tag=0),
          send(1, 0)],
         deadlocks=[[0, 2]], waits_for={0: [2], 1: [0], 2: [0]},
         lines=["rank 0: in MPI_Waitall on MPI_Irecv from 1 tag 0 (matched already), "
                "MPI_Irecv from 2 tag 0 on the world communicator for 6 s, waiting for 2",
                "DEADLOCK: ranks 0,2"]),
    hang("a receive whose message a receive from any source may have taken", 3,
         [recv(0, 1, size=3, lasted=6), recv(1, 0, size=3, lasted=6),
          call(2, "MPI_Barrier", size=3, lasted=6)],
         [call(0, "MPI_Recv", size=3, peer="any", tag=0), send(1, 0, size=3),
          send(2, 0, size=3)],
         waits_for={0: [1], 1: [0]},
         lines=["rank 0: in MPI_Recv from 1 tag 0 (the traces cannot tell whether it is "
                "matched)", "no deadlock\n"]),
    hang("a communicator of world ranks in reverse order", 6,
         [recv(5, 2, comm=REVERSED, comm_rank=0, size=5, lasted=7),
          recv(3, 0, comm=REVERSED, comm_rank=2, size=5, lasted=7),
          recv(4, 4, comm=REVERSED, comm_rank=1, size=5, lasted=7)] +
         barrier((0, 1, 2), lasted=7),
         deadlocks=[[3, 5]], waits_for={5: [3], 3: [5], 4: []},
         lines=["rank 5: in MPI_Recv from 3 tag 0 on communicator 5599 (3 of 5 members "
                "known) for 7 s, waiting for 3",
                "rank 4: in MPI_Recv from communicator rank 4 of 5599, world rank not known "
                "tag 0"]),
    hang("a blocking send of each rank to the next, none receiving", 3,
         [send(r, (r + 1) % 3, size=3, lasted=5) for r in range(3)],
         [recv(r, (r - 1) % 3, size=3) for r in range(3)] +
         [send(r, (r + 1) % 3, size=3) for r in range(3)],
         deadlocks=[[0, 1, 2]], waits_for={0: [1], 2: [0]}),
    hang("five in MPI_Allreduce, one computing", 6,
         [call(r, "MPI_Allreduce", count=1, lasted=8) for r in range(5)] +
         [call(5, "MPI_Allreduce", count=1, returned=8)],
         waits_for={0: [5], 4: [5], 5: []}, stragglers=[5],
         lines=["ranks 0-4: in MPI_Allreduce on the world communicator for 8 s, waiting for 5",
                "rank 5: not in a call, last MPI_Allreduce on the world communicator for 8 s",
                "straggler: rank 5, not in a call", "no deadlock"]),
    hang("one polling for a message nobody sends, the others in a barrier", 6,
         [call(0, "MPI_Iprobe", peer="any", tag=9, calls=50000)] +
         barrier(range(1, 6), lasted=20),
         [call(0, "MPI_Iprobe", peer="any", tag=9, calls=50000)],
         waits_for={0: [], 1: [0], 5: [0]}, stragglers=[0],
         lines=["rank 0: polling, in a run of MPI_Iprobe from any source tag 9 on the world "
                "communicator, about 5000 calls a second",
                "straggler: rank 0, polling", "no deadlock\n"]),
    hang("mismatched collectives on one communicator", 6,
         barrier(range(3), lasted=9) +
         [call(r, "MPI_Allreduce", count=1, lasted=9) for r in range(3, 6)],
         deadlocks=[range(6)], waits_for={0: [3, 4, 5], 3: [0, 1, 2]},
         lines=["MISMATCH on the world communicator: ranks 0-2 in MPI_Barrier, ranks 3-5 in "
                "MPI_Allreduce"]),
    hang("a send and its receive: they match", 2,
         [call(0, "MPI_Ssend", size=2, peer=1, tag=3, lasted=5),
          call(1, "MPI_Recv", size=2, peer=0, tag="any", lasted=5)],
         waits_for={0: [], 1: []}, lines=["no deadlock\n"]),
    hang("two receives from any source, nobody else", 2,
         [call(r, "MPI_Recv", size=2, peer="any", tag=0, lasted=5) for r in range(2)],
         deadlocks=[[0, 1]], waits_for={0: [1], 1: [0]}, lines=["DEADLOCK: ranks 0-1"]),
    hang("receives from any source while a third computes", 3,
         [call(r, "MPI_Recv", size=3, peer="any", tag=0, lasted=5) for r in range(2)] +
         [call(2, "MPI_Bcast", size=3, returned=4)],
         waits_for={0: [1, 2], 2: []}, stragglers=[2], lines=["straggler: rank 2"]),
    hang("a crossing that has just begun is not named yet", 2,
         [recv(0, 1, size=2), recv(1, 0, size=2)],
         waits_for={0: [1], 1: [0]}, lines=["no deadlock"]),
    hang("a cycle through a waitall and a sendrecv", 3,
         [wait_on(0, "MPI_Waitall", [("MPI_Isend", 1, 0, "0", 0), ("MPI_Irecv", 2, 0, "0", 0)],
                  lasted=6),
          call(1, "MPI_Sendrecv", size=3, peer="2,2", tag=0, recvtag=0, lasted=6),
          call(2, "MPI_Probe", size=3, peer=0, tag=1, lasted=6)],
         deadlocks=[[0, 1, 2]], waits_for={0: [1, 2], 1: [2], 2: [0]}),
    hang("a send-receive to nobody and a receive, crossed", 2,
         [call(0, "MPI_Sendrecv", size=2, peer="null,1", tag=0, lasted=4),
          recv(1, 0, size=2, lasted=4)],
         deadlocks=[[0, 1]], waits_for={0: [1], 1: [0]}, lines=["DEADLOCK: ranks 0-1"]),
    hang("a barrier waiting on a rank without traces and one never heard of", 4,
         barrier(range(3), size=5, lasted=9),
         waits_for={0: [3, 4], 2: [3, 4]},
         lines=["ranks 0-2: in MPI_Barrier on the world communicator for 9 s, waiting for 3-4",
                "rank 3: no trace yet, 60 s after its debug server started, while others "
                "trace", "no deadlock\n"]),
    hang("a crossing whose ranks went quiet 19 minutes ago", 6,
         [recv(0, 1, lasted=10), recv(1, 0, lasted=10)] + barrier(range(2, 6), lasted=9),
         age=19 * 60, waits_for={0: [], 2: []},
         lines=["rank 0: no news for 19 min (stopped in a debugger, ended or cut off); "
                "last in MPI_Recv from 1 tag 0 on the world communicator",
                "ranks 2-5: no news for 19 min", "no deadlock\n"]),
    # The relay posts the news of 256 ranks a second at most: while every
    # post is full, the others' silence says nothing.
    hang("768 ranks, the news of 256 of them in a full post just now", 768,
         [call(r, "MPI_Allreduce", size=768, lasted=30) for r in range(256)],
         [call(r, "MPI_Allreduce", size=768) for r in range(768) if r != 700] +
         [call(700, "MPI_Allreduce", size=768, returned=1)],
         waits_for={0: [700], 767: [700]}, stragglers=[700],
         lines=["ranks 0-699,701-767: in MPI_Allreduce on the world communicator for 30 s, "
                "waiting for 700", "straggler: rank 700"]),
    hang("768 ranks in MPI_Recv around a ring", 768, ring(768, lasted=20),
         deadlocks=[range(768)], waits_for={0: [767], 5: [4]},
         lines=["ranks 0-767: in MPI_Recv on the world communicator for 20 s, each waiting for "
                "its own (768 ranks in all: 0-767)"]),
    hang("768 ranks, one of them computing", 768,
         [call(r, "MPI_Allreduce", size=768, lasted=30) for r in range(768) if r != 700] +
         [call(700, "MPI_Allreduce", size=768, returned=30)],
         waits_for={0: [700], 767: [700], 700: []}, stragglers=[700],
         lines=["ranks 0-699,701-767: in MPI_Allreduce on the world communicator for 30 s, "
                "waiting for 700", "straggler: rank 700"]),
    hang("768 ranks, two deadlocked pairs in a split", 768,
         [recv(0, 1, comm="77", comm_rank=0, size=2, lasted=12),
          recv(1, 0, comm="77", comm_rank=1, size=2, lasted=12),
          recv(766, 767, size=768, lasted=12), recv(767, 766, size=768, lasted=12)] +
         barrier(range(2, 766), size=768, lasted=11),
         deadlocks=[[0, 1], [766, 767]], waits_for={2: [0, 1, 766, 767], 0: [1]},
         lines=["ranks 2-765: in MPI_Barrier on the world communicator for 11 s, waiting for "
                "0-1,766-767", "DEADLOCK: ranks 0-1", "DEADLOCK: ranks 766-767"]),
    hang("768 ranks receiving from any source on a communicator in reverse order", 768,
         [call(r, "MPI_Recv", comm="4242", comm_rank=767 - r, size=768, peer="any", tag=0,
               lasted=15) for r in range(768)],
         deadlocks=[range(768)], waits_for={0: list(range(1, 768))},
         lines=["ranks 0-767: in MPI_Recv on the communicator of world ranks 0-767 for 15 s"]),
    hang("768 ranks polling and waiting on a split by halves", 768,
         [call(0, "MPI_Iprobe", comm="88", comm_rank=0, size=384, peer="any", tag=1,
               calls=900)] +
         [call(r, "MPI_Recv", comm="88" if r < 384 else "89", comm_rank=r % 384, size=384,
               peer="any", tag=1, lasted=15) for r in range(1, 768)],
         [call(r, "MPI_Comm_split", color=r // 384, key=r, size=768) for r in range(768)],
         deadlocks=[range(384, 768)], waits_for={1: [0] + list(range(2, 384))},
         stragglers=[], lines=["rank 0: polling"]),
    # The sites of the calls, as the node names them.
    hang("one MPI_Allreduce on one communicator called from two lines", 6,
         [halo(call(r, "MPI_Allreduce", count=1, lasted=41)) for r in range(3)] +
         [norm(call(r, "MPI_Allreduce", count=1, lasted=41)) for r in range(3, 6)],
         waits_for={0: [], 5: []}, sites={2: HALO, 3: NORM},
         lines=["ranks 0-2: in MPI_Allreduce on the world communicator at solver.c:88 in "
                "exchange_halo for 41 s\n",
                "ranks 3-5: in MPI_Allreduce on the world communicator at solver.c:120 in "
                "reduce_norm for 41 s\n", "no deadlock"]),
    # Rank 2 has moved on to another line; rank 1's newest trace came before
    # the node had named its site, which the others' traces name.
    hang("a rank whose newest trace is at another site, one not named yet", 3,
         [halo(call(0, "MPI_Allreduce", size=3, lasted=30)),
          called_at(call(1, "MPI_Allreduce", size=3, lasted=30), "0x1a2b"),
          norm(call(2, "MPI_Allreduce", size=3, lasted=5))],
         [halo(call(r, "MPI_Allreduce", size=3)) for r in range(3)],
         waits_for={0: [], 2: []}, sites={0: HALO, 1: HALO},
         lines=["ranks 0-1: in MPI_Allreduce on the world communicator at solver.c:88 in "
                "exchange_halo for 30 s\n",
                "rank 2: in MPI_Allreduce on the world communicator at solver.c:120 in "
                "reduce_norm for 5 s\n"]),
    # Named once its call had been traced: the re-announcement is the same
    # receive, and rank 1's send was for it.
    hang("a receive re-announced once its site was named", 2,
         [halo(recv(0, 1, size=2, lasted=30)), recv(1, 0, size=2, lasted=30)],
         [called_at(recv(0, 1, size=2), "0x1a2b"), send(1, 0, size=2)],
         waits_for={0: [], 1: [0]}, sites={1: None},
         lines=["rank 0: in MPI_Recv from 1 tag 0 (matched already) on the world "
                "communicator at solver.c:88 in exchange_halo for 30 s\n",
                "rank 1: in MPI_Recv from 0 tag 0 on the world communicator for 30 s, "
                "waiting for 0\n", "no deadlock"]),
    hang("a crossing in a program built without -g", 6,
         [called_at(recv(0, 1, lasted=10), "0x1a2b", site_fn="exchange_halo+0x4b"),
          called_at(recv(1, 0, lasted=10), "0x1a2b", site_fn="exchange_halo+0x4b")] +
         barrier(range(2, 6), lasted=9),
         deadlocks=[[0, 1]], waits_for={0: [1], 1: [0]},
         sites={0: dict(HALO, at=None, function="exchange_halo+0x4b"), 2: None},
         lines=["rank 0: in MPI_Recv from 1 tag 0 on the world communicator in "
                "exchange_halo+0x4b (solver) for 10 s, waiting for 1\n",
                "ranks 2-5: in MPI_Barrier on the world communicator for 9 s, waiting for "
                "0-1\n", "DEADLOCK: ranks 0-1"]),
    hang("a stripped program polling", 6,
         [called_at(call(0, "MPI_Iprobe", peer="any", tag=9, calls=50000), "0x4f1a")] +
         barrier(range(1, 6), lasted=20),
         [called_at(call(0, "MPI_Iprobe", peer="any", tag=9, calls=50000), "0x4f1a")],
         waits_for={1: [0]}, stragglers=[0],
         sites={0: dict(HALO, at=None, function=None, offset="0x4f1a")},
         lines=["rank 0: polling, in a run of MPI_Iprobe from any source tag 9 on the world "
                "communicator at solver+0x4f1a, about 5000 calls a second",
                "straggler: rank 0, polling at solver+0x4f1a, is waited for"]),
    hang("a crossing gone quiet in a program since removed", 6,
         [called_at(recv(r, 1 - r, lasted=10), "0x1a2b", site_error=NO_FILE) for r in range(2)] +
         barrier(range(2, 6), lasted=9),
         age=60, waits_for={0: []},
         sites={1: dict(HALO, at=None, function=None, error=NO_FILE)},
         lines=["rank 0: no news for 60 s (stopped in a debugger, ended or cut off); last in "
                "MPI_Recv from 1 tag 0 on the world communicator at solver+0x1a2b (names not "
                f"known: {NO_FILE})\n"]),
    hang("768 ranks at two lines of one MPI_Allreduce, one of them computing", 768,
         [halo(call(r, "MPI_Allreduce", size=768, lasted=30)) for r in range(384)] +
         [norm(call(r, "MPI_Allreduce", size=768, lasted=30)) for r in range(384, 768)
          if r != 700] + [norm(call(700, "MPI_Allreduce", size=768, returned=30))],
         waits_for={0: [700], 767: [700], 700: []}, stragglers=[700],
         sites={0: HALO, 700: NORM, 767: NORM},
         lines=["ranks 0-383: in MPI_Allreduce on the world communicator at solver.c:88 in "
                "exchange_halo for 30 s, waiting for 700\n",
                "ranks 384-699,701-767: in MPI_Allreduce on the world communicator at "
                "solver.c:120 in reduce_norm for 30 s, waiting for 700\n",
                "rank 700: not in a call, last MPI_Allreduce on the world communicator at "
                "solver.c:120 in reduce_norm for 30 s\n", "straggler: rank 700"]),
    hang("mismatched collectives, each kind at its lines", 6,
         [called_at(call(r, "MPI_Barrier", lasted=9), "0x1900",
                    site="/home/u/src/solver.c:70", site_fn="step") for r in range(3)] +
         [halo(call(r, "MPI_Allreduce", lasted=9)) for r in (3, 4)] +
         [norm(call(5, "MPI_Allreduce", lasted=9))],
         deadlocks=[range(6)],
         lines=["MISMATCH on the world communicator: ranks 0-2 in MPI_Barrier at solver.c:70 "
                "in step, ranks 3-5 in MPI_Allreduce at different sites\n",
                "rank 5: in MPI_Allreduce on the world communicator at solver.c:120 in "
                "reduce_norm for 9 s, waiting for 0-2\n"]),
]


class WhereTest(unittest.TestCase):
    """`where` on jobs that hang, as the dev server records them."""

    def test_hangs(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "records.jsonl")
            for case in HANGS:
                with self.subTest(case["name"]):
                    at = str(hang_file(path, case["ranks"], case["newest"], case["earlier"],
                                       case["age"]))
                    job = json.loads(self.timed("where", "--json", path, "--task", "hang",
                                                "--at", at))
                    self.assertEqual(job["task"], "hang")
                    self.assertEqual(job["deadlocks"], case["deadlocks"])
                    self.assertEqual(job["stragglers"], case["stragglers"])
                    self.assertEqual(sorted(job["ranks"], key=int),
                                     [str(r) for r in range(case["ranks"])])
                    for rank, expected in case["waits_for"].items():
                        self.assertEqual(job["ranks"][str(rank)]["waits_for"], expected, rank)
                    for rank, expected in case["sites"].items():
                        self.assertEqual(job["ranks"][str(rank)]["site"], expected, rank)
                    text = self.timed("where", path, "--at", at)
                    for line in case["lines"]:
                        self.assertIn(line, text)
                    self.assertLessEqual(len(text.splitlines()), 9, text)

    def timed(self, *args):
        """The tool's output; a view of a job of 768 ranks must take less
        than 2 s of processor time, however loaded the machine is."""
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = run_show_records(self, *args)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        used = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
        self.assertLess(used, 2.0, args)
        return out

    def test_at_judges_what_had_arrived_by_then(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "records.jsonl")
            # Entered 30 s before now, re-announced until now.
            now = hang_file(path, 2, [recv(0, 1, size=2, lasted=30), recv(1, 0, size=2,
                                                                          lasted=30)],
                            [recv(0, 1, size=2), recv(1, 0, size=2)])
            views = {}
            for name, at in (("before any trace", now - 45), ("just entered", now - 29),
                             ("re-announced", now), ("quiet since", now + 10)):
                views[name] = (json.loads(run_show_records(self, "where", "--json", path,
                                                           "--at", str(at))),
                               run_show_records(self, "where", path, "--at", str(at)))
            job, text = views["before any trace"]
            self.assertEqual([r["call"] for r in job["ranks"].values()], [None, None])
            self.assertIn("ranks 0-1: no trace yet", text)
            self.assertIn("no rank has traced an MPI call yet", text)
            job, text = views["just entered"]
            self.assertEqual((job["ranks"]["0"]["in_call"], job["ranks"]["0"]["in_call_s"],
                              job["deadlocks"]), (True, 1, []))
            self.assertEqual(views["re-announced"][0]["deadlocks"], [[0, 1]])
            job, text = views["quiet since"]
            self.assertEqual([(r["in_call"], r["no_news_s"]) for r in job["ranks"].values()],
                             [(None, 10), (None, 10)])
            self.assertEqual(job["deadlocks"], [])
            self.assertIn("rank 1: no news for 10 s (stopped in a debugger, ended or cut off); "
                          "last in MPI_Recv from 0", text)

    def test_json_of_a_rank(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "records.jsonl")
            newest = [recv(0, 1, size=2, lasted=10), call(1, "MPI_Bcast", size=2, returned=3)]
            at = hang_file(path, 2, newest, age=2)
            job = json.loads(run_show_records(self, "where", "--json", path, "--at", str(at)))
            rank0, rank1 = job["ranks"]["0"], job["ranks"]["1"]
            self.assertEqual(set(job), {"task", "ranks", "deadlocks", "stragglers"})
            self.assertEqual(set(rank0), {"status", "port", "call", "in_call", "in_call_s",
                                          "waits_for", "polling", "calls_per_s", "no_news_s",
                                          "site"})
            self.assertEqual((rank0["status"], rank0["port"], rank0["call"], rank0["in_call"]),
                             (1, 10000, newest[0], True))
            # 10 s when re-announced, and 2 s since it arrived.
            self.assertEqual(rank0["in_call_s"], 12)
            self.assertEqual((rank1["in_call"], rank1["in_call_s"], rank1["waits_for"]),
                             (False, None, []))


def run_show_records(test, *args):
    result = subprocess.run([sys.executable, os.path.join(TOOLS, "show_records.py"), *args],
                            capture_output=True, text=True, timeout=30)
    test.assertEqual(result.returncode, 0, result.stderr)
    return result.stdout


def enter_own_network(address):
    """This process, and what it starts, in a network namespace of its own
    with loopback and one end of a veth pair holding `address`."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "unshare")
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "add", "agent-test0", "type", "veth", "peer", "name",
                     "agent-test1"],
                    ["ip", "addr", "add", address + "/24", "dev", "agent-test0"],
                    ["ip", "link", "set", "agent-test0", "up"]):
        subprocess.run(command, check=True)


@unittest.skipUnless(os.geteuid() == 0, "a network namespace of its own needs root")
class DevServerCertificateTest(unittest.TestCase):
    ADDRESS = "10.213.77.1"

    @classmethod
    def setUpClass(cls):
        enter_own_network(cls.ADDRESS)

    def start(self, cert_dir, bind):
        """The server bound to `bind`: the process, its port, its CA and
        what it said on standard error when it started."""
        server = self.spawn(cert_dir, bind)
        self.addCleanup(self.stop, server)
        _, _, port, ca = server.stdout.readline().split()
        banner = server.stderr.readline() + server.stderr.readline()
        return int(port), ca, banner

    @staticmethod
    def spawn(cert_dir, bind, port=0):
        return subprocess.Popen(
            [sys.executable, os.path.join(TOOLS, "dev_server.py"), "--bind", bind, "--port",
             str(port), "--cert-dir", cert_dir, "--stop-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    @staticmethod
    def stop(server):
        server.stdin.close()
        server.wait(timeout=10)
        server.stdout.close()
        server.stderr.close()

    def handshake(self, cert_dir, bind, name):
        port, ca, _ = self.start(cert_dir, bind)
        self.connect(name, port, ca)

    @staticmethod
    def connect(name, port, ca, address=None):
        """A TLS handshake with the server at `name` (or at `address`),
        trusting only its CA and checking that its certificate names `name`."""
        context = ssl.create_default_context(cafile=ca)
        with socket.create_connection((address or name, port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname=name):
                pass

    def test_wildcard_bind_names_the_machines_addresses(self):
        with tempfile.TemporaryDirectory() as cert_dir:
            # First a certificate for loopback alone; the wildcard bind makes
            # it again for the machine's addresses.
            self.handshake(cert_dir, "127.0.0.1", "127.0.0.1")
            self.handshake(cert_dir, "0.0.0.0", self.ADDRESS)
            self.handshake(cert_dir, "0.0.0.0", "127.0.0.1")

    def test_banner_gives_the_agents_address_values_and_the_trust_step(self):
        with tempfile.TemporaryDirectory() as cert_dir:
            for bind, wanted in (("0.0.0.0", ["localhost", self.ADDRESS]),
                                 ("127.0.0.1", ["localhost", "127.0.0.1"])):
                with self.subTest(bind):
                    port, ca, banner = self.start(cert_dir, bind)
                    values = banner.split("-a one of: ", 1)[1].splitlines()[0].split()
                    for name in wanted:
                        self.assertIn(name, values)
                    # The host name is in the certificate, whatever it
                    # resolves to in this network of the test's own.
                    self.connect(socket.gethostname(), port, ca, address="127.0.0.1")
                    # Every value it gives reaches it and is in its certificate.
                    for name in values:
                        self.connect(name, port, ca)
                    self.assertIn(f"-p {port} ", banner)
                    self.assertIn(f"cp {ca} ROOT/talvik/ca.crt", banner)

    def test_first_line_is_listening_while_a_client_already_posts(self):
        """A client that retries on the server's port (an agent whose server
        restarts) must not get its record printed before the line a reader
        waits for first."""
        with tempfile.TemporaryDirectory() as cert_dir:
            server = self.spawn(cert_dir, "127.0.0.1")  # makes the certificates
            port = int(server.stdout.readline().split()[2])
            self.stop(server)
            stop = threading.Event()
            poster = threading.Thread(target=post_until, args=(port, stop), daemon=True)
            poster.start()
            try:
                for _ in range(5):
                    server = self.spawn(cert_dir, "127.0.0.1", port)
                    # A server that never says anything is ended, so the
                    # reads below end too.
                    bound = threading.Timer(30, server.kill)
                    bound.start()
                    first = server.stdout.readline()
                    posted = server.stdout.readline()  # the poster's, once it is served
                    bound.cancel()
                    self.stop(server)
                    self.assertTrue(first.startswith("listening "), first)
                    self.assertIn('"path": "/p"', posted)
            finally:
                stop.set()
                poster.join(timeout=10)


def post_until(port, stop):
    """Posts to the server on `port` again and again, each on a connection of
    its own, trusting anything, until `stop` is set."""
    context = ssl._create_unverified_context()
    request = b"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as raw:
                with context.wrap_socket(raw) as tls:
                    tls.sendall(request)
                    tls.recv(4096)
        except OSError:
            time.sleep(0.001)


if __name__ == "__main__":
    unittest.main()
