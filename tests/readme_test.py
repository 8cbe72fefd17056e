#!/usr/bin/env python3
"""The README's commands for debugging one's own program, run as written:
each line of its code blocks in bash from the repository root, with HOME a
directory of the test's own. The server and mpirun, which a user leaves
running in their terminals, run in the background; the debugger runs with
--batch, and attaches to each rank's port in turn, where the README shows
rank 0's.

  readme_test.py SOURCE_DIR BUILD_DIR
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, BUILD = (os.path.abspath(arg) for arg in sys.argv[1:3])
RANKS = 3


def own_program_blocks():
    """The code blocks of "Debugging your own program", as lists of lines."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text.split("### Debugging your own program", 1)[1].split("\n## ", 1)[0]
    section = section.split("\n### ", 1)[0]
    blocks = re.findall(r"```\n(.*?)```", section, re.S)
    return [[line.strip() for line in block.splitlines() if line.strip()]
            for block in blocks]


class Shell:
    """Runs README lines in bash with HOME set to `home`."""

    def __init__(self, home):
        self.env = dict(os.environ, HOME=home)
        self.background = []

    @staticmethod
    def line(line):
        # The tree is installed from the build being tested.
        return line.replace("build/plain", BUILD)

    def run(self, line, timeout=120):
        return subprocess.run(["bash", "-c", self.line(line)], cwd=SOURCE, env=self.env,
                              capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def start(self, line, out_path):
        out = open(out_path, "w")
        process = subprocess.Popen(["bash", "-c", "exec " + self.line(line)], cwd=SOURCE,
                                   env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()
        self.background.append(process)
        return process

    def stop_all(self):
        # mpirun ends its ranks on SIGTERM; what is left of a session (agents
        # linger in their final wait by design) is killed.
        for process in reversed(self.background):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            if process.poll() is None:
                process.wait(timeout=15)


def wait_for(what, condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.5)
    raise AssertionError(f"no {what} within {timeout} s")


def agents_of(root):
    """Pids of the agents run from the deployment tree `root`."""
    pids = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if f.read().startswith(os.path.join(root, "bin", "agent").encode() + b"\0"):
                    pids.append(int(name))
        except (OSError, ValueError):
            pass
    return pids


class ReadmeCommandsTest(unittest.TestCase):
    def test_own_program_commands_run_as_written(self):
        blocks = own_program_blocks()
        self.assertEqual(len(blocks), 3, blocks)
        server_lines, job_lines, attach_lines = blocks
        self.assertTrue(job_lines[-1].startswith("mpirun "), job_lines)
        with tempfile.TemporaryDirectory() as home:
            shell = Shell(home)
            root = os.path.join(home, "agent-root")
            try:
                self.run_job(shell, home, server_lines, job_lines, attach_lines)
            finally:
                shell.stop_all()
                for pid in agents_of(root):
                    os.kill(pid, signal.SIGKILL)

    def run_job(self, shell, home, server_lines, job_lines, attach_lines):
        for line in server_lines[:-1]:
            self.assertEqual(shell.run(line).returncode, 0, line)
        server_out = os.path.join(home, "server.out")
        server = shell.start(server_lines[-1], server_out)
        wait_for("server", lambda: server.poll() is not None or "listening" in read(server_out),
                 30)
        self.assertIsNone(server.poll(), read(server_out))
        self.assertIn("-a one of: ", read(server_out))
        for line in job_lines[:-1]:
            done = shell.run(line, timeout=300)
            self.assertEqual(done.returncode, 0, f"{line}\n{done.stdout}{done.stderr}")
        mpirun_out = os.path.join(home, "mpirun.out")
        mpirun = shell.start(job_lines[-1], mpirun_out)

        ports_line, lldb_line = attach_lines

        def ports():
            if mpirun.poll() is not None:
                raise AssertionError("mpirun ended: " + read(mpirun_out))
            listed = shell.run(ports_line).stdout.split()
            return listed if len(listed) == 2 * RANKS else None
        listed = wait_for("rank ports", ports, 120)
        debuggers = []
        for port in listed[1::2]:
            line = lldb_line.replace("localhost:10000", f"localhost:{port}")
            line = line.replace("lldb ", "lldb --batch ", 1)
            debuggers.append(shell.start(line, os.path.join(home, f"lldb.{port}")))
        records = os.path.join(home, "agent-work", "records.jsonl")
        finished = subprocess.run(
            [sys.executable, os.path.join(SOURCE, "tools", "show_records.py"), "wait", records,
             "--task", "myjob", "--ranks", str(RANKS), "--traces", "--timeout", "120"],
            capture_output=True, text=True, timeout=150)
        self.assertEqual(finished.returncode, 0, finished.stderr + read(mpirun_out))
        for debugger, port in zip(debuggers, listed[1::2]):
            debugger.wait(timeout=60)
            self.assertIn("exited with status = 0", read(os.path.join(home, f"lldb.{port}")))


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
