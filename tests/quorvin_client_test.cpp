#include "quorvin_client.h"

#include "agent.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "log.h"
#include "test_util.h"
#include "unix_socket.h"

namespace agent {
namespace {

using testing::ScopedEnv;

// A listening node socket in a temporary directory, standing in for the
// local master's server.
class NodeSocket {
 public:
  explicit NodeSocket(std::string path) : path_(std::move(path)) {}

  void listen() {
    if (socket_.valid()) return;  // a test's second client
    std::string error;
    ASSERT_TRUE(address_.resolve(path_, &error)) << error;
    socket_ = unix_stream_socket();
    ASSERT_EQ(bind(socket_.get(), address_.addr(), address_.length()), 0);
    ASSERT_EQ(::listen(socket_.get(), 5), 0);
  }

  // Accepts one connection, waiting at most a few seconds.
  UniqueFd accept_one() {
    pollfd p = {socket_.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return UniqueFd();
    return UniqueFd(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  // The listener goes; the socket file stays, as after a master's death.
  void close() { socket_.reset(); }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  UnixAddress address_;
  UniqueFd socket_;
};

// One receive, as the local master reads a unit.
std::string receive_once(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return "<nothing>";
  std::string buf(1 << 20, '\0');
  long n = recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// An agent's retries, quick enough for a test.
const UDSClient::Retry kQuickRetry{3, std::chrono::milliseconds(20),
                                   std::chrono::milliseconds(200)};

class QuorvinClientUdsTest : public ::testing::Test {
 protected:
  QuorvinClientUdsTest() : node_(dir_.path() + "/server.sock") {}

  // Connects a client in the role of global rank 5, local rank 1.
  void connect_client(const std::string& task_name) {
    node_.listen();
    client_ = std::make_unique<QuorvinClient>(
        "10.0.0.1", "443", task_name,
        UDSClient::connect_when_listening(node_.path(), kQuickRetry));
    peer_ = node_.accept_one();
    ASSERT_TRUE(peer_.valid());
  }

  testing::TempDir dir_;
  ScopedEnv global_{"OMPI_COMM_WORLD_RANK", "5"};
  ScopedEnv global2_{"MPI_RANKID", std::nullopt};
  ScopedEnv local_{"OMPI_COMM_WORLD_LOCAL_RANK", "1"};
  ScopedEnv local2_{"MPI_LOCALRANKID", std::nullopt};
  NodeSocket node_;
  std::unique_ptr<QuorvinClient> client_;
  UniqueFd peer_;
};

TEST_F(QuorvinClientUdsTest, BodiesArriveAsTheirJsonTextAlone) {
  connect_client("t1");
  const std::string pid = std::to_string(getpid());
  const std::string entry_tail = ", \"rank\": 5, \"pid\": " + pid;
  struct Case {
    std::function<bool()> send;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[&] { return client_->update_rank_info(10042, ""); },
       R"({"task_name": "t1", "rank_info_list": [{"port": 10042)" + entry_tail +
           R"(, "status": 1, "msg": ""}]})"},
      {[&] { return client_->update_rank_info("", "caf\xc3\xa9 failed", 2); },
       R"({"task_name": "t1", "rank_info_list": [{"port": "")" + entry_tail +
           R"(, "status": 2, "msg": "caf\u00e9 failed"}]})"},
      {[&] { return client_->update_group_info(); },
       R"({"task_name": "t1", "group_info_list": ""})"},
      {[&] { return client_->update_group_info(Json::array()); },
       R"({"task_name": "t1", "group_info_list": ""})"},
      {[&] {
         return client_->update_group_info(Json::array(
             {Json{{"op", "send"}, {"dest", "1"}}, Json{{"op", "recv"}}}));
       },
       R"({"task_name": "t1", "group_info_list": [{"op": "send", "dest": "1"}, {"op": "recv"}]})"},
      {[&] {
         return client_->batch_update_rank_info(
             Json{{"task_name", "t1"}, {"rank_info_list", Json::array({1, 2})}});
       },
       R"({"task_name": "t1", "rank_info_list": [1, 2]})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.send());
    EXPECT_EQ(receive_once(peer_.get()), c.text);
  }
}

TEST_F(QuorvinClientUdsTest, MissingGlobalRankGivesNullPortAndRank) {
  connect_client("t1");
  ScopedEnv no_rank("OMPI_COMM_WORLD_RANK", std::nullopt);
  ASSERT_TRUE(client_->update_rank_info(nullptr, "failed to get global rank", 2));
  EXPECT_EQ(receive_once(peer_.get()),
            R"({"task_name": "t1", "rank_info_list": [{"port": null, "rank": null, "pid": )" +
                std::to_string(getpid()) + R"(, "status": 2, "msg": "failed to get global rank"}]})");
}

TEST_F(QuorvinClientUdsTest, StatusNeverCarriesTheTraceWordButKeepsItsValue) {
  connect_client("cooperation");
  ASSERT_TRUE(client_->update_rank_info("", "operation not permitted", 2));
  std::string text = receive_once(peer_.get());
  EXPECT_EQ(text.find("operation"), std::string::npos) << text;
  Json body = Json::parse(text);
  EXPECT_EQ(body["task_name"], "cooperation");
  EXPECT_EQ(body["rank_info_list"][0]["msg"], "operation not permitted");
}

// The longest msg an agent sends, all control characters, each escaped to
// six bytes: the local master takes a status in one receive, and this one
// still arrives whole in a single receive.
TEST_F(QuorvinClientUdsTest, TheLongestStatusArrivesInOneReceive) {
  connect_client("t1");
  const std::string control(Agent::MAX_MSG_BYTES, '\x01');
  ASSERT_TRUE(client_->update_rank_info("", control, 2));
  const std::string text = receive_once(peer_.get());
  const Json body = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(body.is_discarded()) << text.size() << " bytes: " << text.substr(0, 200);
  EXPECT_EQ(body["rank_info_list"][0]["msg"], control);
}

// A local master that closed the connection, or refused it with a word of
// why, gets the status on a new connection, and the agent's log says what
// happened to the first. Without MSG_NOSIGNAL a write to the closed
// connection would end the test process.
TEST_F(QuorvinClientUdsTest, StatusIsWrittenAgainOnANewConnection) {
  const std::string log = dir_.path() + "/agent.log";
  ASSERT_TRUE(config_logging(log));
  struct Case {
    std::string said;  // by the local master before it closed the connection
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"", "Node socket write failed (the local master closed the connection); "
           "writing again on a new connection (attempt 2 of 3)"},
      {"node socket: refused, 4096 connections are open\n",
       "Node socket write failed (the local master refused the connection: node socket: "
       "refused, 4096 connections are open); writing again"},
  };
  for (const Case& c : cases) {
    connect_client("t1");
    if (!c.said.empty()) {
      ASSERT_TRUE(write_all(peer_.get(), c.said));
    }
    peer_.reset();
    auto sent = std::async(std::launch::async,
                                 [&] { return client_->update_rank_info(10000, ""); });
    UniqueFd again = node_.accept_one();
    ASSERT_TRUE(again.valid());
    EXPECT_TRUE(sent.get());
    EXPECT_NE(receive_once(again.get()).find(R"("port": 10000)"), std::string::npos);
    EXPECT_NE(testing::read_file(log).find(c.logged), std::string::npos)
        << testing::read_file(log);
  }
  reset_logging();
}

// A local master that is gone, or that takes nothing in: the write is tried
// its number of times, then given up with an ERROR, never silently.
TEST_F(QuorvinClientUdsTest, StatusWriteGivesUpAfterItsAttempts) {
  const std::string log = dir_.path() + "/agent.log";
  ASSERT_TRUE(config_logging(log));
  struct Case {
    bool master_gone;  // else it accepts but never reads
    std::string reason;
  };
  for (const Case& c : {Case{true, "Connection refused"},
                        Case{false, "the node socket stayed full for 200 ms"}}) {
    NodeSocket node(dir_.path() + (c.master_gone ? "/gone.sock" : "/stalled.sock"));
    node.listen();
    std::string error;
    auto client = UDSClient::connect(node.path(), &error, kQuickRetry);
    ASSERT_NE(client, nullptr) << error;
    UniqueFd peer = node.accept_one();
    ASSERT_TRUE(peer.valid());
    if (c.master_gone) {
      peer.reset();
      node.close();
    }
    // More than the socket holds, so that a master that reads nothing stalls it.
    EXPECT_FALSE(client->write(std::string(8 << 20, 'x')));
    const std::string text = testing::read_file(log);
    EXPECT_NE(text.find("[ERROR]"), std::string::npos) << text;
    EXPECT_NE(text.find("Node socket write given up after 3 attempts: "), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  reset_logging();
}

TEST_F(QuorvinClientUdsTest, ConnectingWaitsUntilTheNodeSocketListens) {
  auto started = std::chrono::steady_clock::now();
  auto client = std::async(std::launch::async, [&] {
    return std::make_unique<QuorvinClient>(
        "h", "1", "t", UDSClient::connect_when_listening(node_.path()));
  });
  EXPECT_EQ(client.wait_for(std::chrono::milliseconds(1500)),
            std::future_status::timeout);
  node_.listen();
  auto listening = std::chrono::steady_clock::now();
  ASSERT_EQ(client.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  auto connected = std::chrono::steady_clock::now();
  // Retries once a second: it connects within about a second of the listener.
  EXPECT_LT(connected - listening, std::chrono::milliseconds(1500));
  EXPECT_GT(connected - started, std::chrono::milliseconds(1500));
  UniqueFd peer = node_.accept_one();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(client.get()->update_group_info());
  EXPECT_EQ(receive_once(peer.get()), R"({"task_name": "t", "group_info_list": ""})");
}

TEST_F(QuorvinClientUdsTest, NodeSocketPathLongerThanAnAddressHolds) {
  std::string deep = dir_.path();
  while (deep.size() < 200) {
    deep += "/deep-directory-name";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  NodeSocket node(deep + "/server.sock");
  node.listen();
  QuorvinClient client("h", "1", "t", UDSClient::connect_when_listening(node.path()));
  UniqueFd peer = node.accept_one();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(client.update_group_info());
  EXPECT_EQ(receive_once(peer.get()), R"({"task_name": "t", "group_info_list": ""})");
}

TEST_F(QuorvinClientUdsTest, ClientOverTheNodeSocketNeverMapsTlsLibraries) {
  node_.listen();
  std::vector<std::string> env = {"OMPI_COMM_WORLD_RANK=5",
                                  "OMPI_COMM_WORLD_LOCAL_RANK=1", "PATH=/usr/bin:/bin"};
  auto run = std::async(std::launch::async, [&] {
    return testing::run_process({UDS_REPORT_EXE, node_.path()}, 10, &env);
  });
  UniqueFd peer = node_.accept_one();
  ASSERT_TRUE(peer.valid());
  EXPECT_NE(receive_once(peer.get()).find(R"("port": 10040)"), std::string::npos);
  testing::ProcessResult r = run.get();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace agent
