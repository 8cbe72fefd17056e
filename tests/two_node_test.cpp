// Jobs across the two nodes of scripts/testbed.sh, 2 nodes x 3 ranks, under
// Open MPI's mpirun and MPICH's Hydra (in its default mode and with
// -pmi-port), ranks placed in blocks or round-robin,
// the deployment tree on each node's own disk or shared by both, and jobs
// hung across the nodes, which the view of the records must name. This program
// runs inside node a (started elsewhere, it enters node a through
// `testbed.sh exec a`, which ends with status 77 when the bed is not up); the
// launchers reach node b through scripts/testbed-rsh. The development server
// listens on node a's address, lldb attaches to every rank at its node's.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deploy_tree.h"
#include "dev_server.h"
#include "job_records.h"
#include "test_util.h"

namespace agent {
namespace {

using testing::BackgroundProcess;
using testing::DevServer;
using testing::read_file;
using testing::wait_until;

constexpr int kRanks = 6;
constexpr int kPerNode = 3;
constexpr double kRanksTimeout = 60;
constexpr double kLldbTimeout = 90;
constexpr double kTracesTimeout = 30;

enum class Launcher { kOpenMpi, kHydra, kHydraPmiPort };

struct Scenario {
  const char* name;
  Launcher launcher;
  bool round_robin;
  bool shared_root;
  const char* hang = nullptr;  // tests/mpi_hang.c's pattern, for the hung jobs
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// Where the test bed put the nodes: the state directory and each node's
// address from its hosts file.
class Testbed {
 public:
  Testbed() {
    const char* dir = std::getenv("AGENT_TESTBED_DIR");
    if (dir == nullptr) return;
    dir_ = dir;
    std::ifstream hosts(dir_ + "/hosts");
    for (std::string address, name; hosts >> address >> name;) address_[name] = address;
  }
  bool inside() const { return !dir_.empty() && address_.count("node-b"); }
  const std::string& dir() const { return dir_; }
  std::string address(const std::string& node) const { return address_.at(node); }
  // The subnet of the nodes, for the launchers' interface choice.
  std::string subnet() const {
    const std::string a = address("node-a");
    return a.substr(0, a.rfind('.')) + ".0/24";
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> address_;
};

// The deployment tree: one at the same path on each node, or one for both.
// Removed with everything in it on destruction.
class Roots {
 public:
  Roots(const Testbed& bed, bool shared, const std::string& dravi) {
    if (shared) {
      shared_ = std::make_unique<testing::TempDir>();
      root_ = shared_->path() + "/root";
      copies_ = {root_};
    } else {
      root_ = bed.dir() + "/node/root";
      copies_ = {bed.dir() + "/nodes/a/root", bed.dir() + "/nodes/b/root"};
    }
    for (const std::string& copy : copies_) {
      std::filesystem::remove_all(copy);
      std::filesystem::create_directory(copy);
      testing::lay_out_deploy_tree(copy, testing::DebugServer::kReal);
      std::filesystem::remove(copy + "/libdravi.so");
      std::filesystem::create_symlink(dravi, copy + "/libdravi.so");
    }
  }
  ~Roots() {
    if (!shared_) {
      for (const std::string& copy : copies_) std::filesystem::remove_all(copy);
    }
  }
  // The root as the agents see it.
  const std::string& root() const { return root_; }
  // Node `node`'s view of the root, from this node.
  std::string on(const std::string& node) const {
    return copies_.size() == 1 ? copies_[0] : copies_[node == "node-a" ? 0 : 1];
  }

 private:
  std::unique_ptr<testing::TempDir> shared_;
  std::string root_;
  std::vector<std::string> copies_;
};

class TwoNodeTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (!bed_.inside()) GTEST_SKIP() << "not inside the two-node test bed (scripts/testbed.sh)";
  }

  const Scenario& scenario() const { return GetParam(); }
  bool hydra() const { return scenario().launcher != Launcher::kOpenMpi; }
  std::string node_of(int rank) const {
    const bool first = scenario().round_robin ? rank % 2 == 0 : rank < kPerNode;
    return first ? "node-a" : "node-b";
  }
  int local_of(int rank) const { return scenario().round_robin ? rank / 2 : rank % kPerNode; }
  int master_of(int rank) const { return scenario().round_robin ? rank % 2 : rank / kPerNode * kPerNode; }

  std::vector<std::string> launcher_argv() const {
    const std::string rsh = TESTBED_RSH;
    if (!hydra()) {
      std::vector<std::string> argv = {
          MPIRUN_EXE, "--allow-run-as-root", "--host", "node-a:3,node-b:3", "-np", "6",
          "--mca", "plm_rsh_agent", rsh, "--mca", "pml", "ob1", "--mca", "btl", "self,vader,tcp",
          "--mca", "btl_tcp_if_include", bed_.subnet(), "--mca", "oob_tcp_if_include",
          bed_.subnet()};
      if (scenario().round_robin) argv.insert(argv.end(), {"--map-by", "node"});
      return argv;
    }
    // Hosts without a count take one rank each in turn.
    std::vector<std::string> argv = {
        MPIEXEC_MPICH_EXE, "-launcher", "rsh", "-launcher-exec", rsh, "-hosts",
        scenario().round_robin ? "node-a,node-b" : "node-a:3,node-b:3", "-n", "6"};
    if (scenario().launcher == Launcher::kHydraPmiPort) argv.push_back("-pmi-port");
    return argv;
  }

  std::unique_ptr<testing::Job> start_job(const Roots& roots, const DevServer& server,
                                          const std::vector<std::string>& program = {}) {
    for (const char* node : {"node-a", "node-b"}) testing::make_talvik_dir(roots.on(node), server);
    std::vector<std::string> argv = launcher_argv();
    argv.insert(argv.end(), {roots.root() + "/bin/agent", "-a", bed_.address("node-a"), "-p",
                             std::to_string(server.port()), "-n", scenario().name, "-d"});
    if (program.empty()) {
      argv.push_back(hydra() ? MPI_HELLO_MPICH_EXE : MPI_HELLO_EXE);
    } else {
      argv.insert(argv.end(), program.begin(), program.end());
    }
    const auto env = testing::clean_environment();
    started_ = std::chrono::steady_clock::now();
    return std::make_unique<testing::Job>(argv, env, roots.root() + "/bin/agent");
  }

  // Every rank's entries once all ranks have one (or the launcher ended),
  // with the time from the launch to the last.
  std::map<int, std::vector<testing::ReceivedEntry>> wait_for_entries(const DevServer& server,
                                                                      testing::Job* job) {
    std::map<int, std::vector<testing::ReceivedEntry>> entries;
    wait_until(
        [&] {
          entries = testing::rank_entries(server.records());
          for (const auto& [rank, got] : entries) job->add_agent(got[0].entry["pid"]);
          return entries.size() == kRanks || !job->mpirun().running();
        },
        kRanksTimeout);
    if (entries.size() == kRanks) {
      std::printf("scenario %s: launch to the last rank entry %.2f s\n", scenario().name,
                  seconds_since_launch());
      RecordProperty("last_rank_entry_seconds", std::to_string(seconds_since_launch()));
    } else {
      ADD_FAILURE() << testing::describe(server.records()) << job->mpirun().out()
                    << job->mpirun().err();
    }
    return entries;
  }

  // An lldb client that attaches to the rank's debug server and continues
  // its program to the end.
  std::unique_ptr<BackgroundProcess> continue_rank(int rank) const {
    const std::string target =
        bed_.address(node_of(rank)) + ":" + std::to_string(10000 + 40 * local_of(rank));
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/lldb", "--batch", "-o", "gdb-remote " + target, "-o", "continue"});
  }

  double seconds_since_launch() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

  Testbed bed_;
  std::chrono::steady_clock::time_point started_;
};

TEST_P(TwoNodeTest, EveryRankIsDebuggedToItsEndThroughItsNodesMaster) {
  testing::DevServerOptions options;
  options.bind = bed_.address("node-a");
  DevServer server(options);
  Roots roots(bed_, scenario().shared_root, hydra() ? DRAVI_MPICH_LIB : DRAVI_LIB);
  std::unique_ptr<testing::Job> job = start_job(roots, server);
  std::map<int, std::vector<testing::ReceivedEntry>> entries = wait_for_entries(server, job.get());
  ASSERT_EQ(entries.size(), static_cast<size_t>(kRanks));

  for (int rank = 0; rank < kRanks; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    ASSERT_EQ(entries[rank].size(), 1u);
    const Json& entry = entries[rank][0].entry;
    EXPECT_EQ(entry["status"], 1) << entry;
    EXPECT_EQ(entry["port"], 10000 + 40 * local_of(rank)) << entry;
    // Each rank's directory lies in its own node's tree.
    EXPECT_TRUE(std::filesystem::exists(roots.on(node_of(rank)) + "/rank" + std::to_string(rank) +
                                        "/agent.log"));
  }

  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  for (int rank = 0; rank < kRanks; ++rank) {
    clients.push_back(continue_rank(rank));
  }
  std::string output;
  for (auto& client : clients) {
    testing::ProcessResult lldb = client->wait(kLldbTimeout);
    EXPECT_TRUE(testing::contains(lldb.out, "exited with status = 0")) << lldb.out << lldb.err;
    output += lldb.out;
  }
  for (int rank = 0; rank < kRanks; ++rank) {
    EXPECT_TRUE(testing::contains(output, "rank " + std::to_string(rank) + " of 6: hello"))
        << output;
  }
  EXPECT_TRUE(testing::contains(output, "rank 0: 3 laps around 6 ranks done")) << output;

  const std::set<std::string> all_ranks = {"0", "1", "2", "3", "4", "5"};
  EXPECT_TRUE(testing::await_traced(server, "MPI_Finalize", all_ranks, kTracesTimeout))
      << testing::describe(server.records());
  // Statuses and traces reach the master of the rank's own node.
  for (int master : {master_of(0), master_of(scenario().round_robin ? 1 : kPerNode)}) {
    const std::string node = node_of(master);
    std::set<int> statuses, traced;
    for (int rank = 0; rank < kRanks; ++rank) {
      if (node_of(rank) != node) continue;
      traced.insert(rank);
      if (rank != master) statuses.insert(rank);
    }
    const std::string log = read_file(roots.on(node) + "/rank" + std::to_string(master) + "/agent.log");
    EXPECT_EQ(testing::arrived_at(log), statuses) << node;
    EXPECT_EQ(testing::traced_at(log), traced) << node;
  }
  std::printf("scenario %s: program ended and traces in at %.2f s\n", scenario().name,
              seconds_since_launch());
  job->stop();
  EXPECT_FALSE(job->any_agent_alive());
}

// A program that never calls MPI_Init under Hydra's default mode: the
// agent's relay for the process manager is never reached, the program runs
// to its end and nothing of the job is left once it is stopped.
class HydraDefaultModeTest : public TwoNodeTest {};

TEST_P(HydraDefaultModeTest, ANonMpiProgramRunsToItsEndAndLeavesNothing) {
  testing::DevServerOptions options;
  options.bind = bed_.address("node-a");
  DevServer server(options);
  Roots roots(bed_, scenario().shared_root, DRAVI_MPICH_LIB);
  std::unique_ptr<testing::Job> job = start_job(roots, server, {"/bin/true"});
  std::map<int, std::vector<testing::ReceivedEntry>> entries = wait_for_entries(server, job.get());
  ASSERT_EQ(entries.size(), static_cast<size_t>(kRanks));
  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  for (int rank = 0; rank < kRanks; ++rank) {
    ASSERT_EQ(entries[rank].size(), 1u) << rank;
    EXPECT_EQ(entries[rank][0].entry["status"], 1) << entries[rank][0].entry;
    clients.push_back(continue_rank(rank));
  }
  for (auto& client : clients) {
    testing::ProcessResult lldb = client->wait(kLldbTimeout);
    EXPECT_TRUE(testing::contains(lldb.out, "exited with status = 0")) << lldb.out << lldb.err;
  }
  for (int rank = 0; rank < kRanks; ++rank) {
    const std::string log =
        read_file(roots.on(node_of(rank)) + "/rank" + std::to_string(rank) + "/agent.log");
    EXPECT_TRUE(testing::contains(log, "reaches its process manager")) << log;
    EXPECT_FALSE(testing::contains(log, "[ERROR]")) << log;
  }
  job->stop();
  EXPECT_FALSE(job->any_agent_alive());
  for (const char* node : {"a", "b"}) {
    testing::ProcessResult pids = testing::run_process({TESTBED_SCRIPT, "pids", node}, 30);
    ASSERT_EQ(pids.exit_status, 0) << pids.err;
    ASSERT_FALSE(pids.out.empty()) << node;
    std::istringstream lines(pids.out);
    for (std::string pid; lines >> pid;) {
      const std::string cmdline = read_file("/proc/" + pid + "/cmdline");
      EXPECT_FALSE(testing::contains(cmdline, roots.root()) ||
                   testing::contains(cmdline, "mpiexec") || testing::contains(cmdline, "hydra"))
          << node << ": " << pid << " " << cmdline;
    }
  }
}

// A job hung across both nodes, each node's traces forwarded by its own
// master: the view of the dev server's records names the hang from them
// alone, under Open MPI and MPICH. Ranks in blocks put the "split" pattern's
// odd communicator (1, 3, 5) over both nodes, so its identity must come out
// the same on every member; round-robin puts "crossed"'s ranks 0 and 1 on
// different nodes.
class TwoNodeHangTest : public TwoNodeTest {};

TEST_P(TwoNodeHangTest, WhereNamesTheHangFromBothNodesTraces) {
  testing::DevServerOptions options;
  options.bind = bed_.address("node-a");
  DevServer server(options);
  Roots roots(bed_, scenario().shared_root, hydra() ? DRAVI_MPICH_LIB : DRAVI_LIB);
  testing::TempDir private_dir;
  const std::string started = private_dir.path() + "/started";
  std::unique_ptr<testing::Job> job = start_job(
      roots, server, {hydra() ? MPI_HANG_MPICH_EXE : MPI_HANG_EXE, scenario().hang, started});
  std::map<int, std::vector<testing::ReceivedEntry>> entries = wait_for_entries(server, job.get());
  ASSERT_EQ(entries.size(), static_cast<size_t>(kRanks));
  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  for (int rank = 0; rank < kRanks; ++rank) clients.push_back(continue_rank(rank));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, kLldbTimeout));

  Json view;
  EXPECT_TRUE(wait_until(
      [&] {
        view = testing::where_view(server, SHOW_RECORDS_PY, scenario().name);
        return testing::names(view, testing::mpi_hang_view(scenario().hang));
      },
      12))
      << view.dump(1);
  clients.clear();
  job->stop();
  EXPECT_FALSE(job->any_agent_alive());
}

// Two jobs of one deployment (each node's own tree) with different task
// names, the second started while the first runs: job-a has both its ranks
// on node b, job-b ranks 0-1 on node a (where mpirun runs, which Open MPI
// fills first) and 2-3 on node b. Node b then holds two local masters in one
// tree (job-a's rank 0 and job-b's rank 2), each with its own node socket
// and mark; the second job's ranks there take the next free ports of their
// blocks. Both are debugged to their end, and each
// status arrives under its own task, through its own job's master.
class TwoJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bed_.inside()) GTEST_SKIP() << "not inside the two-node test bed (scripts/testbed.sh)";
  }

  std::unique_ptr<testing::Job> start_job(const Roots& roots, const DevServer& server,
                                          const std::string& task, const std::string& hosts,
                                          int ranks) const {
    std::vector<std::string> argv = {
        MPIRUN_EXE, "--allow-run-as-root", "--host", hosts, "-np", std::to_string(ranks),
        "--mca", "plm_rsh_agent", TESTBED_RSH, "--mca", "pml", "ob1", "--mca", "btl",
        "self,vader,tcp", "--mca", "btl_tcp_if_include", bed_.subnet(), "--mca",
        "oob_tcp_if_include", bed_.subnet(), roots.root() + "/bin/agent", "-a",
        bed_.address("node-a"), "-p", std::to_string(server.port()), "-n", task, "-d",
        MPI_HELLO_EXE};
    return std::make_unique<testing::Job>(argv, testing::clean_environment(),
                                          roots.root() + "/bin/agent");
  }

  // Each rank's entry of `task`, once `ranks` ranks have one.
  std::map<int, Json> wait_for_task(const DevServer& server, const std::string& task,
                                    size_t ranks, testing::Job* job) const {
    std::map<int, Json> entries;
    wait_until(
        [&] {
          entries.clear();
          for (const Json& entry : testing::task_entries(server.records(), task)) {
            entries[entry["rank"].get<int>()] = entry;
            job->add_agent(entry["pid"]);
          }
          return entries.size() == ranks || !job->mpirun().running();
        },
        kRanksTimeout);
    return entries;
  }

  std::unique_ptr<BackgroundProcess> continue_at(const std::string& node, const Json& entry) const {
    const std::string target = bed_.address(node) + ":" + std::to_string(entry["port"].get<int>());
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/lldb", "--batch", "-o", "gdb-remote " + target, "-o", "continue"});
  }

  Testbed bed_;
};

TEST_F(TwoJobsTest, JobsFromOneTreeOnANodeAreEachDebuggedThroughTheirOwnMaster) {
  testing::DevServerOptions options;
  options.bind = bed_.address("node-a");
  DevServer server(options);
  Roots roots(bed_, /*shared=*/false, DRAVI_LIB);
  for (const char* node : {"node-a", "node-b"}) testing::make_talvik_dir(roots.on(node), server);

  std::unique_ptr<testing::Job> first = start_job(roots, server, "job-a", "node-b:2", 2);
  std::map<int, Json> a = wait_for_task(server, "job-a", 2, first.get());
  ASSERT_EQ(a.size(), 2u) << testing::describe(server.records()) << first->mpirun().err();
  std::unique_ptr<testing::Job> second =
      start_job(roots, server, "job-b", "node-a:2,node-b:2", 4);
  std::map<int, Json> b = wait_for_task(server, "job-b", 4, second.get());
  ASSERT_EQ(b.size(), 4u) << testing::describe(server.records()) << second->mpirun().err();

  // Every rank runs under its debug server; on node b the second job's
  // ranks took the ports after the first job's.
  for (const auto& [rank, entry] : a) EXPECT_EQ(entry["status"], 1) << entry;
  for (const auto& [rank, entry] : b) EXPECT_EQ(entry["status"], 1) << entry;
  EXPECT_EQ(a[0]["port"], 10000);
  EXPECT_EQ(a[1]["port"], 10040);
  EXPECT_EQ(b[0]["port"], 10000);
  EXPECT_EQ(b[1]["port"], 10040);
  EXPECT_EQ(b[2]["port"], 10001);
  EXPECT_EQ(b[3]["port"], 10041);

  std::vector<std::unique_ptr<BackgroundProcess>> clients;
  for (const auto& [rank, entry] : a) clients.push_back(continue_at("node-b", entry));
  for (const auto& [rank, entry] : b) {
    clients.push_back(continue_at(rank < 2 ? "node-a" : "node-b", entry));
  }
  std::string output;
  for (auto& client : clients) {
    testing::ProcessResult lldb = client->wait(kLldbTimeout);
    EXPECT_TRUE(testing::contains(lldb.out, "exited with status = 0")) << lldb.out << lldb.err;
    output += lldb.out;
  }
  EXPECT_TRUE(testing::contains(output, "rank 1 of 2: hello")) << output;
  EXPECT_TRUE(testing::contains(output, "rank 3 of 4: hello")) << output;

  // On node b, each job's other rank reported and traced through its own
  // job's master.
  const std::string node_b = roots.on("node-b");
  std::string log_a, log_b;
  EXPECT_TRUE(wait_until(
      [&] {
        log_a = read_file(node_b + "/rank0/agent.log");
        log_b = read_file(node_b + "/rank2/agent.log");
        return testing::traced_at(log_a) == std::set<int>{0, 1} &&
               testing::traced_at(log_b) == std::set<int>{2, 3};
      },
      kTracesTimeout))
      << log_a << "\n" << log_b;
  EXPECT_EQ(testing::arrived_at(log_a), std::set<int>{1}) << log_a;
  EXPECT_EQ(testing::arrived_at(log_b), std::set<int>{3}) << log_b;
  first->stop();
  second->stop();
  EXPECT_FALSE(first->any_agent_alive());
  EXPECT_FALSE(second->any_agent_alive());
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, TwoNodeTest,
    ::testing::Values(Scenario{"OpenMpiBlockLocalRoot", Launcher::kOpenMpi, false, false},
                      Scenario{"OpenMpiBlockSharedRoot", Launcher::kOpenMpi, false, true},
                      Scenario{"OpenMpiRoundRobinLocalRoot", Launcher::kOpenMpi, true, false},
                      Scenario{"OpenMpiRoundRobinSharedRoot", Launcher::kOpenMpi, true, true},
                      Scenario{"HydraPmiPortBlockLocalRoot", Launcher::kHydraPmiPort, false, false},
                      Scenario{"HydraPmiPortRoundRobinSharedRoot", Launcher::kHydraPmiPort, true,
                               true},
                      Scenario{"HydraBlockSharedRoot", Launcher::kHydra, false, true},
                      Scenario{"HydraRoundRobinLocalRoot", Launcher::kHydra, true, false}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Hangs, TwoNodeHangTest,
    ::testing::Values(Scenario{"OpenMpiBlockSplit", Launcher::kOpenMpi, false, false, "split"},
                      Scenario{"OpenMpiRoundRobinCrossed", Launcher::kOpenMpi, true, true,
                               "crossed"},
                      Scenario{"HydraBlockSplit", Launcher::kHydra, false, true, "split"}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Jobs, HydraDefaultModeTest,
    ::testing::Values(Scenario{"HydraRoundRobinLocalRoot", Launcher::kHydra, true, false}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("AGENT_TESTBED_NODE") != nullptr || GTEST_FLAG_GET(list_tests)) {
    return RUN_ALL_TESTS();
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::vector<std::string> command = {TESTBED_SCRIPT, "exec", "a", self};
  command.insert(command.end(), args.begin() + 1, args.end());
  std::vector<char*> c_args;
  for (std::string& arg : command) c_args.push_back(arg.data());
  c_args.push_back(nullptr);
  execv(c_args[0], c_args.data());
  std::perror(TESTBED_SCRIPT);
  return 1;
}
