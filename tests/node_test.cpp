// One node from outside: agents as separate processes in one deployment tree,
// a local master and three others, and a whole node started at once,
// reporting through the node socket and the master's relay to the
// development server.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deploy_tree.h"
#include "dev_server.h"
#include "io.h"
#include "json_text.h"
#include "node_socket_format.h"
#include "quorvin_client.h"
#include "site_fixtures.h"
#include "test_util.h"
#include "unix_socket.h"

// ThreadSanitizer slows every agent down several times over: a smaller node
// serves there.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NODE_TEST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NODE_TEST_THREAD_SANITIZER 1
#endif

namespace agent {
namespace {

#if defined(NODE_TEST_THREAD_SANITIZER)
constexpr int kFullNodeSize = 16;
constexpr int kTracedNodeSize = 96;
#else
constexpr int kFullNodeSize = 64;
constexpr int kTracedNodeSize = 768;
#endif

using testing::BackgroundProcess;
using testing::DeployTree;
using testing::DevServer;

// A socket file as a crashed earlier run leaves it: it exists, and connecting
// to it is refused.
void leave_stale_socket(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  UnixAddress address;
  std::string error;
  ASSERT_TRUE(address.resolve(path, &error)) << error;
  UniqueFd socket = unix_stream_socket();
  ASSERT_EQ(bind(socket.get(), address.addr(), address.length()), 0);
}

std::unique_ptr<BackgroundProcess> start_agent(const DeployTree& tree, int port,
                                               int rank, bool debug,
                                               const std::string& task = "cooperation-task",
                                               const std::string& final_wait = "sleep=1") {
  std::vector<std::string> argv = {tree.agent(), "-a", "127.0.0.1", "-p",
                                   std::to_string(port), "-n", task};
  if (debug) argv.push_back("-d");
  argv.push_back("/bin/true");
  argv.push_back(final_wait);
  auto env = testing::clean_environment({"OMPI_COMM_WORLD_RANK=" + std::to_string(rank),
                                         "OMPI_COMM_WORLD_LOCAL_RANK=" + std::to_string(rank)});
  return std::make_unique<BackgroundProcess>(argv, &env);
}

// Ranks of the status messages in the order the master's node socket took
// them in, from its debug log.
std::vector<int> arrival_order(const std::string& log) {
  std::vector<int> ranks;
  const std::string key = R"("rank": )";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t data = line.find("Original data: ");
    size_t rank = line.rfind(key);
    if (data == std::string::npos || rank == std::string::npos || rank < data) continue;
    const char* digits = line.c_str() + rank + key.size();
    if (std::isdigit(static_cast<unsigned char>(*digits))) ranks.push_back(std::atoi(digits));
  }
  return ranks;
}

TEST(NodeTest, OtherAgentsReportThroughTheLocalMasterExactlyOnce) {
  DevServer server;
  DeployTree tree;
  testing::make_talvik_dir(tree.root(), server);
  leave_stale_socket(tree.rank_dir(0) + "/server.sock");

  std::vector<std::unique_ptr<BackgroundProcess>> others;
  for (int rank = 1; rank <= 3; ++rank) {
    others.push_back(start_agent(tree, server.port(), rank, false));
  }
  // The stale socket refuses them: they keep waiting and create nothing.
  EXPECT_FALSE(testing::wait_until(
      [&] { return std::filesystem::exists(tree.rank_dir(1)); }, 2.5));
  auto master = start_agent(tree, server.port(), 0, true);

  std::map<int, int> seen;  // rank -> number of entries received
  std::vector<testing::DevRecord> records;
  auto all_seen = [&] {
    records = server.records();
    seen.clear();
    for (const auto& record : records) {
      if (record.path != QuorvinClient::RANK_INFO_URL) continue;
      Json body = Json::parse(record.body);
      for (const Json& entry : body["rank_info_list"]) {
        ++seen[entry["rank"].get<int>()];
      }
    }
    return seen.size() == 4;
  };
  ASSERT_TRUE(testing::wait_until(all_seen, 45))
      << records.size() << " requests; master: " << master->err();
  // One more status pass, so a duplicate would have shown up.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  all_seen();
  EXPECT_EQ(seen, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));

  std::vector<int> arrived = arrival_order(testing::read_file(tree.log_of(0)));
  ASSERT_EQ(arrived.size(), 3u);
  for (const auto& record : records) {
    if (record.path != QuorvinClient::RANK_INFO_URL) continue;
    // The task name with "operation" in it arrives unchanged, as a status.
    EXPECT_NE(record.body.find(R"("task_name": "cooperation-task")"), std::string::npos);
    std::vector<size_t> order;
    Json body = Json::parse(record.body);
    for (const Json& entry : body["rank_info_list"]) {
      int rank = entry["rank"];
      if (rank == 0) continue;
      EXPECT_EQ(entry["status"], 1);
      EXPECT_EQ(entry["port"], 10000 + 40 * rank);
      order.push_back(std::find(arrived.begin(), arrived.end(), rank) - arrived.begin());
    }
    EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << record.body;
  }
  EXPECT_EQ(master->err(), "");
  for (const auto& agent : others) EXPECT_EQ(agent->err(), "");
}

// Whether the process `pid` has mapped libdwfl's library.
bool maps_libdw(int pid) {
  return testing::read_file("/proc/" + std::to_string(pid) + "/maps").find("/libdw") !=
         std::string::npos;
}

// A node of 768 ranks of one program, each in a call at one of three sites
// of it, through a real local master: the master loads libdwfl only once a
// site must be named, names each site once, and every trace it posts from
// the first that carries names on carries them.
TEST(NodeTest, TheCallSitesOf768RanksAreNamedOncePerSite) {
  const std::string missing = testing::libdw_missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  constexpr int kRanks = kTracedNodeSize;
  constexpr unsigned long kDescriptors = 2 * kRanks + 256;
  if (raise_descriptor_limit(kDescriptors) < kDescriptors) {
    GTEST_SKIP() << "the hard limit on descriptors is below " << kDescriptors;
  }
  const std::string program = testing::site_fixture("site_fixture_g");
  testing::FixtureSites sites;
  std::string error;
  ASSERT_TRUE(testing::run_site_fixture(program, &sites, &error)) << error;
  DevServer server;
  DeployTree tree;
  testing::make_talvik_dir(tree.root(), server);
  auto master = start_agent(tree, server.port(), 0, false, "sited", "sleep=120000");
  const std::string socket = tree.rank_dir(0) + "/server.sock";
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(socket); }, 30))
      << master->err();
  std::vector<UniqueFd> programs;
  auto trace = [&](int rank) {
    const std::string text = "operation:MPI_Allreduce;rank:" + std::to_string(rank) +
                             ";count:1;comm:0;lasted:1" +
                             testing::site_pairs(program, sites, rank % 3);
    return write_all(programs[rank].get(), NODE_SOCKET_MARK + text + NODE_SOCKET_MARK);
  };
  // A trace without a site names nothing and loads nothing.
  programs.push_back(testing::connect_unix(socket));
  ASSERT_TRUE(write_all(programs[0].get(),
                        NODE_SOCKET_MARK + std::string("operation:MPI_Init;rank:0") +
                            NODE_SOCKET_MARK));
  ASSERT_TRUE(testing::wait_until([&] { return server.records().size() >= 2; }, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(maps_libdw(master->pid()));

  const auto start = std::chrono::steady_clock::now();
  for (int rank = 1; rank < kRanks; ++rank) programs.push_back(testing::connect_unix(socket));
  for (int rank = 0; rank < kRanks; ++rank) ASSERT_TRUE(trace(rank)) << rank;

  const std::string source = SITE_FIXTURE_C;
  std::set<int> named, unnamed_late;
  bool names_seen = false;
  size_t posts_read = 0;
  std::vector<testing::DevRecord> records;
  auto read_posts = [&] {
    records = server.records();
    for (; posts_read < records.size(); ++posts_read) {
      const Json body = Json::parse(records[posts_read].body, nullptr, false);
      if (!body.is_object() || !body.contains("group_info_list")) continue;
      bool post_named = false;
      for (const Json& map : body["group_info_list"]) {
        if (!map.contains("site_offset")) continue;
        const int rank = std::stoi(map["rank"].get<std::string>());
        EXPECT_EQ(map["site_module"], program);
        if (!map.contains("site")) {
          if (names_seen) unnamed_late.insert(rank);
          continue;
        }
        post_named = true;
        named.insert(rank);
        const int line = testing::site_line(source, rank % 3);
        EXPECT_EQ(map["site"], source + ":" + std::to_string(line)) << map;
        EXPECT_EQ(map["site_fn"], rank % 3 < 2 ? "exchange_halo" : "reduce_sum") << map;
      }
      names_seen = names_seen || post_named;
    }
    return named.size() == static_cast<size_t>(kRanks);
  };
  // The ranks whose first trace went before the names announce their call
  // again, as the tracing library does for a call that lasts.
  bool all_named = testing::wait_until(read_posts, 20);
  if (!all_named) {
    for (int rank = 0; rank < kRanks; ++rank) {
      if (named.count(rank) == 0) trace(rank);
    }
    all_named = testing::wait_until(read_posts, 20);
  }
  EXPECT_TRUE(all_named) << named.size() << " ranks named";
  RecordProperty("named_after_s", std::to_string(std::chrono::duration<double>(
                                                     std::chrono::steady_clock::now() - start)
                                                     .count()));
  EXPECT_EQ(unnamed_late, std::set<int>());
  EXPECT_TRUE(maps_libdw(master->pid()));

  const std::string log = testing::read_file(tree.log_of(0));
  std::map<std::string, int> namings;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("Named call site ");
    if (at != std::string::npos) ++namings[line.substr(at, line.find(':', at) - at)];
  }
  std::map<std::string, int> once;
  for (int site = 0; site < 3; ++site) {
    once["Named call site " + program + "+" + testing::hex_offset(sites.offsets[site])] = 1;
  }
  EXPECT_EQ(namings, once) << log.substr(0, 4000);
  EXPECT_EQ(master->err(), "");
}

// Every rank entry the server received in rank-info bodies, by rank.
std::map<int, std::vector<Json>> rank_entries(
    const std::vector<testing::DevRecord>& records) {
  std::map<int, std::vector<Json>> entries;
  for (const auto& record : records) {
    if (record.path != QuorvinClient::RANK_INFO_URL) continue;
    Json body = Json::parse(record.body);
    for (const Json& entry : body["rank_info_list"]) {
      entries[entry["rank"].get<int>()].push_back(entry);
    }
  }
  return entries;
}

// A whole node started at once: every connection waits in the node socket's
// short listen queue or retries, and the status reporter merges many messages
// per pass. Each agent's status must still arrive once, with its own port and
// process id.
TEST(NodeTest, AFullNodeStartedTogetherReportsEveryStatusOnce) {
  DevServer server;
  DeployTree tree;
  testing::make_talvik_dir(tree.root(), server);

  std::vector<std::unique_ptr<BackgroundProcess>> agents(kFullNodeSize);
  // The master starts among the others: those before it find no node socket
  // and retry, those after it may find it already bound.
  std::vector<int> order;
  for (int rank = 1; rank < kFullNodeSize; ++rank) {
    if (rank == kFullNodeSize / 2) order.push_back(0);
    order.push_back(rank);
  }
  for (int rank : order) agents[rank] = start_agent(tree, server.port(), rank, rank == 0);

  std::map<int, std::vector<Json>> entries;
  auto all_seen = [&] {
    entries = rank_entries(server.records());
    return entries.size() == static_cast<size_t>(kFullNodeSize);
  };
  bool complete = testing::wait_until(all_seen, 75);
  // One more status pass, so that a duplicate would have shown up.
  if (complete) std::this_thread::sleep_for(std::chrono::seconds(6));
  entries = rank_entries(server.records());

  std::vector<int> missing, repeated;
  for (int rank = 0; rank < kFullNodeSize; ++rank) {
    auto found = entries.find(rank);
    if (found == entries.end()) {
      missing.push_back(rank);
      continue;
    }
    if (found->second.size() > 1) repeated.push_back(rank);
    for (const Json& entry : found->second) {
      EXPECT_EQ(entry["status"], 1) << entry;
      EXPECT_EQ(entry["port"], 10000 + 40 * rank) << entry;
      EXPECT_EQ(entry["pid"], agents[rank]->pid()) << entry;
    }
  }
  EXPECT_EQ(entries.size(), static_cast<size_t>(kFullNodeSize));
  EXPECT_EQ(missing, std::vector<int>())
      << arrival_order(testing::read_file(tree.log_of(0))).size()
      << " statuses reached the master's node socket";
  EXPECT_EQ(repeated, std::vector<int>());
  for (int rank = 0; rank < kFullNodeSize; ++rank) {
    EXPECT_EQ(agents[rank]->err(), "") << "rank " << rank;
  }
}

}  // namespace
}  // namespace agent
