// A full node at start-up: N agents of one node (local ranks 0..N-1, the
// stand-in debug server, which like a traced program opens its own node
// socket connection, writes one trace and holds the connection) started
// together against the development HTTPS server. Measures the time from the
// first agent's start to the moment the last rank's status reached the
// server, whether every rank's trace reached it too, and the local master's
// memory and threads: its peak resident size (VmHWM) once every status is
// in, the largest Rss and Pss of /proc/PID/smaps_rollup and the most threads
// sampled while the node starts; then its CPU time over an idle spell.
//
//   scale_bench [--agents N]   128 by default
//
// Prints one line for people, then "KEY VALUE" lines (scale.*).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>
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

using agent::testing::BackgroundProcess;
namespace bench = agent::bench;

constexpr int kDefaultAgents = 128;
constexpr double kReportTimeoutS = 300;
constexpr double kSampleIntervalS = 0.1;
// After the last status: the master takes in the server's answer before it is
// measured for the last time and killed.
constexpr double kSettleS = 1;
// The idle spell; every stand-in holds its connection through it.
constexpr double kIdleS = 10;

struct Rollup {
  long rss_kib = -1;
  long pss_kib = -1;

  void take_peak(const Rollup& other) {
    rss_kib = std::max(rss_kib, other.rss_kib);
    pss_kib = std::max(pss_kib, other.pss_kib);
  }
};

Rollup read_rollup(pid_t pid) {
  Rollup rollup;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Rss:", 0) == 0) rollup.rss_kib = std::atol(line.c_str() + 4);
    if (line.rfind("Pss:", 0) == 0) rollup.pss_kib = std::atol(line.c_str() + 4);
  }
  return rollup;
}

std::unique_ptr<BackgroundProcess> start_agent(const agent::testing::DeployTree& tree,
                                               int port, int rank) {
  // The stand-in stays up like a debug server waiting for its client.
  const std::vector<std::string> argv = {tree.agent(), "-a", "127.0.0.1", "-p",
                                         std::to_string(port), "-n", "scale-bench",
                                         "/bin/true", "trace", "sleep=300000"};
  const std::vector<std::string> env = agent::testing::clean_environment(
      {"OMPI_COMM_WORLD_RANK=" + std::to_string(rank),
       "OMPI_COMM_WORLD_LOCAL_RANK=" + std::to_string(rank)});
  return std::make_unique<BackgroundProcess>(argv, &env);
}

// Adds the ranks of the rank-info entries (running debug servers) and of the
// traces in `records` from `from` on to `arrived` and `traced`, with `now`
// as their arrival time when first seen.
void note_arrivals(const std::vector<agent::testing::DevRecord>& records, size_t from,
                   double now, std::map<int, double>* arrived, std::set<std::string>* traced) {
  for (size_t i = from; i < records.size(); ++i) {
    agent::Json body = agent::Json::parse(records[i].body, nullptr, false);
    if (!body.is_object()) continue;
    if (records[i].path == agent::QuorvinClient::GROUP_INFO_URL &&
        body["group_info_list"].is_array()) {
      for (const agent::Json& trace : body["group_info_list"]) {
        if (trace.is_object() && trace["rank"].is_string()) traced->insert(trace["rank"]);
      }
    }
    if (records[i].path != agent::QuorvinClient::RANK_INFO_URL ||
        !body["rank_info_list"].is_array()) {
      continue;
    }
    for (const agent::Json& entry : body["rank_info_list"]) {
      // Only a running debug server counts: a failed launch reports early.
      if (entry.is_object() && entry["rank"].is_number_integer() &&
          entry["status"] == 1) {
        arrived->emplace(entry["rank"].get<int>(), now);
      }
    }
  }
}

long threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

struct Figures {
  double last_status_s = 0;
  double master_status_s = 0;
  double all_started_s = 0;
  long peak_rss_kib = -1;
  long peak_threads = -1;
  size_t traced = 0;
  double idle_cpu_percent = -1;
  Rollup peak_rollup;
};

bool measure(int agents, Figures* figures) {
  agent::testing::DevServer server;
  agent::testing::DeployTree tree;
  agent::testing::make_talvik_dir(tree.root(), server);

  std::vector<std::unique_ptr<BackgroundProcess>> started;
  const int64_t start = bench::monotonic_ns();
  auto seconds_since_start = [start] { return (bench::monotonic_ns() - start) / 1e9; };
  for (int rank = 0; rank < agents; ++rank) {
    started.push_back(start_agent(tree, server.port(), rank));
  }
  figures->all_started_s = seconds_since_start();
  const pid_t master = started[0]->pid();

  std::map<int, double> arrived;  // rank -> seconds after the first start
  std::set<std::string> traced;   // ranks whose trace arrived
  size_t seen = 0;
  while ((arrived.size() < static_cast<size_t>(agents) ||
          traced.size() < static_cast<size_t>(agents)) &&
         seconds_since_start() < kReportTimeoutS) {
    const auto next_sample = std::chrono::steady_clock::now() +
                             std::chrono::duration<double>(kSampleIntervalS);
    const std::vector<agent::testing::DevRecord> records =
        server.wait_for_records(seen + 1, kSampleIntervalS);
    // A server that ended returns at once: keep to the sampling pace.
    if (records.size() == seen) std::this_thread::sleep_until(next_sample);
    note_arrivals(records, seen, seconds_since_start(), &arrived, &traced);
    seen = records.size();
    figures->peak_rollup.take_peak(read_rollup(master));
    figures->peak_threads = std::max(figures->peak_threads, threads_of(master));
  }
  for (const double settled = seconds_since_start() + kSettleS;
       seconds_since_start() < settled;) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kSampleIntervalS));
    figures->peak_rollup.take_peak(read_rollup(master));
  }
  figures->peak_rss_kib = bench::peak_rss_kib(master);
  figures->traced = traced.size();
  const int64_t cpu_before = bench::cpu_ns(master);
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleS));
  figures->idle_cpu_percent = (bench::cpu_ns(master) - cpu_before) / (kIdleS * 1e9) * 100;
  figures->peak_threads = std::max(figures->peak_threads, threads_of(master));
  if (arrived.size() < static_cast<size_t>(agents) ||
      traced.size() < static_cast<size_t>(agents)) {
    std::fprintf(stderr,
                 "scale_bench: %zu of %d running debug servers reported and %zu ranks' "
                 "traces arrived in %.0f s\n",
                 arrived.size(), agents, traced.size(), kReportTimeoutS);
    return false;
  }
  for (const auto& [rank, at] : arrived) {
    figures->last_status_s = std::max(figures->last_status_s, at);
  }
  figures->master_status_s = arrived[0];
  return true;
}

bool parse_arguments(int argc, char** argv, int* agents) {
  *agents = kDefaultAgents;
  if (argc == 1) return true;
  if (argc != 3 || std::string(argv[1]) != "--agents") return false;
  char* end = nullptr;
  const long n = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || n < 1 || n > 1000) return false;
  *agents = static_cast<int>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int agents;
  if (!parse_arguments(argc, argv, &agents)) {
    std::fprintf(stderr, "usage: scale_bench [--agents N]   (1..1000, default %d)\n",
                 kDefaultAgents);
    return 2;
  }
  Figures figures;
  try {
    if (!measure(agents, &figures)) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scale_bench: %s\n", e.what());
    return 1;
  }
  std::printf(
      "%d agents of one node: all started %.2f s after the first, master's status at "
      "%.2f s, last status at %.2f s, every rank's trace in; master: VmHWM %ld KiB, "
      "sampled Rss %ld KiB, Pss %ld KiB, %ld threads at most, idle CPU %.4f %% of a core "
      "over %.0f s\n",
      agents, figures.all_started_s, figures.master_status_s, figures.last_status_s,
      figures.peak_rss_kib, figures.peak_rollup.rss_kib, figures.peak_rollup.pss_kib,
      figures.peak_threads, figures.idle_cpu_percent, kIdleS);
  std::printf("scale.agents %d\n", agents);
  std::printf("scale.first_start_to_last_status_s %.2f\n", figures.last_status_s);
  std::printf("scale.master_peak_rss_kib %ld\n", figures.peak_rss_kib);
  std::printf("scale.master_pss_kib %ld\n", figures.peak_rollup.pss_kib);
  std::printf("scale.master_threads %ld\n", figures.peak_threads);
  std::printf("scale.master_idle_cpu_percent %.4f\n", figures.idle_cpu_percent);
  return 0;
}
