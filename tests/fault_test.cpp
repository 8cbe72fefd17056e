// The node under faults from outside: the quorvin server going away or never
// answering, the local master or a debug server killed, hostile peers on the
// node socket, and a deployment root too deep for a socket address. Agents run
// as the real executable with the stand-in debug server, or as a local
// master's relay in this process. Every test ends what it started itself,
// within bounds, instead of sitting through an agent's final wait.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent.h"
#include "deploy_tree.h"
#include "dev_server.h"
#include "https_loader.h"
#include "json_text.h"
#include "log.h"
#include "node_beacon.h"
#include "quorvin_client.h"
#include "relay.h"
#include "test_util.h"
#include "uds_client.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;
using testing::BackgroundProcess;
using testing::closed_port;
using testing::contains;
using testing::DebugServer;
using testing::DeployTree;
using testing::DevServer;
using testing::DevServerOptions;
using testing::read_file;
using testing::ScopedEnv;
using testing::wait_until;

const std::string kTask = "fault-task";
const std::string kFailureLines =
    std::string(74, '-') + "\nFailed to access the quorvin server.\n";
// The HTTPS component's bound on one post, plus scheduling slack.
constexpr double kPostBoundS = 10.5;
// A launch takes 5 s and the local master forwards statuses every 5 s.
constexpr double kRelayedStatusS = 20;

// The JSON text of the rank-info body an agent of the node writes.
std::string status_of(int rank) {
  return R"({"task_name": "fault-task", "rank_info_list": [{"port": )" +
         std::to_string(10000 + 40 * rank) + R"(, "rank": )" + std::to_string(rank) +
         R"(, "pid": 1, "status": 1, "msg": ""}]})";
}

std::string trace_of(int seq) { return "operation:send;seq:" + std::to_string(seq); }

// What a set of posted bodies carried.
struct Contents {
  std::multimap<int, int> entries;  // rank -> status, one per rank entry
  std::multiset<std::string> seqs;  // "seq" of each trace map that has one

  void add(const std::string& path, const std::string& body) {
    Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return;
    if (path == QuorvinClient::RANK_INFO_URL) {
      for (const Json& entry : json["rank_info_list"]) {
        entries.emplace(entry.value("rank", -1), entry.value("status", -1));
      }
    } else if (json["group_info_list"].is_array()) {
      for (const Json& map : json["group_info_list"]) {
        if (map.contains("seq")) seqs.insert(map["seq"].get<std::string>());
      }
    }
  }
  size_t count(int rank) const { return entries.count(rank); }
  std::multiset<int> ranks() const {
    std::multiset<int> ranks;
    for (const auto& [rank, status] : entries) ranks.insert(rank);
    return ranks;
  }
};

Contents received(const DevServer& server) {
  Contents contents;
  for (const auto& record : server.records()) contents.add(record.path, record.body);
  return contents;
}

// The HTTPS component with a record of every post: what it carried, whether
// the server took it, when it started and ended. Thread-safe.
class TimedHttps : public HTTPSClient {
 public:
  struct Post {
    std::string url, data;
    bool ok = false;
    Clock::time_point start, end;
    double seconds() const { return std::chrono::duration<double>(end - start).count(); }
  };

  bool SetInfo(const std::string& ip, int port, const std::string& work_dir) override {
    return https_.SetInfo(ip, port, work_dir);
  }
  bool PostToQuorvin(const std::string& url, const std::string& data) override {
    HTTPSAnswer answer;
    return PostWithAnswer(url, data, &answer);
  }
  bool PostWithAnswer(const std::string& url, const std::string& data,
                      HTTPSAnswer* answer) override {
    Post post{url, data, false, Clock::now(), {}};
    post.ok = https_.PostWithAnswer(url, data, answer);
    post.end = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.push_back(std::move(post));
    return posts_.back().ok;
  }
  std::vector<Post> posts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }
  // What the posts that did (`ok`) or did not get through carried.
  Contents contents(bool ok) const {
    Contents contents;
    for (const Post& post : posts()) {
      if (post.ok == ok) contents.add(post.url, post.data);
    }
    return contents;
  }

 private:
  HttpsComponent https_{HTTPS_LIB};
  mutable std::mutex mutex_;
  std::vector<Post> posts_;  // guarded by mutex_
};

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (contains(line, part)) lines.push_back(line);
  }
  return lines;
}

// Whether the agent process `pid` is in its final wait: its main thread
// sleeps for the whole of it.
bool in_final_wait(int pid) {
  std::optional<double> sleep = testing::requested_sleep_seconds(pid);
  return sleep && std::abs(*sleep - Agent::EXIT_TIMEOUT * 5) < 1e-3;
}

// Whether the peer of `fd` closed the connection within `timeout_s`.
bool closed_by_peer(int fd, double timeout_s) {
  bool closed = false;
  wait_until(
      [&] {
        char buf[4096];
        long n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        return closed;
      },
      timeout_s);
  return closed;
}

// The test's own peers give up a failed write quickly; an agent tries for
// half a minute.
const UDSClient::Retry kQuickRetry{3, std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(5000)};

std::unique_ptr<UDSClient> try_connect(const std::string& path) {
  std::string error;
  return UDSClient::connect(path, &error, kQuickRetry);
}

// Sends a node socket at `path` what hostile peers send: 1 MiB that is not
// UTF-8 (the server closes that connection), 1 MiB that is neither JSON nor
// a trace (sent whole, then closed), and half a status message on a
// connection that then stays open and is returned.
UniqueFd send_hostile_input(const std::string& path) {
  UniqueFd invalid = testing::connect_unix(path, 5);
  EXPECT_TRUE(invalid.valid());
  // The server may close before all of it went out: the write's result varies.
  write_all(invalid.get(), std::string(RequestHandler::MAX_UNIT, '\xff'));
  EXPECT_TRUE(closed_by_peer(invalid.get(), 5));

  std::string garbage;
  while (garbage.size() < RequestHandler::MAX_UNIT) garbage += "neither json nor a trace, ";
  garbage.resize(RequestHandler::MAX_UNIT);
  UniqueFd whole = testing::connect_unix(path, 5);
  EXPECT_TRUE(write_all(whole.get(), garbage));
  EXPECT_TRUE(testing::finish_sending(whole.get(), 10));

  UniqueFd half = testing::connect_unix(path, 5);
  const std::string status = status_of(9);
  EXPECT_TRUE(write_all(half.get(), status.substr(0, status.size() / 2)));
  return half;
}

// Common ground of the fault tests: a development server that a test can
// stop and start again on the same port with the same certificates, agent
// processes in a deployment tree with the stand-in debug server, and a local
// master's relay in this process whose reporters post every 50 ms.
class FaultTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // First, so that no post of the reporters is left waiting for an answer.
    stop_server();
    if (relay_ && !relay_->uds_server().wait_for_connections_closed(std::chrono::seconds(5))) {
      ADD_FAILURE() << "node connections still open";
      relay_.release();  // their threads still use it
    }
    relay_.reset();
    reset_logging();
  }

  // Starts the server, on the port of the one before if there was one.
  void start_server(DevServerOptions options = {}) {
    server_.reset();
    options.port = port_;
    options.cert_dir = certs_.path();
    server_ = std::make_unique<DevServer>(options);
    port_ = server_->port();
  }
  void stop_server() { server_.reset(); }

  std::string relay_socket() const { return tree_.root() + "/server.sock"; }
  std::string node_socket(const DeployTree& tree) const {
    return tree.rank_dir(0) + "/" + Agent::SOCKET_FILE;
  }

  void start_relay() {
    ASSERT_TRUE(https_.SetInfo("127.0.0.1", port_,
                               testing::make_talvik_dir(tree_.root(), *server_)));
    std::string error;
    relay_ = NodeRelay::create(relay_socket(), Agent::BUFFER_CAPACITY, &quorvin_, &error,
                               {0.05, 0.05, 0.05});
    ASSERT_TRUE(relay_) << error;
    relay_->start_uds_server();
    relay_->start_report();
  }

  // An agent of `tree` with the debug log, reporting to the server's port.
  std::unique_ptr<BackgroundProcess> start_agent(
      const DeployTree& tree, int global_rank, int local_rank,
      const std::vector<std::string>& workload = {"/bin/true", "sleep=1"}) {
    std::vector<std::string> argv = {tree.agent(), "-a", "127.0.0.1", "-p",
                                     std::to_string(port_), "-n", kTask, "-d"};
    argv.insert(argv.end(), workload.begin(), workload.end());
    auto env = testing::clean_environment(
        {"OMPI_COMM_WORLD_RANK=" + std::to_string(global_rank),
         "OMPI_COMM_WORLD_LOCAL_RANK=" + std::to_string(local_rank)});
    return std::make_unique<BackgroundProcess>(argv, &env);
  }

  // Waits until the local master of `tree` accepts on its node socket, which
  // it binds once the server answered its probe; null when it did not.
  std::unique_ptr<UDSClient> connect_to_master(const DeployTree& tree) {
    std::unique_ptr<UDSClient> client;
    wait_until([&] { return (client = try_connect(node_socket(tree))) != nullptr; }, 20);
    return client;
  }

  // Polls what the server received into `*got` until `done` holds it, at
  // most `timeout_s`; false when it never did.
  bool await_received(Contents* got, const std::function<bool(const Contents&)>& done,
                      double timeout_s) {
    return wait_until([&] { return done(*got = received(*server_)); }, timeout_s);
  }

  testing::TempDir certs_;
  DeployTree tree_;
  int port_ = 0;
  std::unique_ptr<DevServer> server_;
  TimedHttps https_;
  QuorvinClient quorvin_{"127.0.0.1", "0", kTask, &https_};
  std::unique_ptr<NodeRelay> relay_;  // last: its threads use the members above
};

// The server goes away during a run and comes back.
class ServerOutageTest : public FaultTest {};

TEST_F(ServerOutageTest, RelayPostsFailFastMeanwhileAndLaterBodiesArrive) {
  start_server();
  ASSERT_NO_FATAL_FAILURE(start_relay());
  auto agent = try_connect(relay_socket());
  auto workload = try_connect(relay_socket());
  ASSERT_TRUE(agent && workload);
  ASSERT_TRUE(agent->write(status_of(1)));
  ASSERT_TRUE(workload->write(trace_of(1)));
  // Until both posts have returned, not only reached the server: a post
  // still on its way back would be counted as one made during the outage.
  ASSERT_TRUE(wait_until(
      [&] {
        Contents done = https_.contents(true);
        return done.count(1) == 1 && done.seqs.count("1") == 1;
      },
      10));

  stop_server();
  const size_t posts_before = https_.posts().size();
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE(agent->write(status_of(i)));
    ASSERT_TRUE(workload->write(trace_of(i)));
    // Both reporters take it on their next pass, and their posts fail.
    ASSERT_TRUE(wait_until(
        [&] {
          Contents failed = https_.contents(false);
          return failed.count(i) >= 1 && failed.seqs.count(std::to_string(i)) == 1;
        },
        5))
        << i;
  }
  std::vector<TimedHttps::Post> posts = https_.posts();
  for (size_t n = posts_before; n < posts.size(); ++n) {
    EXPECT_FALSE(posts[n].ok) << posts[n].data;
    EXPECT_LT(posts[n].seconds(), 1.0) << "a closed port refuses at once";
  }

  start_server();
  ASSERT_TRUE(agent->write(status_of(5)));
  ASSERT_TRUE(workload->write(trace_of(5)));
  Contents got;
  ASSERT_TRUE(await_received(
      &got,
      [](const Contents& c) {
        return c.count(5) == 1 && c.seqs.count("5") == 1;
      },
      10));
  // The statuses of the gap go again and arrive, once each; traces are
  // best-effort: those of the gap are lost.
  EXPECT_EQ(got.ranks(), (std::multiset<int>{2, 3, 4, 5}));
  EXPECT_EQ(got.seqs, std::multiset<std::string>{"5"});
}

TEST_F(ServerOutageTest, AgentForwardsWhatArrivesOnceTheServerIsBack) {
  start_server();
  testing::make_talvik_dir(tree_.root(), *server_);
  auto master = start_agent(tree_, 0, 0);
  auto other = connect_to_master(tree_);
  ASSERT_TRUE(other) << master->err();

  stop_server();
  const auto outage_began = std::chrono::steady_clock::now();
  ASSERT_TRUE(other->write(status_of(7)));
  // Within its 5 s pace the status reporter posts it, and every rank-info
  // post so far (the master's own among them, maybe) has failed.
  const std::string log = tree_.log_of(0);
  auto status_7_failed = [&] {
    std::string text = read_file(log);
    auto posts = lines_with(text, "Post to quorvin; url: " + QuorvinClient::RANK_INFO_URL);
    bool posted_7 = false;
    for (const std::string& line : posts) posted_7 |= contains(line, R"("rank": 7,)");
    return posted_7 &&
           lines_with(text, QuorvinClient::RANK_INFO_URL + " failed: ").size() == posts.size();
  };
  ASSERT_TRUE(wait_until(status_7_failed, 15)) << read_file(log);
  // A service restarting for 10 s.
  std::this_thread::sleep_until(outage_began + std::chrono::seconds(10));

  start_server();
  ASSERT_TRUE(other->write(status_of(8)));
  // The master's own status, posted after its 5 s launch, fell in the
  // outage too.
  Contents got;
  ASSERT_TRUE(await_received(
      &got,
      [](const Contents& c) {
        return c.count(0) == 1 && c.count(7) == 1 && c.count(8) == 1;
      },
      40))
      << read_file(log);
  EXPECT_TRUE(master->running());
  EXPECT_EQ(master->err(), "");
}

// The server accepts and reads each request but never answers.
// A service that answers 403 for a while (a client certificate being
// renewed, a proxy being set up) cannot take the statuses now: they go
// again, each failure logged with the answer, and every one arrives once
// the service takes them.
TEST_F(ServerOutageTest, StatusesAnswered403ArriveOnceTheServiceTakesThem) {
  DevServerOptions forbidden;
  forbidden.status = 403;
  start_server(forbidden);
  testing::CapturedFd err(2);  // warnings go there before logging is set up
  ASSERT_NO_FATAL_FAILURE(start_relay());
  std::vector<std::unique_ptr<UDSClient>> agents;
  for (int rank = 1; rank <= 3; ++rank) {
    agents.push_back(try_connect(relay_socket()));
    ASSERT_TRUE(agents.back());
    ASSERT_TRUE(agents.back()->write(status_of(rank)));
  }
  // Several passes answered 403, each with every status.
  ASSERT_TRUE(wait_until([&] { return https_.contents(false).count(3) >= 3; }, 10));
  EXPECT_EQ(relay_->refused_entries(), 0u);
  EXPECT_NE(err.text().find("The server could not take 3 rank entries: status 403"),
            std::string::npos) << err.text();

  start_server();
  Contents got;
  EXPECT_TRUE(await_received(
      &got, [](const Contents& c) { return c.ranks() == std::multiset<int>{1, 2, 3}; }, 10));
  agents.clear();
}

class UnansweredServerTest : public FaultTest {};

TEST_F(UnansweredServerTest, HungStatusPostHoldsOnlyItsReporterAndOnlyForTheBound) {
  DevServerOptions hang_statuses;
  hang_statuses.hang_path = QuorvinClient::RANK_INFO_URL;
  start_server(hang_statuses);
  ASSERT_NO_FATAL_FAILURE(start_relay());
  auto agent = try_connect(relay_socket());
  auto workload = try_connect(relay_socket());
  ASSERT_TRUE(agent && workload);
  ASSERT_TRUE(agent->write(status_of(1)));
  ASSERT_TRUE(wait_until([&] { return received(*server_).count(1) == 1; }, 5));
  // The trace reporter keeps its pace meanwhile.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(workload->write(trace_of(i)));
    ASSERT_TRUE(wait_until(
        [&] { return https_.contents(true).seqs.count(std::to_string(i)) == 1; }, 2))
        << i;
  }
  // Taken once the hung post has given up.
  ASSERT_TRUE(agent->write(status_of(2)));
  ASSERT_TRUE(wait_until([&] { return received(*server_).count(2) == 1; }, kPostBoundS + 2));

  std::vector<TimedHttps::Post> posts = https_.posts();
  const TimedHttps::Post* hung = nullptr;
  for (const auto& post : posts) {
    if (contains(post.data, R"("rank": 1,)")) hung = &post;
  }
  ASSERT_NE(hung, nullptr);
  EXPECT_FALSE(hung->ok);
  EXPECT_LE(hung->seconds(), kPostBoundS);
  for (const auto& post : posts) {
    if (post.url != QuorvinClient::GROUP_INFO_URL) continue;
    EXPECT_TRUE(post.ok) << post.data;
    EXPECT_LT(post.end, hung->end) << "a trace post waited for the hung status post";
  }

  // The server answers again (its restart ends the post of status 2).
  start_server();
  ASSERT_TRUE(agent->write(status_of(3)));
  EXPECT_TRUE(wait_until([&] { return https_.contents(true).count(3) == 1; }, 5));
}

TEST_F(UnansweredServerTest, AgentWhoseProbesAreNeverAnsweredReachesItsFinalWait) {
  DevServerOptions hang;
  hang.hang = true;
  start_server(hang);
  testing::make_talvik_dir(tree_.root(), *server_);
  auto master = start_agent(tree_, 0, 0);
  const double probes_s = Agent::ATTEMPT_TIMES * (kPostBoundS + Agent::ATTEMPT_INTERVAL);
  ASSERT_TRUE(wait_until([&] { return in_final_wait(master->pid()); }, probes_s + 5))
      << master->err();
  const std::string reason = "Server 127.0.0.1 port " + std::to_string(port_) +
                             ": Post to https://127.0.0.1:" + std::to_string(port_) +
                             QuorvinClient::GROUP_INFO_URL + " failed: timed out: ";
  EXPECT_EQ(master->err().substr(0, kFailureLines.size() + reason.size()), kFailureLines + reason);
  auto records = server_->records();
  EXPECT_EQ(records.size(), static_cast<size_t>(Agent::ATTEMPT_TIMES));
  for (const auto& record : records) {
    EXPECT_EQ(record.body, R"({"task_name": "fault-task", "group_info_list": ""})");
  }
  EXPECT_FALSE(std::filesystem::exists(tree_.rank_dir(0)));
}

bool has_children(int pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
  return !read_file(task + "/children").empty();
}

// The quorvin server cannot be reached, so the local master never starts.
class UnreachableServiceTest : public FaultTest {};

TEST_F(UnreachableServiceTest, EveryAgentOfTheNodeGoesOnToItsFinalWait) {
  port_ = closed_port();
  ASSERT_GT(port_, 0);
  std::vector<std::unique_ptr<BackgroundProcess>> others;
  // Waiting before the master has even started, as a launcher may start them.
  for (int rank : {1, 2}) others.push_back(start_agent(tree_, rank, rank));
  auto master = start_agent(tree_, 0, 0);
  ASSERT_TRUE(wait_until([&] { return in_final_wait(master->pid()); }, 15)) << master->err();
  EXPECT_EQ(master->err().substr(0, kFailureLines.size()), kFailureLines);
  for (int rank : {1, 2}) {
    BackgroundProcess& other = *others[rank - 1];
    EXPECT_TRUE(wait_until([&] { return in_final_wait(other.pid()); }, 5)) << rank;
    EXPECT_EQ(other.err(),
              "The local master of this node (rank 0) could not start; this rank's program is "
              "not launched.\n")
        << rank;
    EXPECT_FALSE(has_children(other.pid())) << rank;
    EXPECT_FALSE(std::filesystem::exists(tree_.rank_dir(rank))) << rank;
  }
  EXPECT_FALSE(has_children(master->pid()));
  EXPECT_FALSE(std::filesystem::exists(tree_.rank_dir(0)));
  const std::string root = tree_.root();
  EXPECT_EQ(failed_masters(root, kTask, read_node_marks(), geteuid()), std::vector<long>{0});
  EXPECT_TRUE(marked_masters(root, kTask, read_node_marks(), geteuid()).empty());

  // What is left goes with the agents.
  master.reset();
  others.clear();
  EXPECT_TRUE(failed_masters(root, kTask, read_node_marks(), geteuid()).empty());
}

// The local master is killed while the other agents of its node run.
class MasterKilledTest : public FaultTest {};

TEST_F(MasterKilledTest, OtherAgentsWritesFailAndNoneOfThemCrashes) {
  start_server();
  testing::make_talvik_dir(tree_.root(), *server_);
  auto master = start_agent(tree_, 0, 0);
  auto raw = connect_to_master(tree_);
  ASSERT_TRUE(raw) << master->err();
  std::vector<std::unique_ptr<BackgroundProcess>> others;
  for (int rank : {1, 2}) others.push_back(start_agent(tree_, rank, rank));
  // Their rank directories appear once the master has taken their connection.
  ASSERT_TRUE(wait_until(
      [&] {
        return std::filesystem::exists(tree_.log_of(1)) && std::filesystem::exists(tree_.log_of(2));
      },
      10));
  ScopedEnv global("OMPI_COMM_WORLD_RANK", "3");
  ScopedEnv local("OMPI_COMM_WORLD_LOCAL_RANK", "3");
  QuorvinClient client("127.0.0.1", std::to_string(port_), kTask,
                       UDSClient::connect_when_listening(node_socket(tree_), kQuickRetry));
  EXPECT_TRUE(client.update_rank_info(10120, "", 1));
  for (int rank : {1, 2}) {
    // They write their status only after their 5 s launch.
    ASSERT_FALSE(contains(read_file(tree_.log_of(rank)), "Post to quorvin")) << rank;
  }

  master->signal(SIGKILL);
  ASSERT_EQ(master->wait(10).signal, SIGKILL);
  // A SIGPIPE here would end the test program.
  EXPECT_FALSE(client.update_rank_info(10120, "", 1));
  EXPECT_FALSE(client.update_group_info(Json::array({Json::object({{"operation", "send"}})})));
  EXPECT_FALSE(raw->write(std::string(RequestHandler::MAX_UNIT, 'x')));
  EXPECT_FALSE(raw->write(status_of(3)));

  for (int rank : {1, 2}) {
    BackgroundProcess& other = *others[rank - 1];
    ASSERT_TRUE(wait_until(
        [&] {
          return contains(read_file(tree_.log_of(rank)),
                          "Post to quorvin; url: " + QuorvinClient::RANK_INFO_URL);
        },
        15))
        << rank;
    testing::ProcessResult result = other.wait(1.0);
    EXPECT_TRUE(result.timed_out) << "rank " << rank << " ended: status "
                                  << result.exit_status << ", signal " << result.signal;
    EXPECT_EQ(other.err(), "") << rank;
  }
}

// The debug server is killed from outside.
class DebugServerKilledTest : public FaultTest {};

TEST_F(DebugServerKilledTest, AgentsDrainAndEnterTheirFinalWait) {
  start_server();
  testing::make_talvik_dir(tree_.root(), *server_);
  std::vector<std::unique_ptr<BackgroundProcess>> agents;
  for (int rank : {0, 1}) {
    agents.push_back(
        start_agent(tree_, rank, rank, {"/bin/true", "pid=" + tree_.root() + "/pid" + std::to_string(rank)}));
  }
  for (int rank : {0, 1}) {
    ASSERT_TRUE(wait_until(
        [&] { return contains(read_file(tree_.log_of(rank)), "Success to launch lldbserver"); },
        30))
        << rank << ": " << agents[rank]->err();
  }
  auto workload = connect_to_master(tree_);
  ASSERT_TRUE(workload);
  for (int seq = 0; seq < 40; ++seq) ASSERT_TRUE(workload->write(trace_of(seq)));

  std::vector<int> servers;
  for (int rank : {0, 1}) {
    EXPECT_FALSE(in_final_wait(agents[rank]->pid())) << rank << " waits while its server runs";
    servers.push_back(std::stoi(read_file(tree_.root() + "/pid" + std::to_string(rank))));
    ASSERT_EQ(kill(servers.back(), SIGKILL), 0);
  }
  for (int rank : {0, 1}) {
    EXPECT_TRUE(wait_until([&] { return in_final_wait(agents[rank]->pid()); }, 10)) << rank;
    // Reaped, not left behind as a zombie.
    const std::string proc = "/proc/" + std::to_string(servers[rank]);
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(proc); }, 5)) << rank;
  }
  // The relay goes on through the final wait: every trace, and each status
  // once, as it was when the launch succeeded.
  Contents got;
  EXPECT_TRUE(await_received(
      &got,
      [](const Contents& c) {
        return c.count(0) == 1 && c.count(1) == 1 && c.seqs.size() == 40;
      },
      kRelayedStatusS));
  EXPECT_EQ(got.entries, (std::multimap<int, int>{{0, 1}, {1, 1}}));
  for (int rank : {0, 1}) {
    EXPECT_FALSE(contains(read_file(tree_.log_of(rank)), "[ERROR]")) << rank;
    EXPECT_EQ(agents[rank]->err(), "") << rank;
  }
}

// Hostile peers on the node socket.
class HostileInputTest : public FaultTest {};

const char kUtf8Complaint[] =
    "Node socket connection closed: 'utf-8' codec can't decode byte 0xff in position 0: "
    "invalid start byte\n";

TEST_F(HostileInputTest, RelayGoesOnWithEveryOtherConnection) {
  start_server();
  ASSERT_NO_FATAL_FAILURE(start_relay());
  const std::string log = tree_.root() + "/agent.log";
  ASSERT_TRUE(config_logging(log));
  testing::CapturedFd err(2);
  auto agent = try_connect(relay_socket());  // an agent's, open throughout
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->write(status_of(1)));
  ASSERT_TRUE(wait_until([&] { return received(*server_).count(1) == 1; }, 10));

  UniqueFd half = send_hostile_input(relay_socket());
  ASSERT_TRUE(agent->write(status_of(2)));
  auto workload = try_connect(relay_socket());
  ASSERT_TRUE(workload);
  ASSERT_TRUE(workload->write(trace_of(1)));
  Contents got;
  ASSERT_TRUE(await_received(
      &got,
      [](const Contents& c) {
        return c.count(2) == 1 && c.seqs.count("1") == 1;
      },
      10));
  EXPECT_EQ(got.ranks(), (std::multiset<int>{1, 2}));
  // The agent's, the half message's and the workload's.
  EXPECT_EQ(relay_->uds_server().open_connections(), 3u);
  EXPECT_EQ(err.text(), kUtf8Complaint);
  EXPECT_TRUE(contains(read_file(log), "[WARNING]"));
}

TEST_F(HostileInputTest, AgentGoesOnWithEveryOtherConnection) {
  start_server();
  testing::make_talvik_dir(tree_.root(), *server_);
  auto master = start_agent(tree_, 0, 0);
  auto agent = connect_to_master(tree_);
  ASSERT_TRUE(agent) << master->err();

  UniqueFd half = send_hostile_input(node_socket(tree_));
  ASSERT_TRUE(agent->write(status_of(2)));
  auto workload = try_connect(node_socket(tree_));
  ASSERT_TRUE(workload);
  ASSERT_TRUE(workload->write(trace_of(1)));
  Contents got;
  ASSERT_TRUE(await_received(
      &got,
      [](const Contents& c) {
        return c.count(0) == 1 && c.count(2) == 1 && c.seqs.count("1") == 1;
      },
      kRelayedStatusS))
      << master->err();
  EXPECT_EQ(got.ranks(), (std::multiset<int>{0, 2}));
  EXPECT_TRUE(master->running());
  EXPECT_EQ(master->err(), kUtf8Complaint);
}

// Peak resident memory of process `pid` in KiB (VmHWM); 0 when unknown.
long peak_kib(int pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// A status message of 256 rank entries padded to 64 KiB, as a flood unit.
std::string flood_unit() {
  std::string entries;
  for (int rank = 1000; rank < 1256; ++rank) {
    if (!entries.empty()) entries += ", ";
    entries += R"({"port": 1, "rank": )" + std::to_string(rank) +
               R"(, "pid": 1, "status": 1, "msg": ""})";
  }
  std::string unit = R"({"task_name": "flood", "rank_info_list": [)" + entries + "]}";
  return unit + std::string(65536 - unit.size(), ' ');
}

class FloodTest : public FaultTest {};

TEST_F(FloodTest, OnePeerFloodingStatusesNeitherExhaustsTheMasterNorStarvesOthers) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps up to 256 MiB of freed memory from reuse, which
  // would count as the master's; a small quarantine leaves its own figure.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  ScopedEnv quarantine("ASAN_OPTIONS",
                       std::string(inherited ? inherited : "") + ":quarantine_size_mb=8");
#endif
  start_server();
  testing::make_talvik_dir(tree_.root(), *server_);
  auto master = start_agent(tree_, 0, 0, {"/bin/true", "sleep=60000"});
  auto agent = connect_to_master(tree_);
  ASSERT_TRUE(agent) << master->err();
  const long before_kib = peak_kib(master->pid());
  UniqueFd flooder = testing::connect_unix(node_socket(tree_), 1);
  ASSERT_TRUE(flooder.valid());
  const std::string unit = flood_unit();
  const auto flood_end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Joined on every way out, an early failed assertion included.
  std::jthread flood([&] {
    while (std::chrono::steady_clock::now() < flood_end) write_all(flooder.get(), unit);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent->write(status_of(7)));
  Contents got;
  const bool arrived =
      await_received(&got, [](const Contents& c) { return c.count(7) == 1; }, 30);
  const double delay_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  flood.join();
  const long peak = peak_kib(master->pid());
  std::cout << "local master peak RSS " << before_kib << " KiB before, " << peak
            << " KiB after the flood; the real status arrived after " << delay_s << " s\n";
  EXPECT_TRUE(arrived);
  // One status pass of 5 s, the one under way, and slack.
  EXPECT_LT(delay_s, 12);
  EXPECT_LT(peak, before_kib + 48 * 1024);
  EXPECT_TRUE(master->running());
  flooder.reset();
}

// A deployment root so deep that the node socket's path does not fit a
// socket address.
class DeepRootTest : public FaultTest {};

TEST_F(DeepRootTest, NodeReportsThroughTheWholePathNeverATruncatedOne) {
  DeployTree deep(DebugServer::kStandIn, 90);
  const std::string path = node_socket(deep);
  constexpr size_t kAddressRoom = sizeof(sockaddr_un{}.sun_path);
  ASSERT_GE(path.size(), kAddressRoom);
  start_server();
  testing::make_talvik_dir(deep.root(), *server_);
  auto master = start_agent(deep, 0, 0);
  auto other = start_agent(deep, 1, 1);
  Contents got;
  ASSERT_TRUE(await_received(
      &got,
      [](const Contents& c) {
        return c.count(0) == 1 && c.count(1) == 1;
      },
      kRelayedStatusS))
      << master->err() << other->err();
  EXPECT_EQ(got.entries, (std::multimap<int, int>{{0, 1}, {1, 1}}));

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path.substr(0, kAddressRoom - 1)));
  std::vector<std::string> sockets;
  for (const auto& item : std::filesystem::recursive_directory_iterator(deep.top())) {
    if (item.is_socket()) sockets.push_back(item.path());
  }
  EXPECT_EQ(sockets, std::vector<std::string>{path});
  for (int rank : {0, 1}) {
    EXPECT_FALSE(contains(read_file(deep.log_of(rank)), "[ERROR]")) << rank;
  }
  EXPECT_EQ(master->err(), "");
  EXPECT_EQ(other->err(), "");
}

}  // namespace
}  // namespace agent
