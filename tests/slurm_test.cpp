// Jobs under Slurm on the two nodes of the test bed (scripts/testbed-slurm.sh),
// 2 nodes x 3 ranks: srun of agents with block and cyclic distribution (Open
// MPI's programs under --mpi=pmix, MPICH's under --mpi=pmi2), an
// sbatch script that runs Open MPI's mpirun of agents across its allocation,
// and scancel of a running job. Needs root; one cluster serves the whole
// suite and goes down with the test bed at its end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deploy_tree.h"
#include "dev_server.h"
#include "job_records.h"
#include "test_util.h"
#include "utils.h"

namespace agent {
namespace {

using testing::BackgroundProcess;
using testing::DebugServer;
using testing::DeployTree;
using testing::DevServer;
using testing::ProcessResult;
using testing::read_file;
using testing::wait_until;

// A test bed of its own, beside any other one on the machine.
constexpr char kTestbedDir[] = "/run/agent-testbed-slurm";
constexpr char kTestbedPrefix[] = "agsl";
constexpr char kNet[] = "10.213.7";
constexpr int kNodes = 2;
constexpr int kRanks = 6;
constexpr int kPortBase = 10000, kPortsPerRank = 40;

constexpr double kClusterTimeout = 120;
// A launch takes 5 s, the local master forwards the others' statuses every 5 s.
constexpr double kRanksTimeout = 90;
// One lldb client: attach, continue, the program's end.
constexpr double kLldbTimeout = 120;
// The trace reporter forwards every second.
constexpr double kTracesTimeout = 30;
// scancel: SIGTERM, KillWait (5 s), SIGKILL, and the step's end.
constexpr double kStopTimeout = 40;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string node_name(int node) { return node == 0 ? "a" : "b"; }
std::string node_address(int node) { return std::string(kNet) + (node == 0 ? ".1" : ".2"); }
std::string slurm_conf() { return std::string(kTestbedDir) + "/slurm/slurm.conf"; }

// `argv` run inside node a, as a user of the cluster.
std::vector<std::string> on_node_a(const std::vector<std::string>& argv) {
  std::vector<std::string> all = {TESTBED_SH, "exec", "a", "env", "SLURM_CONF=" + slurm_conf()};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// Node and local rank of each global rank.
struct Placement {
  int node, local;
};

std::vector<Placement> block() {
  std::vector<Placement> placement;
  for (int rank = 0; rank < kRanks; ++rank) placement.push_back({rank / 3, rank % 3});
  return placement;
}

std::vector<Placement> cyclic() {
  std::vector<Placement> placement;
  for (int rank = 0; rank < kRanks; ++rank) placement.push_back({rank % 2, rank / 2});
  return placement;
}

std::set<int> ranks_on(const std::vector<Placement>& placement, int node) {
  std::set<int> ranks;
  for (int rank = 0; rank < kRanks; ++rank) {
    if (placement[rank].node == node) ranks.insert(rank);
  }
  return ranks;
}

int port_of(const Placement& at) { return kPortBase + kPortsPerRank * at.local; }

// Processes of the job still in either node: anything run from the job's
// directories (agents, debug servers, the batch script), the rank program,
// the launchers.
std::vector<std::string> leftovers(const std::vector<std::string>& dirs) {
  std::vector<std::string> left;
  for (int node = 0; node < kNodes; ++node) {
    ProcessResult pids = testing::run_process({TESTBED_SH, "pids", node_name(node)}, 30);
    std::istringstream lines(pids.out);
    for (std::string pid; lines >> pid;) {
      std::string cmdline = read_file("/proc/" + pid + "/cmdline");
      for (char& c : cmdline) c = c == '\0' ? ' ' : c;
      const std::string comm = read_file("/proc/" + pid + "/comm");
      bool of_job = contains(cmdline, MPI_HELLO_EXE) || comm == "orted\n" ||
#ifdef MPI_HELLO_MPICH_EXE
                    contains(cmdline, MPI_HELLO_MPICH_EXE) ||
#endif
                    comm == "mpirun\n" || comm == "srun\n";
      for (const std::string& dir : dirs) of_job |= contains(cmdline, dir);
      if (of_job) {
        left.push_back(node_name(node) + ":" + pid + " " + cmdline);
      }
    }
  }
  return left;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class SlurmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    setenv("AGENT_TESTBED_DIR", kTestbedDir, 1);
    setenv("AGENT_TESTBED_PREFIX", kTestbedPrefix, 1);
    setenv("AGENT_TESTBED_NET", kNet, 1);
    ProcessResult up = testing::run_process({TESTBED_SLURM_SH, "up"}, kClusterTimeout);
    cluster_up_ = !up.timed_out && up.exit_status == 0;
    cluster_error_ = up.out + up.err;
  }
  static void TearDownTestSuite() {
    if (geteuid() != 0) return;
    ProcessResult down = testing::run_process({TESTBED_SH, "down"}, kClusterTimeout);
    EXPECT_EQ(down.exit_status, 0) << down.out << down.err;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the test bed needs root";
    ASSERT_TRUE(cluster_up_) << cluster_error_;
    testing::DevServerOptions options;
    options.bind = node_address(0);
    options.command_prefix = {TESTBED_SH, "exec", "a"};
    server_ = std::make_unique<DevServer>(options);
    testing::make_talvik_dir(tree_.root(), *server_);
  }

  // MPICH's program under srun --mpi=pmi2, which hands each rank its process
  // manager as a descriptor (PMI_FD), and the tracing library built for it.
  void use_mpich() {
#ifdef MPI_HELLO_MPICH_EXE
    std::filesystem::remove(tree_.root() + "/libdravi.so");
    std::filesystem::create_symlink(DRAVI_MPICH_LIB, tree_.root() + "/libdravi.so");
    mpi_ = "--mpi=pmi2";
    program_ = MPI_HELLO_MPICH_EXE;
#else
    GTEST_SKIP() << "built without MPICH";
#endif
  }

  // Each node gets its own copy of the deployment tree at one path, inside
  // its private directory; otherwise both share the test's tree.
  void use_node_local_root() {
    for (int node = 0; node < kNodes; ++node) {
      ProcessResult copy =
          testing::run_process({"/bin/cp", "-a", tree_.root(), node_dir(node) + "/root"}, 30);
      ASSERT_EQ(copy.exit_status, 0) << copy.err;
    }
    node_local_ = true;
  }
  static std::string node_dir(int node) {
    return std::string(kTestbedDir) + "/nodes/" + node_name(node);
  }
  // The root as the agents see it.
  std::string root() const {
    return node_local_ ? std::string(kTestbedDir) + "/node/root" : tree_.root();
  }
  std::string log_of(int rank, const Placement& at) const {
    const std::string dir = node_local_ ? node_dir(at.node) + "/root" : tree_.root();
    return dir + "/rank" + std::to_string(rank) + "/agent.log";
  }
  std::vector<std::string> job_dirs() const { return {tree_.top(), root()}; }

  // Cancels the test's job, also after a failure, and waits until nothing of
  // it is left on either node.
  void TearDown() override {
    if (!job_name_.empty()) {
      cancel();
      EXPECT_TRUE(wait_until([&] { return leftovers(job_dirs()).empty(); }, kStopTimeout))
          << joined(leftovers(job_dirs()));
    }
    if (node_local_) {
      for (int node = 0; node < kNodes; ++node) delete_dir(node_dir(node) + "/root");
    }
  }

  void cancel() {
    ProcessResult cancel =
        testing::run_process(on_node_a({"scancel", "--name=" + job_name_}), kStopTimeout);
    EXPECT_EQ(cancel.exit_status, 0) << cancel.out << cancel.err;
  }

  std::vector<std::string> agent_command(const std::string& laps = "3") const {
    return {root() + "/bin/agent", "-a", node_address(0), "-p", std::to_string(server_->port()),
            "-n", job_name_, "-d", program_, laps};
  }

  // Starts srun of six agents, the job named `name`.
  std::unique_ptr<BackgroundProcess> srun(const std::string& name,
                                          const std::vector<std::string>& options,
                                          const std::string& laps = "3") {
    job_name_ = name;
    std::vector<std::string> argv = {"srun", mpi_, "-N2", "-n6", "-J", name};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::vector<std::string> agent = agent_command(laps);
    argv.insert(argv.end(), agent.begin(), agent.end());
    const std::vector<std::string> env = testing::clean_environment();
    launched_ = std::chrono::steady_clock::now();
    auto job = std::make_unique<BackgroundProcess>(on_node_a(argv), &env);
    launcher_ = job.get();
    return job;
  }

  // Waits for every rank's entry and checks them: each rank once, status 1,
  // the first port of its local rank's block; a master's own entry alone, the
  // others merged with their own node's only. Records the time from launch
  // to the last entry.
  void expect_rank_entries(const std::vector<Placement>& placement) {
    std::map<int, std::vector<testing::ReceivedEntry>> entries;
    ASSERT_TRUE(wait_until(
        [&] {
          entries = testing::rank_entries(server_->records());
          return entries.size() == kRanks;
        },
        kRanksTimeout))
        << testing::describe(server_->records()) << launcher_output();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - launched_).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    RecordProperty("launch_to_last_rank_entry_s", text);
    std::printf("[ measured ] %s: launch -> last rank entry %s s\n", job_name_.c_str(), text);

    for (int rank = 0; rank < kRanks; ++rank) {
      SCOPED_TRACE("rank " + std::to_string(rank));
      ASSERT_EQ(entries[rank].size(), 1u);
      const testing::ReceivedEntry& got = entries[rank][0];
      EXPECT_EQ(got.entry["status"], 1) << got.entry;
      EXPECT_EQ(got.entry["port"], port_of(placement[rank])) << got.entry;
      EXPECT_EQ(got.entry["msg"], "") << got.entry;
      const std::set<int> own_node = ranks_on(placement, placement[rank].node);
      if (placement[rank].local == 0) {
        EXPECT_EQ(got.body_ranks, std::set<int>{rank});
        continue;
      }
      for (int other : got.body_ranks) {
        EXPECT_TRUE(own_node.count(other) && placement[other].local != 0) << other;
      }
    }
  }

  // One lldb client per rank, in node a, at the rank's node address and port.
  std::vector<std::unique_ptr<BackgroundProcess>> attach_all(
      const std::vector<Placement>& placement) {
    std::vector<std::unique_ptr<BackgroundProcess>> clients;
    for (int rank = 0; rank < kRanks; ++rank) {
      const std::string target =
          node_address(placement[rank].node) + ":" + std::to_string(port_of(placement[rank]));
      clients.push_back(std::make_unique<BackgroundProcess>(
          on_node_a({"lldb", "--batch", "-o", "gdb-remote " + target, "-o", "continue"})));
    }
    return clients;
  }

  // Every client's program ends with status 0 and its normal output.
  void expect_programs_end(std::vector<std::unique_ptr<BackgroundProcess>>& clients) {
    std::string output;
    for (auto& client : clients) {
      ProcessResult lldb = client->wait(kLldbTimeout);
      EXPECT_FALSE(lldb.timed_out) << lldb.out << lldb.err;
      EXPECT_TRUE(contains(lldb.out, "exited with status = 0")) << lldb.out << lldb.err;
      output += lldb.out;
    }
    for (int rank = 0; rank < kRanks; ++rank) {
      EXPECT_TRUE(contains(output, "rank " + std::to_string(rank) + " of 6: hello")) << output;
    }
    EXPECT_TRUE(contains(output, "rank 0: 3 laps around 6 ranks done")) << output;
  }

  // Traces of every rank arrive, each through its own node's local master.
  void expect_traces(const std::vector<Placement>& placement) {
    const std::set<std::string> all = {"0", "1", "2", "3", "4", "5"};
    std::vector<Json> received;
    EXPECT_TRUE(testing::await_traced(*server_, "MPI_Finalize", all, kTracesTimeout, &received))
        << testing::describe(server_->records());
    EXPECT_EQ(testing::ranks_traced(received, "MPI_Send"), all);
    for (int node = 0; node < kNodes; ++node) {
      SCOPED_TRACE("node " + node_name(node));
      const std::set<int> own = ranks_on(placement, node);
      const int master = *own.begin();
      const std::string log = read_file(log_of(master, placement[master]));
      EXPECT_EQ(testing::traced_at(log), own);
      std::set<int> others = own;
      others.erase(master);
      EXPECT_EQ(testing::arrived_at(log), others);
    }
    for (int rank = 0; rank < kRanks; ++rank) {
      EXPECT_FALSE(contains(read_file(log_of(rank, placement[rank])), "[ERROR]")) << rank;
    }
  }

  // What the launcher printed: srun's output, or the batch job's output file.
  std::string launcher_output() const {
    if (launcher_ != nullptr) return launcher_->out() + launcher_->err();
    return read_file(tree_.top() + "/job.out");
  }

  void run_srun_scenario(const std::string& name, const std::vector<std::string>& options,
                         const std::vector<Placement>& placement) {
    std::unique_ptr<BackgroundProcess> job = srun(name, options);
    ASSERT_NO_FATAL_FAILURE(expect_rank_entries(placement));
    std::vector<std::unique_ptr<BackgroundProcess>> clients = attach_all(placement);
    expect_programs_end(clients);
    expect_traces(placement);
    // The agents linger after their programs, by design, until the job ends.
    EXPECT_TRUE(job->running()) << job->out() << job->err();
    cancel();
    EXPECT_FALSE(job->wait(kStopTimeout).timed_out);
    launcher_ = nullptr;
  }

  bool node_local_ = false;
  std::string mpi_ = "--mpi=pmix";  // srun's
  std::string program_ = MPI_HELLO_EXE;
  const BackgroundProcess* launcher_ = nullptr;  // srun, while it is owned by the test
  inline static bool cluster_up_ = false;
  inline static std::string cluster_error_;
  DeployTree tree_{DebugServer::kReal};
  std::unique_ptr<DevServer> server_;
  std::string job_name_;
  std::chrono::steady_clock::time_point launched_;
};

TEST_F(SlurmTest, SrunBlock) {
  run_srun_scenario("srun-block", {}, block());
}

TEST_F(SlurmTest, SrunCyclicNodeLocalRoot) {
  ASSERT_NO_FATAL_FAILURE(use_node_local_root());
  run_srun_scenario("srun-cyclic", {"-m", "cyclic"}, cyclic());
}

TEST_F(SlurmTest, SrunPmi2MpichBlock) {
  ASSERT_NO_FATAL_FAILURE(use_mpich());
  if (IsSkipped()) return;
  run_srun_scenario("srun-pmi2-block", {}, block());
}

TEST_F(SlurmTest, SrunPmi2MpichCyclicNodeLocalRoot) {
  ASSERT_NO_FATAL_FAILURE(use_mpich());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(use_node_local_root());
  run_srun_scenario("srun-pmi2-cyclic", {"-m", "cyclic"}, cyclic());
}

// Open MPI's mpirun inside the allocation starts the ranks of node b through
// its daemon, whose SLURM_PROCID and SLURM_LOCALID they inherit: Open MPI's
// variables decide.
TEST_F(SlurmTest, SbatchOfMpirunNodeLocalRoot) {
  ASSERT_NO_FATAL_FAILURE(use_node_local_root());
  job_name_ = "sbatch-mpirun";
  const std::string script = tree_.top() + "/job.sh";
  std::string command;
  for (const std::string& word : agent_command()) command += " '" + word + "'";
  testing::write_file(script,
                      "#!/bin/sh\n"
                      "exec mpirun --allow-run-as-root --mca pml ob1 --mca btl self,vader,tcp" +
                          command + "\n");
  const std::vector<std::string> env = testing::clean_environment();
  launched_ = std::chrono::steady_clock::now();
  ProcessResult submit = testing::run_process(
      on_node_a({"sbatch", "-N2", "-n6", "-J", job_name_, "-o", tree_.top() + "/job.out", script}),
      30, &env);
  ASSERT_EQ(submit.exit_status, 0) << submit.out << submit.err;
  ASSERT_NO_FATAL_FAILURE(expect_rank_entries(block()));
  std::vector<std::unique_ptr<BackgroundProcess>> clients = attach_all(block());
  expect_programs_end(clients);
  expect_traces(block());
}

// A job cancelled while its programs run under their debuggers leaves no
// agent, debug server or rank program on either node.
TEST_F(SlurmTest, ScancelOfARunningJobLeavesNothing) {
  std::unique_ptr<BackgroundProcess> job = srun("scancel", {}, "1000");
  ASSERT_NO_FATAL_FAILURE(expect_rank_entries(block()));
  std::vector<std::unique_ptr<BackgroundProcess>> clients = attach_all(block());
  // Running: every rank has passed a barrier (the clients attach first).
  const std::set<std::string> all = {"0", "1", "2", "3", "4", "5"};
  EXPECT_TRUE(testing::await_traced(*server_, "MPI_Barrier", all, kLldbTimeout))
      << testing::describe(server_->records());
  ASSERT_FALSE(leftovers(job_dirs()).empty());
  cancel();
  EXPECT_FALSE(job->wait(kStopTimeout).timed_out);
  EXPECT_TRUE(wait_until([&] { return leftovers(job_dirs()).empty(); }, kStopTimeout))
      << joined(leftovers(job_dirs()));
  for (auto& client : clients) {
    ProcessResult lldb = client->wait(kLldbTimeout);
    EXPECT_FALSE(lldb.timed_out) << lldb.out << lldb.err;
    EXPECT_FALSE(contains(lldb.out, "exited with status = 0")) << lldb.out;
  }
}

}  // namespace
}  // namespace agent
