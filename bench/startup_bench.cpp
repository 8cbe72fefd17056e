// Start-up latency of an agent that is not its node's local master: from the
// exec of the agent to the start of its debug server.
//
// The node socket is already up (a listener stands in for the local master),
// and the deployment's debug server is bench/stamp_server, which takes
// CLOCK_MONOTONIC first thing in main and writes it to a FIFO. One run takes
// the clock, starts the agent (local rank 1) and reads the stamp; the figure
// thus holds the spawn of the agent, its loading and start-up (signal thread,
// node socket connection, rank directory, log), the spawn of the debug server
// and the loading of that server with the libraries the agent preloads into
// it. Each agent run is followed by a run that spawns the stand-in directly,
// with the same environment the agent gives it: the floor, what exec and
// loading of the debug server cost without the agent.
//
//   startup_bench [RUNS]   50 by default
//
// Prints "startup.KEY VALUE" lines: the run count, then median and 90th
// percentile in milliseconds of both kinds of run, and of the CPU time the
// agent had used when the stamp arrived (its share that does not depend on
// how busy the machine is).
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "deploy_tree.h"
#include "lldb_server.h"
#include "proc_stats.h"
#include "test_util.h"

namespace {

using agent::UniqueFd;
using agent::bench::monotonic_ns;

constexpr int kStampTimeoutMs = 10000;
constexpr int kWarmUpRuns = 3;

struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// Reads one stamp from the FIFO; -1 when none comes in time.
int64_t read_stamp(int fifo) {
  pollfd p = {fifo, POLLIN, 0};
  if (poll(&p, 1, kStampTimeoutMs) != 1) return -1;
  char buf[64] = {};
  long n = agent::read_some(fifo, buf, sizeof buf - 1);
  long long sec = 0;
  long nsec = 0;
  if (n <= 0 || std::sscanf(buf, "%lld %ld", &sec, &nsec) != 2) return -1;
  return static_cast<int64_t>(sec) * 1000000000 + nsec;
}

// Reaps whatever has ended: the killed agent's debug server is handed to
// this process, its subreaper.
void reap_all() {
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

struct Run {
  double ms = -1;      // from the spawn of the command to the stamp
  double cpu_ms = -1;  // CPU time the spawned process had used by then
};

Run one_run(const Command& command, int fifo) {
  const int64_t start = monotonic_ns();
  const pid_t pid = agent::bench::spawn_group(command.argv, command.env);
  if (pid < 0) return {};
  const int64_t stamp = read_stamp(fifo);
  const int64_t cpu = agent::bench::cpu_ns(pid);
  agent::bench::kill_group(pid);
  reap_all();
  if (stamp < 0) return {};
  return {static_cast<double>(stamp - start) / 1e6, static_cast<double>(cpu) / 1e6};
}

void print(const char* name, const std::vector<double>& ms) {
  std::printf("startup.%s_median_ms %.3f\n", name, agent::bench::percentile(ms, 0.5));
  std::printf("startup.%s_p90_ms %.3f\n", name, agent::bench::percentile(ms, 0.9));
}

int run(int runs) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  agent::testing::DeployTree tree(agent::testing::DebugServer::kNone);
  std::filesystem::create_symlink(STAMP_SERVER_EXE, tree.root() + "/lldb-server");
  agent::testing::NodeListener node(tree.rank_dir(0) + "/server.sock", "startup-bench");
  agent::testing::TempDir scratch;
  const std::string fifo_path = scratch.path() + "/stamp";
  if (mkfifo(fifo_path.c_str(), 0600) != 0) {
    std::perror("mkfifo");
    return 1;
  }
  // Read and write: the writers' open never blocks and poll waits for data.
  UniqueFd fifo(open(fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fifo.valid()) {
    std::perror(fifo_path.c_str());
    return 1;
  }

  const std::vector<std::string> env = agent::testing::clean_environment(
      {"OMPI_COMM_WORLD_RANK=1", "OMPI_COMM_WORLD_LOCAL_RANK=1"});
  const Command agent_run = {
      {tree.agent(), "-a", "127.0.0.1", "-p", "1", "-n", "startup-bench", fifo_path},
      env};
  const Command direct_run = {
      agent::lldb_server_argv(tree.root(), 10040, {fifo_path}),
      agent::lldb_server_env(env, tree.root(), 0)};

  std::vector<double> agent_ms, agent_cpu_ms, direct_ms;
  for (int i = 0; i < kWarmUpRuns + runs; ++i) {
    const Run a = one_run(agent_run, fifo.get());
    // Drops the agent's node socket connection, waiting in the backlog.
    node.accept_one(0.5);
    const Run d = one_run(direct_run, fifo.get());
    if (a.ms < 0 || d.ms < 0) {
      std::fprintf(stderr, "startup_bench: run %d got no stamp from the debug server\n", i);
      return 1;
    }
    if (i < kWarmUpRuns) continue;
    agent_ms.push_back(a.ms);
    agent_cpu_ms.push_back(a.cpu_ms);
    direct_ms.push_back(d.ms);
  }
  std::printf("startup.runs %d\n", runs);
  print("agent", agent_ms);
  print("agent_cpu", agent_cpu_ms);
  print("direct", direct_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: startup_bench [RUNS > 0]\n");
    return 2;
  }
  try {
    return run(runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s\n", e.what());
    return 1;
  }
}
