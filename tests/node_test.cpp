// One node from outside: a local master and three other agents as separate
// processes in one deployment tree, reporting through the node socket and the
// master's relay to the development server.
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <map>
#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "deploy_tree.h"
#include "dev_server.h"
#include "json_text.h"
#include "quorvin_client.h"
#include "test_util.h"
#include "unix_socket.h"

namespace agent {
namespace {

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
  argv.push_back("sleep=1");
  auto env = testing::clean_environment({"OMPI_COMM_WORLD_RANK=" + std::to_string(rank),
                                         "OMPI_COMM_WORLD_LOCAL_RANK=" + std::to_string(rank)});
  return std::make_unique<BackgroundProcess>(argv, &env);
}

// Ranks of the status messages in the order the master's node socket took
// them in, from its debug log.
std::vector<int> arrival_order(const std::string& log) {
  std::vector<int> ranks;
  static const std::regex original(R"(Original data: .*"rank": (\d+))");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, original)) ranks.push_back(std::stoi(m[1]));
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

}  // namespace
}  // namespace agent
