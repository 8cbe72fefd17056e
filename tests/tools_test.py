#!/usr/bin/env python3
"""The tools a user runs beside a job: tools/show_records.py on a record file
holding two jobs, and the development server's certificate for the address
it is bound to."""

import ctypes
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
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
        now = time.time()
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

    def test_where_each_rank_is(self):
        rows = self.rows(self.run_tool("where", self.file, "--task", "job-a"))
        self.assertEqual(rows, [
            ["job-a", "0", "1", "(runs)", "10000", "MPI_Init", "-", "80", "s", "ago"],
            ["job-a", "1", "1", "(runs)", "10040", "MPI_Recv", "source=0", "tag=7", "30",
             "s", "ago"],
        ])
        rows = self.rows(self.run_tool("where", self.file))
        self.assertEqual([row[:6] for row in rows if row[0] == "job-b"],
                         [["job-b", "0", "2", "(failed)", "-", "MPI_Init"]])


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

    def handshake(self, cert_dir, bind, address):
        """Starts the server bound to `bind`, then makes a TLS handshake with
        it at `address`, trusting only its CA and checking the name."""
        server = subprocess.Popen(
            [sys.executable, os.path.join(TOOLS, "dev_server.py"), "--bind", bind,
             "--cert-dir", cert_dir, "--stop-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            _, _, port, ca = server.stdout.readline().split()
            context = ssl.create_default_context(cafile=ca)
            with socket.create_connection((address, int(port)), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname=address):
                    pass
        finally:
            server.stdin.close()
            server.wait(timeout=10)
            server.stdout.close()

    def test_wildcard_bind_names_the_machines_addresses(self):
        with tempfile.TemporaryDirectory() as cert_dir:
            # First a certificate for loopback alone; the wildcard bind makes
            # it again for the machine's addresses.
            self.handshake(cert_dir, "127.0.0.1", "127.0.0.1")
            self.handshake(cert_dir, "0.0.0.0", self.ADDRESS)
            self.handshake(cert_dir, "0.0.0.0", "127.0.0.1")


if __name__ == "__main__":
    unittest.main()
