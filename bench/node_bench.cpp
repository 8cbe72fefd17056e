// One node at rest: a local master and three other agents, each with the real
// lldb-server holding a stopped workload, reporting to the development HTTPS
// server. Once every rank's status has reached the server, it measures
//   - the CPU time each agent and lldb-server spends over an idle window (all
//     threads, nanosecond resolution from schedstat), as % of one core;
//   - the peak (VmHWM) and proportional (Pss) memory of the master, of the
//     other agents (the largest of the three) and of their lldb-servers;
//   - the memory floors: a one-thread C++ program, and a C++ program that has
//     set up libcurl with OpenSSL, once without posting and once after one
//     post to the same server.
//
//   node_bench [IDLE_SECONDS [DIR]]   60 s by default
//
// Prints "KEY VALUE" lines (idle.*, memory.*, floor.*). With DIR, it also
// leaves there the /proc/PID/smaps of the master (master.smaps) and of the
// first other agent (other.smaps) as they were at the end of the idle window;
// bench/smaps_by_mapping.py sums them up per mapped file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "deploy_tree.h"
#include "dev_server.h"
#include "json_text.h"
#include "proc_stats.h"
#include "quorvin_client.h"
#include "test_util.h"

namespace {

using agent::UniqueFd;
using agent::testing::BackgroundProcess;
namespace bench = agent::bench;

constexpr int kOthers = 3;
constexpr double kReportTimeoutS = 60;

std::unique_ptr<BackgroundProcess> start_agent(const agent::testing::DeployTree& tree,
                                               int port, int rank) {
  const std::vector<std::string> argv = {tree.agent(), "-a", "127.0.0.1", "-p",
                                         std::to_string(port), "-n", "node-bench",
                                         agent::testing::test_workload()};
  const std::vector<std::string> env = agent::testing::clean_environment(
      {"OMPI_COMM_WORLD_RANK=" + std::to_string(rank),
       "OMPI_COMM_WORLD_LOCAL_RANK=" + std::to_string(rank)});
  return std::make_unique<BackgroundProcess>(argv, &env);
}

// Ranks whose status the server has received.
std::set<int> reported_ranks(const agent::testing::DevServer& server) {
  std::set<int> ranks;
  for (const auto& record : server.records()) {
    if (record.path != agent::QuorvinClient::RANK_INFO_URL) continue;
    agent::Json body = agent::Json::parse(record.body, nullptr, false);
    if (!body.is_object() || !body["rank_info_list"].is_array()) continue;
    for (const agent::Json& entry : body["rank_info_list"]) {
      if (!entry.is_object() || entry.value("status", 0) != 1) continue;
      const agent::Json rank = entry.value("rank", agent::Json());
      if (rank.is_number_integer()) ranks.insert(rank.get<int>());
    }
  }
  return ranks;
}

// The agent's debug server: its only child once launched; -1 when none.
pid_t debug_server_of(pid_t agent_pid) {
  std::vector<pid_t> children = bench::children_of(agent_pid);
  return children.empty() ? -1 : children.front();
}

// A floor program, started with pipes: its figures are read while it waits
// for the end of its standard input, after it printed "ready".
struct Floor {
  long hwm_kib = -1;
  long pss_kib = -1;
};

Floor measure_floor(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  const pid_t pid = bench::spawn_group(argv, agent::testing::clean_environment(),
                                       in_read.get(), out_write.get(), STDERR_FILENO);
  if (pid < 0) return {};
  out_write.reset();
  Floor floor;
  const std::string ready = agent::testing::NodeListener::receive(out_read.get(), 30);
  if (ready == "ready\n") floor = {bench::peak_rss_kib(pid), bench::pss_kib(pid)};
  in_write.reset();  // the end of its input ends it
  bench::kill_group(pid);
  return floor;
}

double cpu_percent(int64_t ns, int64_t wall_ns) {
  return ns < 0 ? -1 : 100.0 * static_cast<double>(ns) / static_cast<double>(wall_ns);
}

using Agents = std::vector<std::unique_ptr<BackgroundProcess>>;

// Starts the master, then the others once its node socket is up (as they
// would find it), and waits until every rank's status reached the server.
bool start_node(const agent::testing::DeployTree& tree,
                const agent::testing::DevServer& server, Agents* agents) {
  agents->push_back(start_agent(tree, server.port(), 0));
  const std::string socket = tree.rank_dir(0) + "/server.sock";
  if (!agent::testing::wait_until([&] { return std::filesystem::exists(socket); }, 30)) {
    std::fprintf(stderr, "node_bench: the local master did not open its node socket\n");
    return false;
  }
  for (int rank = 1; rank <= kOthers; ++rank) {
    agents->push_back(start_agent(tree, server.port(), rank));
  }
  if (!agent::testing::wait_until(
          [&] { return reported_ranks(server).size() == agents->size(); }, kReportTimeoutS)) {
    std::fprintf(stderr, "node_bench: not every rank reported a running debug server\n");
    return false;
  }
  return true;
}

// `watched`: the master, the first other agent and their debug servers.
void print_idle_cpu(const std::vector<pid_t>& watched, double idle_seconds) {
  std::vector<int64_t> before;
  const int64_t start = bench::monotonic_ns();
  for (pid_t pid : watched) before.push_back(bench::cpu_ns(pid));
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
  const int64_t wall = bench::monotonic_ns() - start;
  std::vector<double> percent;
  for (size_t i = 0; i < watched.size(); ++i) {
    const int64_t after = bench::cpu_ns(watched[i]);
    percent.push_back(before[i] < 0 || after < 0 ? -1 : cpu_percent(after - before[i], wall));
  }
  std::printf("node.others %d\n", kOthers);
  std::printf("idle.seconds %.1f\n", static_cast<double>(wall) / 1e9);
  std::printf("idle.master_cpu_pct %.5f\n", percent[0]);
  std::printf("idle.other_cpu_pct %.5f\n", percent[1]);
  std::printf("idle.master_lldb_server_cpu_pct %.5f\n", percent[2]);
  std::printf("idle.other_lldb_server_cpu_pct %.5f\n", percent[3]);
}

void print_memory(const Agents& agents, pid_t master_debug_server,
                  const std::string& smaps_dir) {
  const pid_t master = agents[0]->pid();
  if (!smaps_dir.empty()) {
    for (auto [pid, name] : {std::pair{master, "master"}, std::pair{agents[1]->pid(), "other"}}) {
      agent::testing::write_file(
          smaps_dir + "/" + name + ".smaps",
          agent::testing::read_file("/proc/" + std::to_string(pid) + "/smaps"));
    }
  }
  long other_hwm = 0, other_pss = 0;
  for (size_t i = 1; i < agents.size(); ++i) {
    other_hwm = std::max(other_hwm, bench::peak_rss_kib(agents[i]->pid()));
    other_pss = std::max(other_pss, bench::pss_kib(agents[i]->pid()));
  }
  std::printf("memory.master_hwm_kib %ld\n", bench::peak_rss_kib(master));
  std::printf("memory.master_pss_kib %ld\n", bench::pss_kib(master));
  std::printf("memory.other_hwm_kib %ld\n", other_hwm);
  std::printf("memory.other_pss_kib %ld\n", other_pss);
  std::printf("memory.lldb_server_hwm_kib %ld\n", bench::peak_rss_kib(master_debug_server));
  std::printf("memory.lldb_server_pss_kib %ld\n", bench::pss_kib(master_debug_server));
}

void print_floors(const agent::testing::DevServer& server) {
  const Floor cxx = measure_floor({FLOOR_CXX_EXE});
  const Floor https_init = measure_floor({FLOOR_HTTPS_EXE});
  const Floor https_post = measure_floor(
      {FLOOR_HTTPS_EXE,
       "https://127.0.0.1:" + std::to_string(server.port()) +
           agent::QuorvinClient::GROUP_INFO_URL,
       server.ca_path()});
  std::printf("floor.cxx_hwm_kib %ld\n", cxx.hwm_kib);
  std::printf("floor.cxx_pss_kib %ld\n", cxx.pss_kib);
  std::printf("floor.https_init_hwm_kib %ld\n", https_init.hwm_kib);
  std::printf("floor.https_init_pss_kib %ld\n", https_init.pss_kib);
  std::printf("floor.https_post_hwm_kib %ld\n", https_post.hwm_kib);
  std::printf("floor.https_post_pss_kib %ld\n", https_post.pss_kib);
}

int run(double idle_seconds, const std::string& smaps_dir) {
  agent::testing::DevServer server;
  agent::testing::DeployTree tree(agent::testing::DebugServer::kReal);
  agent::testing::make_talvik_dir(tree.root(), server);
  Agents agents;
  if (!start_node(tree, server, &agents)) return 1;
  const pid_t master_debug_server = debug_server_of(agents[0]->pid());
  print_idle_cpu({agents[0]->pid(), agents[1]->pid(), master_debug_server,
                  debug_server_of(agents[1]->pid())},
                 idle_seconds);
  print_memory(agents, master_debug_server, smaps_dir);
  print_floors(server);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double idle_seconds = argc > 1 ? std::atof(argv[1]) : 60;
  if (idle_seconds <= 0) {
    std::fprintf(stderr, "usage: node_bench [IDLE_SECONDS > 0 [DIR]]\n");
    return 2;
  }
  try {
    return run(idle_seconds, argc > 2 ? argv[2] : "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "node_bench: %s\n", e.what());
    return 1;
  }
}
