// The agent's lifecycle and launch, in process, with the stand-in debug server
// in a temporary deployment tree, shortened timers and an HTTPS component
// that records what the agent posts.
#include "agent.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "deploy_tree.h"
#include "https_client.h"
#include "json_text.h"
#include "log.h"
#include "node_beacon.h"
#include "quorvin_client.h"
#include "test_util.h"

namespace agent {
namespace {

using testing::DebugServer;
using testing::DeployTree;
using testing::read_file;
using testing::ScopedEnv;

const std::string kFailureLines =
    std::string(74, '-') + "\nFailed to access the quorvin server.\n";

class RecordingHttps : public HTTPSClient {
 public:
  struct Post {
    std::string url;
    Json body;
    std::chrono::steady_clock::time_point at;
  };

  bool set_info_result = true;
  int failing_posts = 0;  // this many posts fail first
  int failing_rank_posts = 0;  // this many rank-info posts fail first

  bool SetInfo(const std::string& ip, int port, const std::string& work_dir) override {
    std::lock_guard<std::mutex> lock(mutex_);
    set_info_ = ip + " " + std::to_string(port) + " " + work_dir;
    return set_info_result;
  }
  bool PostToQuorvin(const std::string& url, const std::string& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.push_back({url, Json::parse(data), std::chrono::steady_clock::now()});
    if (url == QuorvinClient::RANK_INFO_URL && failing_rank_posts > 0) {
      --failing_rank_posts;
      return false;
    }
    return static_cast<int>(posts_.size()) > failing_posts;
  }
  std::string set_info() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_info_;
  }
  std::vector<Post> posts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }
  // The single entry of the last rank-info body.
  Json last_rank_entry() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto post = posts_.rbegin(); post != posts_.rend(); ++post) {
      if (post->url == QuorvinClient::RANK_INFO_URL) return post->body["rank_info_list"][0];
    }
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::string set_info_;     // guarded by mutex_
  std::vector<Post> posts_;  // guarded by mutex_
};

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() : tree_(DebugServer::kStandIn) {}

  void SetUp() override {
    pthread_sigmask(SIG_SETMASK, nullptr, &saved_mask_);
    saved_sigpipe_ = signal(SIGPIPE, SIG_DFL);
    signal(SIGPIPE, saved_sigpipe_);
    for (const char* name : {"OMPI_COMM_WORLD_RANK", "MPI_RANKID", "OMPI_COMM_WORLD_LOCAL_RANK",
                             "MPI_LOCALRANKID", "PMI_RANK", "PMI_ID", "PMI_FD", "LD_PRELOAD",
                             "LD_LIBRARY_PATH"}) {
      set_env(name, std::nullopt);
    }
    set_env("OMPI_COMM_WORLD_RANK", "0");
    set_env("OMPI_COMM_WORLD_LOCAL_RANK", "0");
    CommandLine::ip = "127.0.0.1";
    CommandLine::port = "8443";
    CommandLine::task_name = "t1";
    CommandLine::debug = false;
    CommandLine::workload = {};
  }

  void TearDown() override {
    reset_logging();
    CommandLine::ip.reset();
    CommandLine::port.reset();
    CommandLine::task_name.reset();
    CommandLine::debug = false;
    CommandLine::workload.clear();
    signal(SIGPIPE, saved_sigpipe_);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  void set_env(const std::string& name, const std::optional<std::string>& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  Agent::Settings settings() {
    Agent::Settings s;
    s.launch_probe = 1.0;
    s.attempt_interval = 0.1;
    s.root_dir = tree_.root();
    s.https = &https_;
    // The walk's ports are the stand-in's alone, whatever listens meanwhile.
    s.port_free = [](int, std::string*) { return true; };
    // The stand-in takes directives where a program would stand.
    s.program_ok = [](const std::string&, std::string*) { return true; };
    return s;
  }

  std::string file(const std::string& name) const { return tree_.root() + "/" + name; }
  std::string log_text() const { return read_file(tree_.log_of(0)); }

  DeployTree tree_;
  RecordingHttps https_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  sigset_t saved_mask_;
  void (*saved_sigpipe_)(int) = SIG_DFL;
};

TEST_F(AgentTest, PortInUseMovesTheWalkOn) {
  CommandLine::workload = {"record=" + file("ports"), "busy=10000,10001"};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  EXPECT_EQ(https_.set_info(), "127.0.0.1 8443 " + tree_.root() + "/talvik/");
  ASSERT_TRUE(agent.launch_workload());
  EXPECT_EQ(read_file(file("ports")), "10000\n10001\n10002\n");
  Json entry = https_.last_rank_entry();
  EXPECT_EQ(to_json_text(entry),
            "{\"port\": 10002, \"rank\": 0, \"pid\": " + std::to_string(getpid()) +
                ", \"status\": 1, \"msg\": \"\"}");
  EXPECT_NE(log_text().find("[INFO]"), std::string::npos);
  EXPECT_NE(log_text().find("Success to launch lldbserver, cmd: " + tree_.root() +
                            "/lldb-server g 0.0.0.0:10002 -- record=" +
                            file("ports") +
                            " busy=10000,10001."),
            std::string::npos)
      << log_text();
}

TEST_F(AgentTest, TakenPortsAreNeverTried) {
  CommandLine::workload = {"record=" + file("ports"), "busy=10002"};
  Agent::Settings s = settings();
  s.port_free = [](int port, std::string* error) {
    *error = "0.0.0.0:" + std::to_string(port) + ": Address already in use";
    return port != 10000 && port != 10001;
  };
  {
    Agent agent(s);
    ASSERT_TRUE(agent.initialize());
    ASSERT_TRUE(agent.launch_workload());
    // No debug server, and so no program, on a port another listener holds.
    EXPECT_EQ(read_file(file("ports")), "10002\n10003\n");
    EXPECT_EQ(https_.last_rank_entry()["port"], 10003);
  }
  reset_logging();

  // Every port taken: the last one's reason is reported.
  std::filesystem::remove(file("ports"));
  s.port_free = [](int port, std::string* error) {
    *error = "0.0.0.0:" + std::to_string(port) + ": Address already in use";
    return false;
  };
  Agent full(s);
  ASSERT_TRUE(full.initialize());
  EXPECT_FALSE(full.launch_workload());
  EXPECT_FALSE(std::filesystem::exists(file("ports")));
  Json entry = https_.last_rank_entry();
  EXPECT_EQ(entry["status"], 2);
  EXPECT_EQ(entry["msg"], "0.0.0.0:10039: Address already in use");
}

TEST_F(AgentTest, ProgramIsLookedUpInPathBeforeTheDebugServerStarts) {
  const std::string bin = file("bin");
  std::filesystem::create_directories(bin);
  testing::write_file(bin + "/job", "#!/bin/sh\n");
  chmod((bin + "/job").c_str(), 0755);
  set_env("PATH", "/nonexistent:" + bin);
  const std::string dump = file("dump");
  CommandLine::workload = {"job", "dump=" + dump, "x"};
  {
    Agent agent(settings());
    ASSERT_TRUE(agent.initialize());
    ASSERT_TRUE(agent.launch_workload());
    std::vector<std::string> args;
    const std::string text = read_file(dump);
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1) {
      if (text.compare(start, 4, "arg\t") == 0) args.push_back(text.substr(start + 4, end - start - 4));
    }
    EXPECT_EQ(args, (std::vector<std::string>{tree_.root() + "/lldb-server", "g", "0.0.0.0:10000",
                                              "--", bin + "/job", "dump=" + dump, "x"}));
  }
  reset_logging();

  // Not found: reported whole, and no debug server is started.
  CommandLine::workload = {"python-nowhere", "record=" + file("ports")};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  EXPECT_FALSE(agent.launch_workload());
  Json entry = https_.last_rank_entry();
  EXPECT_EQ(entry["status"], 2);
  EXPECT_EQ(entry["port"], "");
  EXPECT_EQ(entry["msg"], "[Errno 2] No such file or directory: 'python-nowhere', searched in "
                          "PATH=/nonexistent:" + bin);
  EXPECT_FALSE(std::filesystem::exists(file("ports")));
}

TEST_F(AgentTest, SilentEndsUseUpTheBlock) {
  CommandLine::workload = {"record=" + file("ports"), "exit=0"};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  EXPECT_FALSE(agent.launch_workload());
  std::string expected;
  for (int port = 10000; port < 10040; ++port) expected += std::to_string(port) + "\n";
  EXPECT_EQ(read_file(file("ports")), expected);
  Json entry = https_.last_rank_entry();
  EXPECT_EQ(entry["port"], "");
  EXPECT_EQ(entry["status"], 2);
  EXPECT_EQ(entry["msg"], "");
  // Every port used up is reported, and not logged.
  EXPECT_EQ(log_text().find("[ERROR]"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("lldbserver"), std::string::npos) << log_text();
}

// The debug server's error output is the report's msg as it was written,
// decoded as UTF-8: invalid bytes become U+FFFD, line ends, tabs and other
// control characters stay (the JSON text escapes them).
TEST_F(AgentTest, OtherErrorOutputEndsTheWalk) {
  struct Case {
    std::string output, msg, json, logged;
  } cases[] = {
      {"error: failed to launch: boom\n", "error: failed to launch: boom\n",
       R"("error: failed to launch: boom\n")", "error: failed to launch: boom\\n"},
      {"execve failed:\tPermission denied\xff\xc3", "execve failed:\tPermission denied\uFFFD\uFFFD",
       R"("execve failed:\tPermission denied\ufffd\ufffd")",
       "execve failed:\\x09Permission denied\uFFFD\uFFFD"},
      {"caf\xC3\xA9 \x01 \xff byte\r\n", "caf\xC3\xA9 \x01 \uFFFD byte\r\n",
       R"("caf\u00e9 \u0001 \ufffd byte\r\n")", "caf\xC3\xA9 \\x01 \uFFFD byte\\x0d\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::filesystem::remove(file("ports"));
    CommandLine::workload = {"record=" + file("ports"), "fail=" + c.output};
    Agent agent(settings());
    ASSERT_TRUE(agent.initialize());
    EXPECT_FALSE(agent.launch_workload());
    EXPECT_EQ(read_file(file("ports")), "10000\n");
    Json entry = https_.last_rank_entry();
    EXPECT_EQ(entry["port"], "");
    EXPECT_EQ(entry["status"], 2);
    EXPECT_EQ(entry["msg"], c.msg);
    EXPECT_NE(to_json_text(entry).find("\"msg\": " + c.json), std::string::npos)
        << to_json_text(entry);
    EXPECT_NE(log_text().find("[ERROR]"), std::string::npos);
    EXPECT_NE(log_text().find("Failed to launch lldbserver: " + c.logged + ".\n"),
              std::string::npos)
        << log_text();
    reset_logging();
  }
}

TEST_F(AgentTest, StartFailuresAreReportedWithTheSystemsText) {
  if (!testing::spawn_reports_start_errors()) {
    GTEST_SKIP() << "posix_spawn does not report start errors here (qemu-user)";
  }
  struct Case {
    std::string content;  // of ROOT/lldb-server; empty: no such file
    std::string text;
  } cases[] = {
      {"", "[Errno 2] No such file or directory: '" + tree_.root() + "/lldb-server'"},
      {"#!/bin/sh\n", "[Errno 13] Permission denied: '" + tree_.root() + "/lldb-server'"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file("lldb-server"));
    if (!c.content.empty()) {
      testing::write_file(file("lldb-server"), c.content);
      chmod(file("lldb-server").c_str(), 0644);
    }
    Agent agent(settings());
    ASSERT_TRUE(agent.initialize());
    EXPECT_FALSE(agent.launch_workload());
    Json entry = https_.last_rank_entry();
    EXPECT_EQ(entry["port"], "");
    EXPECT_EQ(entry["status"], 2);
    EXPECT_EQ(entry["msg"], c.text);
    EXPECT_NE(log_text().find("[ERROR]"), std::string::npos);
    EXPECT_NE(log_text().find("Failed to launch lldbserver: " + c.text + "."), std::string::npos)
        << log_text();
    reset_logging();
  }
}

TEST_F(AgentTest, DebugServerGetsItsEnvironmentAndArguments) {
  set_env("OMPI_COMM_WORLD_RANK", "3");
  set_env("MPI_LOCALRANKID", "0");
  set_env("OMPI_COMM_WORLD_LOCAL_RANK", std::nullopt);
  set_env("LD_LIBRARY_PATH", "/launcher/lib: /usr/lib/x ");
  set_env("AGENT_TEST_KEEP", "kept as it is");
  const std::string dump = file("dump");
  CommandLine::workload = {"dump=" + dump, "two words", "-a", "--", "\xC3\xA9"};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  ASSERT_TRUE(agent.launch_workload());

  std::vector<std::string> args, env, sig;
  std::string text = read_file(dump);
  for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    std::string record = text.substr(start, end - start);
    std::string value = record.substr(4);
    if (record.rfind("arg\t", 0) == 0) args.push_back(value);
    if (record.rfind("env\t", 0) == 0) env.push_back(value);
    if (record.rfind("sig\t", 0) == 0) sig.push_back(value);
  }
  EXPECT_EQ(args, (std::vector<std::string>{tree_.root() + "/lldb-server", "g", "0.0.0.0:10000",
                                            "--", "dump=" + dump, "two words", "-a", "--", "\xC3\xA9"}));
  auto has = [&env](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("LD_PRELOAD=:" + tree_.root() + "/libdravi.so:" + tree_.root() + "/libstdc++.so"));
  EXPECT_TRUE(has("ROOT_DIR=" + tree_.root() + "/rank3"));
  EXPECT_TRUE(has("DYLD_INSERT_LIBRARIES=/dev/null"));
  EXPECT_TRUE(has("LD_LIBRARY_PATH=/usr/lib/x"));
  EXPECT_TRUE(has("AGENT_TEST_KEEP=kept as it is"));
  // The agent blocks SIGINT and SIGTERM since initialize(); its child does not.
  EXPECT_EQ(sig.size(), 2u);
  EXPECT_TRUE(std::find(sig.begin(), sig.end(), "SigBlk:\t0000000000000000") != sig.end())
      << ::testing::PrintToString(sig);
}

// A local rank other than 0: the report goes through the node socket.
TEST_F(AgentTest, LocalRankTwoWalksItsOwnBlock) {
  set_env("OMPI_COMM_WORLD_RANK", "6");
  set_env("OMPI_COMM_WORLD_LOCAL_RANK", "2");
  testing::NodeListener node(tree_.rank_dir(4) + "/server.sock", "t1");
  CommandLine::workload = {"record=" + file("ports"), "busy=10080,10081", "dump=" + file("dump")};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  ASSERT_TRUE(agent.launch_workload());
  EXPECT_EQ(read_file(file("ports")), "10080\n10081\n10082\n");
  // The workload finds the node socket in its local master's rank directory.
  EXPECT_NE(read_file(file("dump")).find(std::string("env\tROOT_DIR=") + tree_.rank_dir(4) + '\0'),
            std::string::npos);
  UniqueFd peer = node.accept_one(5);
  ASSERT_TRUE(peer.valid());
  // The JSON text alone: nothing before or after it.
  EXPECT_EQ(testing::NodeListener::receive(peer.get(), 5),
            "{\"task_name\": \"t1\", \"rank_info_list\": [{\"port\": 10082, \"rank\": 6, "
            "\"pid\": " + std::to_string(getpid()) + ", \"status\": 1, \"msg\": \"\"}]}");
  EXPECT_TRUE(https_.posts().empty());
  EXPECT_EQ(https_.set_info(), "");
}

// Round-robin placement on two nodes: rank 4 is local rank 2 of the node
// whose master is rank 0, not rank 4 - 2 = 2 of the other node.
TEST_F(AgentTest, RoundRobinPlacementFindsTheNodesOwnMaster) {
  set_env("OMPI_COMM_WORLD_RANK", "4");
  set_env("OMPI_COMM_WORLD_LOCAL_RANK", "2");
  testing::NodeListener node(tree_.rank_dir(0) + "/server.sock", "t1");
  CommandLine::workload = {"dump=" + file("dump")};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  ASSERT_TRUE(agent.launch_workload());
  EXPECT_NE(read_file(file("dump")).find(std::string("env\tROOT_DIR=") + tree_.rank_dir(0) + '\0'),
            std::string::npos);
  UniqueFd peer = node.accept_one(5);
  ASSERT_TRUE(peer.valid());
  const std::string text = testing::NodeListener::receive(peer.get(), 5);
  Json body = Json::parse(text);
  EXPECT_EQ(body["rank_info_list"][0]["rank"], 4);
  EXPECT_EQ(body["rank_info_list"][0]["port"], 10080);
  EXPECT_FALSE(std::filesystem::exists(tree_.rank_dir(2)));
}

// PMI_FD naming no descriptor the launcher handed on (this process noted
// none): the program could not reach its process manager, so the rank fails
// at once, saying why.
TEST_F(AgentTest, ProcessManagerDescriptorNotHandedOnFailsTheRank) {
  set_env("PMI_FD", "6");
  CommandLine::workload = {"record=" + file("ports")};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  EXPECT_FALSE(agent.launch_workload());
  Json entry = https_.last_rank_entry();
  EXPECT_EQ(entry["status"], 2);
  EXPECT_EQ(entry["port"], "");
  EXPECT_TRUE(testing::contains(entry["msg"], "PMI_FD=6: not a descriptor the launcher handed on"))
      << entry;
  EXPECT_FALSE(std::filesystem::exists(file("ports")));
  EXPECT_NE(log_text().find("[ERROR]"), std::string::npos) << log_text();
}

TEST_F(AgentTest, UnknownLocalRankUsesTheFirstBlock) {
  set_env("OMPI_COMM_WORLD_LOCAL_RANK", std::nullopt);
  set_env("OMPI_COMM_WORLD_RANK", "5");
  CommandLine::workload = {"record=" + file("ports"), "busy=10000"};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  ASSERT_TRUE(agent.launch_workload());
  EXPECT_EQ(read_file(file("ports")), "10000\n10001\n");
  EXPECT_EQ(https_.last_rank_entry()["port"], 10001);
}

// Runs agent.run() on a thread of its own; the result is ready when it returned.
std::future<void> run_async(Agent* agent) {
  return std::async(std::launch::async, [agent] { agent->run(); });
}

TEST_F(AgentTest, OutputAfterTheProbeKeepsFlowing) {
  // Megabytes on both pipes after the probe: unread, the debug server would
  // block for ever at the first full pipe.
  CommandLine::workload = {"/bin/true", "sleep=1500", "flood=3000000", "touch=" + file("done"), "exit=0"};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  std::future<void> run = run_async(&agent);
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    agent.clear_env();
    FAIL() << "the debug server froze";
  }
  EXPECT_TRUE(std::filesystem::exists(file("done")));
}

TEST_F(AgentTest, OutputAfterTheProbeGoesToTheLogAtDebug) {
  CommandLine::debug = true;
  CommandLine::workload = {"/bin/true", "sleep=1500", "flood=200000", "exit=0"};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  testing::CapturedFd out(1);  // -d copies the log to standard output
  std::future<void> run = run_async(&agent);
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    agent.clear_env();
    FAIL() << "the debug server froze";
  }
  // Both streams, every line in order; the pipes' last lines may still be
  // on their way when the server has been reaped.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::string log = log_text();
        size_t first = log.find("lldbserver: flood-end\n");
        return first != std::string::npos &&
               log.find("lldbserver: flood-end\n", first + 1) != std::string::npos;
      },
      10));
  std::string log = log_text();
  size_t previous = 0;
  for (int n : {0, 1, 2, 1000}) {
    size_t at = log.find("lldbserver: flood line " + std::to_string(n) + "\n");
    ASSERT_NE(at, std::string::npos) << n;
    EXPECT_GT(at, previous);
    previous = at;
    std::string line = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at));
    EXPECT_NE(line.find("[DEBUG]"), std::string::npos) << line;
  }
}

TEST_F(AgentTest, QuitKillsTheDebugServerAndEndsTheWait) {
  CommandLine::workload = {"pid=" + file("pid")};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  std::future<void> run = run_async(&agent);
  ASSERT_TRUE(testing::wait_until(
      [&] { return log_text().find("Success to launch") != std::string::npos; }, 20));
  const pid_t server = std::stoi(read_file(file("pid")));
  agent.quit(SIGTERM);
  if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::kill(server, SIGKILL);
    FAIL() << "the debug server survived the signal";
  }
  EXPECT_EQ(::kill(server, 0), -1) << "the debug server still exists";
  std::string log = log_text();
  size_t warning = log.find("[WARNING]");
  ASSERT_NE(warning, std::string::npos) << log;
  EXPECT_NE(log.find("Recieved signal[15]", warning), std::string::npos);
  EXPECT_EQ(log.find("Recieved signal", log.find("Recieved signal[15]") + 1), std::string::npos);
}

TEST_F(AgentTest, SignalBeforeTheLaunchLeavesItGoingAhead) {
  CommandLine::workload = {"record=" + file("ports")};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  agent.quit(SIGINT);
  EXPECT_TRUE(agent.launch_workload());
  EXPECT_EQ(read_file(file("ports")), "10000\n");
  Json entry = https_.last_rank_entry();
  EXPECT_EQ(entry["status"], 1);
  EXPECT_EQ(entry["port"], 10000);
  EXPECT_NE(log_text().find("Recieved signal[2]"), std::string::npos);
}

TEST_F(AgentTest, SignalDuringThePortWalkEndsIt) {
  // Every attempt ends silently after 200 ms: the walk would try all 40 ports.
  CommandLine::workload = {"record=" + file("ports"), "sleep=200", "exit=0"};
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  std::future<bool> launched =
      std::async(std::launch::async, [&agent] { return agent.launch_workload(); });
  ASSERT_TRUE(testing::wait_until([&] { return !read_file(file("ports")).empty(); }, 10));
  agent.quit(SIGTERM);
  ASSERT_EQ(launched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(launched.get());
  const std::string ports = read_file(file("ports"));
  EXPECT_LT(std::count(ports.begin(), ports.end(), '\n'), 10) << ports;
  EXPECT_EQ(https_.last_rank_entry()["status"], 2);
}

TEST_F(AgentTest, LocalMasterForwardsWhatIsLeftAtItsEnd) {
  CommandLine::workload = {"/bin/true", "sleep=1500", "exit=0"};
  Agent::Settings s = settings();
  // After their first passes the reporters would not look again in this test.
  s.relay = {600, 600, 0.1};
  Agent agent(s);
  ASSERT_TRUE(agent.initialize());
  agent.run();
  const std::string socket = tree_.rank_dir(0) + "/server.sock";
  for (const std::string& unit :
       {std::string(R"({"task_name": "t1", "rank_info_list": [{"port": 10040, "rank": 1, )"
                    R"("pid": 7, "status": 1, "msg": ""}]})"),
        std::string("operation:MPI_Finalize;rank:1")}) {
    UniqueFd peer = testing::connect_unix(socket, 5);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(write_all(peer.get(), unit));
    ASSERT_TRUE(testing::finish_sending(peer.get(), 10));
  }
  agent.end_relay();
  bool status = false, trace = false;
  for (const auto& post : https_.posts()) {
    if (post.url == QuorvinClient::RANK_INFO_URL && post.body["rank_info_list"][0]["rank"] == 1) {
      status = true;
    }
    if (post.url == QuorvinClient::GROUP_INFO_URL && post.body["group_info_list"].is_array()) {
      trace = trace || post.body["group_info_list"][0]["operation"] == "MPI_Finalize";
    }
  }
  EXPECT_TRUE(status);
  EXPECT_TRUE(trace);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// A rank-info post the server did not take waits in the status list for the
// status reporter, which posts it again; nothing of it is lost, and the log
// does not say otherwise.
TEST_F(AgentTest, LocalMastersOwnStatusThatWasNotTakenIsPostedAgain) {
  CommandLine::workload = {"/bin/true", "sleep=1500", "exit=0"};
  https_.failing_rank_posts = 1;
  Agent::Settings s = settings();
  s.relay = {600, 600, 0.1};
  Agent agent(s);
  ASSERT_TRUE(agent.initialize());
  agent.run();
  agent.end_relay();
  std::vector<Json> entries;
  for (const auto& post : https_.posts()) {
    if (post.url == QuorvinClient::RANK_INFO_URL) entries.push_back(post.body["rank_info_list"]);
  }
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], entries[0]);
  EXPECT_EQ(entries[1][0]["rank"], 0);
  EXPECT_EQ(entries[1][0]["status"], 1);
  EXPECT_EQ(log_text().find("lost"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("Dropped"), std::string::npos) << log_text();
}

// Whether the kernel under this test (an emulator such as qemu-user may not
// pass the query on) tells a pidfd's holder how its process ended: asked of
// a child of ours that has ended and been reaped.
bool pidfd_keeps_exit_info() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  if (child < 0) return false;
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  waitpid(child, nullptr, 0);
  ProgramEnd end;
  return pidfd.valid() && pidfd_exit_info(pidfd.get(), &end) == ExitInfo::KNOWN;
}

// The stand-in's program ends after the probe and its debug server reaps it,
// as lldb-server does: the agent learns the end from its pidfd of the
// program. Where the kernel keeps no end for it, the end is said as not
// known, and never taken for a failure.
TEST_F(AgentTest, TheProgramsEndIsLearntFromItsPidfd) {
  struct Case {
    const char* program;  // the stand-in's program=MS,CODE
    bool exit_info;       // the kernel keeps the end for the pidfd's holder
    std::string message;
    bool reported;  // a status-2 entry, a WARNING and a line on standard error
    int exit_status;
  } cases[] = {
      {"1300,-11", true, "the program was killed by signal 11 (Segmentation fault)", true, 139},
      {"1300,3", true, "the program exited with status 3", true, 3},
      {"1300,0", true, "the program exited with status 0", false, 0},
      {"1300,-11", false, "the program ended; how is not known on this kernel", false, 0},
  };
  const bool exit_info = pidfd_keeps_exit_info();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.exit_info && !exit_info) continue;  // only the end not known can be shown here
    CommandLine::workload = {"/bin/true", std::string("program=") + c.program, "sleep=1800",
                             "exit=0"};
    Agent::Settings s = settings();
    if (!c.exit_info) s.exit_info = [](int, ProgramEnd*) { return ExitInfo::UNAVAILABLE; };
    const size_t posts_before = https_.posts().size();
    Agent agent(s);
    testing::CapturedFd err(2);
    ASSERT_TRUE(agent.initialize());
    std::future<void> run = run_async(&agent);
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      agent.clear_env();
      FAIL() << "the agent did not see the program's end";
    }
    std::vector<Json> entries;
    const auto posts = https_.posts();
    for (size_t i = posts_before; i < posts.size(); ++i) {
      if (posts[i].url == QuorvinClient::RANK_INFO_URL) {
        entries.push_back(posts[i].body["rank_info_list"][0]);
      }
    }
    ASSERT_EQ(entries.size(), c.reported ? 2u : 1u);
    EXPECT_EQ(entries[0]["status"], 1);
    if (c.reported) {
      EXPECT_EQ(entries[1]["status"], 2);
      EXPECT_EQ(entries[1]["port"], 10000);
      EXPECT_EQ(entries[1]["msg"], c.message);
    }
    const std::string log = log_text();
    const std::string level = c.reported ? "[WARNING]" : "[INFO]";
    const size_t at = log.find(c.message + "\n");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.substr(log.rfind('\n', at) + 1).find(level), std::string::npos) << log;
    EXPECT_EQ(err.text(), c.reported ? "agent (rank 0): " + c.message + "\n" : "");
    EXPECT_EQ(agent.exit_status(), c.exit_status);
    reset_logging();
  }
}

// The debug server ends while the program runs; a debugger comes back just
// as the program ends, and the attach fails: the end is told, not the failed
// attach.
TEST_F(AgentTest, AReattachRacingTheEndReportsTheEnd) {
  if (!pidfd_keeps_exit_info()) GTEST_SKIP() << "this kernel keeps no end for a pidfd's holder";
  CommandLine::workload = {"/bin/true", "program=4500,0", "sleep=2700", "exit=0"};
  Agent::Settings s = settings();
  // The debugger comes within the attach's probe, which the program outlasts.
  s.launch_probe = 2.5;
  Agent agent(s);
  ASSERT_TRUE(agent.initialize());
  std::future<void> run = run_async(&agent);
  ASSERT_TRUE(testing::wait_until(
      [&] { return log_text().find("may attach again on port 10000") != std::string::npos; }, 20))
      << log_text();
  UniqueFd debugger(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = testing::ipv4_address(INADDR_LOOPBACK, 10000);
  ASSERT_EQ(connect(debugger.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    agent.clear_env();
    FAIL() << "the agent did not see the program's end";
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("came back as the program ended"), std::string::npos) << log;
  EXPECT_NE(log.find("the program exited with status 0\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not attach again"), std::string::npos) << log;
  for (const auto& post : https_.posts()) {
    if (post.url == QuorvinClient::RANK_INFO_URL) {
      EXPECT_EQ(post.body["rank_info_list"][0]["status"], 1) << post.body;
    }
  }
  EXPECT_EQ(agent.exit_status(), 0);
}

TEST_F(AgentTest, RankDirectoryThatIsALinkIsReplaced) {
  const std::string outside = file("outside");
  std::filesystem::create_directories(outside);
  chmod(outside.c_str(), 0755);
  testing::write_file(outside + "/keep", "kept");
  ASSERT_EQ(symlink(outside.c_str(), tree_.rank_dir(0).c_str()), 0);
  Agent agent(settings());
  ASSERT_TRUE(agent.initialize());
  struct stat st;
  ASSERT_EQ(lstat(tree_.rank_dir(0).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(outside + "/keep"), "kept");
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(outside + "/agent.log"));
  EXPECT_TRUE(std::filesystem::exists(tree_.log_of(0)));
}

TEST_F(AgentTest, RankDirectoryThatCannotBeMadeIsReportedWithItsOwnError) {
  testing::write_file(file("plain"), "");
  Agent::Settings s = settings();
  s.root_dir = file("plain") + "/root";  // no directory can be made there
  Agent agent(s);
  testing::CapturedFd err(2);
  EXPECT_FALSE(agent.initialize());
  Json entry = https_.last_rank_entry();
  EXPECT_EQ(entry["status"], 2);
  EXPECT_EQ(entry["port"], "");
  // The step that failed, not a later one that needed the directory.
  const std::string expected = "Failed to create the rank directory: [Errno 20] Not a directory: '" +
                               s.root_dir + "'";
  EXPECT_EQ(entry["msg"], expected);
  EXPECT_EQ(err.text(), expected + "\n");
  // The node's other agents stop waiting for this master.
  EXPECT_EQ(failed_masters(s.root_dir, "t1", read_node_marks(), geteuid()), std::vector<long>{0});
}

TEST_F(AgentTest, ProbeAttempts) {
  struct Case {
    bool set_info;
    int failing_posts;
    size_t probes;
    bool ready;
  } cases[] = {
      {false, 0, 0, false},  // no probe when the component is not ready
      {true, 5, 3, false},
      {true, 2, 3, true},  // the third probe answers
      {true, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "set_info " << c.set_info << ", failing "
                                      << c.failing_posts);
    std::filesystem::remove_all(tree_.rank_dir(0));
    RecordingHttps https;
    https.set_info_result = c.set_info;
    https.failing_posts = c.failing_posts;
    Agent::Settings s = settings();
    s.https = &https;
    Agent agent(s);
    testing::CapturedFd err(2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.initialize(), c.ready);
    auto took = std::chrono::steady_clock::now() - start;
    auto posts = https.posts();
    ASSERT_EQ(posts.size(), c.probes);
    for (const auto& post : posts) {
      EXPECT_EQ(post.url, QuorvinClient::GROUP_INFO_URL);
      EXPECT_EQ(to_json_text(post.body), "{\"task_name\": \"t1\", \"group_info_list\": \"\"}");
    }
    for (size_t i = 1; i < posts.size(); ++i) {
      EXPECT_GE(posts[i].at - posts[i - 1].at, std::chrono::milliseconds(100));
    }
    if (!c.ready) {
      // The third failure is followed by its pause too.
      EXPECT_GE(took, std::chrono::milliseconds(100) * c.probes);
      EXPECT_EQ(err.text(), kFailureLines);
      EXPECT_FALSE(std::filesystem::exists(tree_.rank_dir(0)));
    } else {
      EXPECT_EQ(err.text(), "");
      EXPECT_TRUE(std::filesystem::exists(tree_.log_of(0)));
    }
    reset_logging();
  }
}

// Standard error holds the two lines alone; with -d, the debug output the
// user asked for, the reason follows.
TEST_F(AgentTest, PortThatIsNoWholeNumberFailsLikeTheProbe) {
  for (const char* port : {"abc", "0", "65536", "12.5", "-443", "99999999999999999999"}) {
    for (bool debug : {false, true}) {
      SCOPED_TRACE(std::string(port) + (debug ? " -d" : ""));
      CommandLine::port = port;
      CommandLine::debug = debug;
      RecordingHttps https;
      Agent::Settings s = settings();
      s.https = &https;
      Agent agent(s);
      testing::CapturedFd err(2);
      EXPECT_FALSE(agent.initialize());
      EXPECT_EQ(err.text(), kFailureLines + (debug ? "Server 127.0.0.1 port " +
                                                         std::string(port) +
                                                         ": the port is not a number in 1-65535\n"
                                                   : ""));
      EXPECT_EQ(https.set_info(), "");
      EXPECT_TRUE(https.posts().empty());
    }
  }
  CommandLine::debug = false;
  CommandLine::port = " 0443 ";
  Agent agent(settings());
  EXPECT_TRUE(agent.initialize());
  EXPECT_EQ(https_.set_info(), "127.0.0.1 443 " + tree_.root() + "/talvik/");
}

TEST_F(AgentTest, UnknownGlobalRank) {
  set_env("OMPI_COMM_WORLD_RANK", std::nullopt);
  {
    // The local master reports it.
    Agent agent(settings());
    testing::CapturedFd err(2);
    EXPECT_FALSE(agent.initialize());
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(to_json_text(https_.last_rank_entry()),
              "{\"port\": null, \"rank\": null, \"pid\": " + std::to_string(getpid()) +
                  ", \"status\": 2, \"msg\": \"failed to get global rank\"}");
  }
  {
    // Another agent has no node socket to wait for: it says so and gives up.
    set_env("OMPI_COMM_WORLD_LOCAL_RANK", "1");
    Agent agent(settings());
    testing::CapturedFd err(2);
    EXPECT_FALSE(agent.initialize());
    EXPECT_EQ(err.text(), "failed to get global rank\n");
  }
  EXPECT_FALSE(std::filesystem::exists(tree_.rank_dir(0)));
}

}  // namespace
}  // namespace agent
