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
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deploy_tree.h"
#include "dev_server.h"
#include "json_text.h"
#include "quorvin_client.h"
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
#else
constexpr int kFullNodeSize = 64;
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
                                               int rank, bool debug) {
  std::vector<std::string> argv = {tree.agent(), "-a", "127.0.0.1", "-p",
                                   std::to_string(port), "-n", "cooperation-task"};
  if (debug) argv.push_back("-d");
  argv.push_back("/bin/true");
  argv.push_back("sleep=1");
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
