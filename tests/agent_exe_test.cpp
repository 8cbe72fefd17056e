// The agent executable from outside, in a temporary deployment tree with the
// stand-in debug server. Every test ends the agent's process group itself
// instead of sitting through the final wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent.h"
#include "deploy_tree.h"
#include "dev_server.h"
#include "job_records.h"
#include "json_text.h"
#include "quorvin_client.h"
#include "test_util.h"

namespace agent {
namespace {

using testing::BackgroundProcess;
using testing::DebugServer;
using testing::DeployTree;
using testing::DevServer;
using testing::read_file;
using testing::closed_port;
using testing::wait_until;

const std::string kFailureLines =
    std::string(74, '-') + "\nFailed to access the quorvin server.\n";

std::vector<std::string> agent_argv(const DeployTree& tree, int port,
                                    const std::vector<std::string>& workload) {
  std::vector<std::string> argv = {tree.agent(), "-a", "127.0.0.1", "-p",
                                   std::to_string(port), "-n", "task-x"};
  argv.insert(argv.end(), workload.begin(), workload.end());
  return argv;
}

std::vector<std::string> rank_env(int global_rank, int local_rank) {
  return testing::clean_environment({"OMPI_COMM_WORLD_RANK=" + std::to_string(global_rank),
                                     "OMPI_COMM_WORLD_LOCAL_RANK=" + std::to_string(local_rank)});
}

using testing::contains;
TEST(AgentExeTest, UnreachableServerIsProbedThreeTimes) {
  testing::DevServerOptions options;
  options.status = 500;
  DevServer server(options);
  DeployTree tree;
  testing::make_talvik_dir(tree.root(), server);
  auto env = rank_env(0, 0);
  BackgroundProcess agent(agent_argv(tree, server.port(), {"/bin/true"}), &env);
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(server.wait_for_records(n, 30).size(), n) << agent.err();
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  // The two lines alone: neither the reason nor the HTTPS component's own
  // messages, which go to the log only.
  ASSERT_TRUE(wait_until([&] { return agent.err() == kFailureLines; }, 10)) << agent.err();
  const std::string lines = agent.err();
  EXPECT_EQ(lines, kFailureLines);
  // 0.5 s apart, seen through the server's record stream: a margin for the
  // delay with which each record reaches the test.
  for (size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::milliseconds(300));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - arrivals.back(), std::chrono::milliseconds(300));
  for (const auto& record : server.wait_for_records(4, 1.0)) {
    EXPECT_EQ(record.path, QuorvinClient::GROUP_INFO_URL);
    EXPECT_EQ(record.body, "{\"task_name\": \"task-x\", \"group_info_list\": \"\"}");
  }
  EXPECT_EQ(server.records().size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(tree.rank_dir(0)));
  // In its final wait the agent takes a signal without ending.
  agent.signal(SIGINT);
  ASSERT_TRUE(wait_until([&] { return agent.err() != lines; }, 10));
  EXPECT_EQ(agent.err(), lines + "Recieved signal[2]\n");
  EXPECT_TRUE(agent.wait(0.5).timed_out);
  EXPECT_EQ(agent.out(), "");
}

TEST(AgentExeTest, FailureToReachTheServerSaysWhereAndWhy) {
  DevServer plain;
  testing::DevServerOptions mutual;
  mutual.require_client_cert = true;
  DevServer wants_client_cert(mutual);
  const bool root = geteuid() == 0;
  struct Case {
    std::string address, port;
    const DevServer* ca;  // whose CA goes into ca.crt; none: the system's store
    std::string reason;   // what the line after the failure says
    bool own_network = false;  // the lookup may leave no trace outside
  } cases[] = {
      {"127.0.0.1", std::to_string(closed_port()), &plain, "failed: connection refused: "},
      {"127.0.0.1", "https", &plain, "the port is not a number in 1-65535"},
      {"127.0.0.1", std::to_string(plain.port()), nullptr,
       "failed: TLS verification of the server failed: "},
      {"127.0.0.1", std::to_string(wants_client_cert.port()), &wants_client_cert,
       // The server's alert, or only its closing the connection when the
       // alert is lost: either way the client certificate is named.
       "client certificate"},
      {"nosuch.invalid", "443", &plain, "failed: name resolution failed: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " " + c.port);
    if (c.own_network && !root) continue;
    DeployTree tree(DebugServer::kNone);
    std::filesystem::create_directories(tree.root() + "/talvik");
    if (c.ca != nullptr) std::filesystem::copy_file(c.ca->ca_path(), tree.root() + "/talvik/ca.crt");
    auto env = rank_env(0, 0);
    std::vector<std::string> argv;
    if (c.own_network) argv = {"/usr/bin/unshare", "-n"};
    // -d: the reason follows the two lines, as debug output.
    for (const std::string& arg : testing::with_emulator(
             {tree.agent(), "-a", c.address, "-p", c.port, "-n", "task-x", "-d", "/bin/true"})) {
      argv.push_back(arg);
    }
    BackgroundProcess agent(argv, &env);
    const std::string where = kFailureLines + "Server " + c.address + " port " + c.port + ": ";
    ASSERT_TRUE(wait_until([&] { return agent.err().size() > where.size() &&
                                        agent.err().back() == '\n'; }, 30))
        << agent.err();
    const std::string err = agent.err();
    EXPECT_EQ(err.rfind(where, 0), 0u) << err;
    EXPECT_TRUE(contains(err.substr(where.size()), c.reason)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  }
}

TEST(AgentExeTest, IncompleteCommandLineLeavesSigintItsDefault) {
  auto env = rank_env(0, 0);
  DeployTree tree(DebugServer::kNone);
  BackgroundProcess agent({tree.agent(), "-a", "127.0.0.1", "-p", "443"}, &env);
  EXPECT_TRUE(agent.wait(0.3).timed_out) << "still waiting";
  agent.signal(SIGINT);
  testing::ProcessResult result = agent.wait(10);
  EXPECT_EQ(result.signal, SIGINT);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// Two jobs from one tree on one node: an agent of the second job whose rank
// directory a running agent of the first holds refuses its rank, saying why
// on standard error and in the log beside the directory, and leaves the
// directory, its log and node socket, to the first. It reports the refusal
// only under a task of its own: under the running job's task the service
// shows the running rank, which a report would overwrite.
TEST(AgentExeTest, ARankDirectoryHeldByARunningAgentIsLeftAlone) {
  struct Case {
    std::string task;  // the second job's
    bool reported;
  };
  for (const Case& c : {Case{"task-y", true}, Case{"task-x", false}}) {
    SCOPED_TRACE(c.task);
    DevServer server;
    DeployTree tree;
    testing::make_talvik_dir(tree.root(), server);
    auto env = rank_env(0, 0);
    BackgroundProcess first(
        agent_argv(tree, server.port(), {"/bin/true", "pid=" + tree.root() + "/first.pid"}), &env);
    auto rank_entries = [&](const std::string& task) {
      return testing::task_entries(server.records(), task);
    };
    ASSERT_TRUE(wait_until([&] { return !rank_entries("task-x").empty(); }, 30)) << first.err();
    const std::string first_log = read_file(tree.log_of(0));
    ASSERT_TRUE(contains(first_log, "Success to launch lldbserver")) << first_log;

    std::vector<std::string> second_argv =
        agent_argv(tree, server.port(), {"/bin/true", "pid=" + tree.root() + "/second.pid"});
    second_argv[6] = c.task;
    BackgroundProcess second(second_argv, &env);
    const std::string reason = "the rank directory " + tree.rank_dir(0) +
                               " is held by a running agent (another job from this deployment "
                               "tree?)";
    ASSERT_TRUE(wait_until([&] { return contains(second.err(), reason); }, 30)) << second.err();
    EXPECT_EQ(second.err(), reason + "\n");
    // Standard error first, then the log beside the directory.
    std::string refused_log;
    EXPECT_TRUE(wait_until(
        [&] {
          refused_log = read_file(tree.root() + "/rank0.refused.log");
          return contains(refused_log, reason);
        },
        10))
        << refused_log;
    EXPECT_TRUE(contains(refused_log, "[ERROR]")) << refused_log;
    if (c.reported) {
      ASSERT_TRUE(wait_until([&] { return !rank_entries(c.task).empty(); }, 30));
      const Json entry = rank_entries(c.task)[0];
      EXPECT_EQ(entry["status"], 2);
      EXPECT_EQ(entry["pid"], second.pid());
      EXPECT_EQ(entry["msg"], reason);
    } else {
      // Time for a report to arrive, were one sent.
      EXPECT_FALSE(wait_until([&] { return rank_entries("task-x").size() > 1; }, 2));
      const std::vector<Json> entries = rank_entries("task-x");
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0]["pid"], first.pid());
      EXPECT_EQ(entries[0]["status"], 1);
    }
    EXPECT_FALSE(std::filesystem::exists(tree.root() + "/second.pid"));
    EXPECT_EQ(read_file(tree.log_of(0)).substr(0, first_log.size()), first_log);
    EXPECT_TRUE(std::filesystem::exists(tree.rank_dir(0) + "/server.sock"));
    EXPECT_EQ(read_file(tree.root() + "/rank0.lock"), "task-x");
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.running()) << "in its final wait";
  }
}

// Two agents of one rank started together from one tree: one takes the rank
// and runs it, the other is refused before it removes anything, even while
// the first is still clearing a stale directory.
TEST(AgentExeTest, TwoAgentsOfOneRankStartingTogetherRunItOnce) {
  DeployTree tree;
  // Long enough to remove that the second agent comes while the first is at it.
  const std::string stale = tree.rank_dir(5) + "/stale";
  std::filesystem::create_directories(stale);
  for (int i = 0; i < 4000; ++i) testing::write_file(stale + "/" + std::to_string(i), "");
  testing::NodeListener node(tree.rank_dir(4) + "/server.sock", "task-x");
  auto env = rank_env(5, 1);
  BackgroundProcess first(agent_argv(tree, 443, {"/bin/true", "pid=" + tree.root() + "/first.pid"}), &env);
  BackgroundProcess second(agent_argv(tree, 443, {"/bin/true", "pid=" + tree.root() + "/second.pid"}), &env);
  // Both connect to the node socket before they turn to the rank directory;
  // what each then sends, if anything.
  std::vector<Json> entries;
  for (int i = 0; i < 2; ++i) {
    UniqueFd peer = node.accept_one(10);
    ASSERT_TRUE(peer.valid());
    // The one that runs reports after the launch probe of 5 s.
    const std::string body = testing::NodeListener::receive(peer.get(), 20);
    if (!body.empty()) entries.push_back(Json::parse(body)["rank_info_list"][0]);
  }
  ASSERT_EQ(entries.size(), 1u) << first.err() << second.err();
  EXPECT_EQ(entries[0]["status"], 1) << entries[0];
  const bool first_runs = entries[0]["pid"] == first.pid();
  BackgroundProcess& refused = first_runs ? second : first;
  EXPECT_EQ(entries[0]["pid"], first_runs ? first.pid() : second.pid());
  EXPECT_TRUE(std::filesystem::exists(tree.root() + (first_runs ? "/first.pid" : "/second.pid")));
  EXPECT_FALSE(std::filesystem::exists(tree.root() + (first_runs ? "/second.pid" : "/first.pid")));
  EXPECT_TRUE(contains(refused.err(), "is held by a running agent")) << refused.err();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(contains(read_file(tree.log_of(5)), "Success to launch lldbserver"));
  EXPECT_FALSE(node.accept_one(0.5).valid());
}

TEST(AgentExeTest, StaleRankDirectoryIsRecreated) {
  DevServer server;
  DeployTree tree(DebugServer::kNone);
  testing::make_talvik_dir(tree.root(), server);
  const std::string rank_dir = tree.rank_dir(0);
  std::filesystem::create_directories(rank_dir + "/old/deeper");
  testing::write_file(rank_dir + "/old/deeper/file", "stale");
  testing::write_file(rank_dir + "/agent.log", "stale log line\n");
  chmod(rank_dir.c_str(), 0755);
  auto env = rank_env(0, 0);
  BackgroundProcess agent(agent_argv(tree, server.port(), {"/bin/true"}), &env);
  // The probe, then the report of the failed launch (there is no lldb-server).
  auto records = server.wait_for_records(2, 30);
  ASSERT_EQ(records.size(), 2u) << agent.err();
  const std::string missing =
      "[Errno 2] No such file or directory: '" + tree.root() + "/lldb-server'";
  Json entry = Json::parse(records[1].body)["rank_info_list"][0];
  EXPECT_EQ(entry["port"], "");
  EXPECT_EQ(entry["status"], 2);
  EXPECT_EQ(entry["pid"], agent.pid());
  // Under qemu-user the start's error number is lost (test_util.h).
  const bool errors_reported = testing::spawn_reports_start_errors();
  if (errors_reported) {
    EXPECT_EQ(entry["msg"], missing);
  }

  struct stat st;
  ASSERT_EQ(stat(rank_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(rank_dir)) {
    names.push_back(item.path().filename());
  }
  std::sort(names.begin(), names.end());
  // The local master's node socket is new as well.
  EXPECT_EQ(names, (std::vector<std::string>{"agent.log", "server.sock"}));
  // The lock lies beside the directory, naming the task that holds it.
  EXPECT_EQ(read_file(rank_dir + ".lock"), "task-x");
  std::string log = read_file(tree.log_of(0));
  EXPECT_FALSE(contains(log, "stale"));
  if (errors_reported) {
    EXPECT_TRUE(contains(log, "Failed to launch lldbserver: " + missing + ".")) << log;
    EXPECT_EQ(agent.err(), "agent (rank 0): Failed to launch lldbserver: " + missing + "\n");
  }
  EXPECT_TRUE(agent.running());
}

// A program that cannot start is named, with the system's reason, at the
// server, in the log and on the terminal: whole, each on one line.
TEST(AgentExeTest, StartFailuresOfTheProgramSayWhatFailedEverywhere) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& root)> make;  // the program's path
    std::function<std::string(const std::string& path)> reason;
  } cases[] = {
      {"missing", [](const std::string& root) { return root + "/nowhere"; },
       [](const std::string& path) {
         return "[Errno 2] No such file or directory: '" + path + "'";
       }},
      {"directory",
       [](const std::string& root) {
         std::filesystem::create_directories(root + "/dir");
         return root + "/dir";
       },
       [](const std::string& path) { return "[Errno 21] Is a directory: '" + path + "'"; }},
      {"no execute bit",
       [](const std::string& root) {
         testing::write_file(root + "/plain", "#!/bin/sh\n");
         chmod((root + "/plain").c_str(), 0644);
         return root + "/plain";
       },
       [](const std::string& path) { return "[Errno 13] Permission denied: '" + path + "'"; }},
      {"missing interpreter",
       [](const std::string& root) {
         testing::write_file(root + "/job.py", "#!/nonexistent/python3 -u\nprint(1)\n");
         chmod((root + "/job.py").c_str(), 0755);
         return root + "/job.py";
       },
       [](const std::string& path) {
         return "[Errno 2] No such file or directory: '/nonexistent/python3' (the interpreter "
                "of '" + path + "')";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevServer server;
    DeployTree tree;
    testing::make_talvik_dir(tree.root(), server);
    const std::string program = c.make(tree.root());
    const std::string reason = c.reason(program);
    auto env = rank_env(0, 0);
    BackgroundProcess agent(agent_argv(tree, server.port(), {program, "arg"}), &env);
    auto records = server.wait_for_records(2, 30);
    ASSERT_EQ(records.size(), 2u) << agent.err();
    Json entry = Json::parse(records[1].body)["rank_info_list"][0];
    EXPECT_EQ(entry["status"], 2);
    EXPECT_EQ(entry["port"], "");
    EXPECT_EQ(entry["msg"], reason);
    const std::string line = "Failed to start the program: " + reason;
    EXPECT_TRUE(wait_until([&] { return agent.err() == "agent (rank 0): " + line + "\n"; }, 10))
        << agent.err();
    const std::string log = read_file(tree.log_of(0));
    EXPECT_TRUE(contains(log, "[ERROR]") && contains(log, line + ".\n")) << log;
    EXPECT_FALSE(contains(log, "lldbserver")) << "no debug server was started: " << log;
  }
}

TEST(AgentExeTest, OtherAgentWaitsForTheNodeSocket) {
  DeployTree tree(DebugServer::kNone);
  auto env = rank_env(5, 1);
  BackgroundProcess agent(agent_argv(tree, 443, {"/bin/true"}), &env);
  // Nothing of rank 5 exists while the local master (rank 4) does not listen.
  EXPECT_FALSE(wait_until([&] { return std::filesystem::exists(tree.rank_dir(5)); }, 1.5));
  testing::NodeListener node(tree.rank_dir(4) + "/server.sock", "task-x");
  UniqueFd peer = node.accept_one(5);
  ASSERT_TRUE(peer.valid());
  Json body = Json::parse(testing::NodeListener::receive(peer.get(), 10));
  EXPECT_EQ(body["task_name"], "task-x");
  Json entry = body["rank_info_list"][0];
  EXPECT_EQ(entry["rank"], 5);
  EXPECT_EQ(entry["status"], 2);
  if (testing::spawn_reports_start_errors()) {
    EXPECT_EQ(entry["msg"],
              "[Errno 2] No such file or directory: '" + tree.root() + "/lldb-server'");
  }
  EXPECT_TRUE(std::filesystem::exists(tree.log_of(5)));
  EXPECT_TRUE(wait_until([&] { return agent.err().rfind("agent (rank 5): Failed to launch "
                                                        "lldbserver: ", 0) == 0; }, 10))
      << agent.err();
}

TEST(AgentExeTest, OtherAgentReportsToItsOwnJobsMasterOnASharedNode) {
  DeployTree tree(DebugServer::kNone);
  // Another job's master of rank 1 fits rank 4's placement better than its
  // own job's master of rank 0 (ranks dealt round-robin over three nodes).
  testing::NodeListener other_job(tree.rank_dir(1) + "/server.sock", "task-y");
  testing::NodeListener own_job(tree.rank_dir(0) + "/server.sock", "task-x");
  auto env = rank_env(4, 3);
  BackgroundProcess agent(agent_argv(tree, 443, {"/bin/true"}), &env);
  UniqueFd peer = own_job.accept_one(10);
  ASSERT_TRUE(peer.valid()) << agent.err();
  Json body = Json::parse(testing::NodeListener::receive(peer.get(), 10));
  EXPECT_EQ(body["task_name"], "task-x");
  EXPECT_EQ(body["rank_info_list"][0]["rank"], 4);
  EXPECT_FALSE(other_job.accept_one(0).valid());
}

TEST(AgentExeTest, OtherAgentRunsItsDebugServerWithoutTls) {
  DeployTree tree;
  testing::NodeListener node(tree.rank_dir(0) + "/server.sock", "task-x");
  const std::string dump = tree.root() + "/dump";
  auto env = rank_env(1, 1);
  BackgroundProcess agent(agent_argv(tree, 443, {"/bin/true", "dump=" + dump}), &env);
  UniqueFd peer = node.accept_one(30);
  ASSERT_TRUE(peer.valid()) << agent.err();
  // The report follows the 5-second probe.
  Json body = Json::parse(testing::NodeListener::receive(peer.get(), 30));
  Json entry = body["rank_info_list"][0];
  EXPECT_EQ(entry["port"], 10040);
  EXPECT_EQ(entry["status"], 1);
  EXPECT_EQ(entry["rank"], 1);
  ASSERT_TRUE(contains(read_file(tree.log_of(1)), "Success to launch lldbserver"));

  std::string maps = read_file("/proc/" + std::to_string(agent.pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_FALSE(contains(maps, "libcurl")) << maps;
  EXPECT_FALSE(contains(maps, "libssl")) << maps;
  EXPECT_FALSE(contains(maps, "libcrypto")) << maps;
  EXPECT_FALSE(contains(maps, "libagent_https")) << maps;
  // The debug server started with no signal blocked or ignored, although the
  // agent blocks SIGINT and SIGTERM and ignores SIGPIPE. glibc leaves its
  // internal signals (32 and 33) ignored in a child it starts; the child's
  // glibc installs their handlers when it needs them.
  std::string text = read_file(dump);
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  size_t at = text.find("sig\tSigBlk:");
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_EQ(sscanf(text.c_str() + at, "sig\tSigBlk:\t%llx", &blocked), 1);
  at = text.find("sig\tSigIgn:");
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_EQ(sscanf(text.c_str() + at, "sig\tSigIgn:\t%llx", &ignored), 1);
  EXPECT_EQ(blocked, 0ull);
  EXPECT_EQ(ignored & ~((1ull << (32 - 1)) | (1ull << (33 - 1))), 0ull)
      << std::hex << ignored;
  EXPECT_EQ(agent.err(), "");
}

// A plain listener at ROOT/rank<M>/server.sock (M = global rank minus local
// rank), with no mark of a master: the agent connects there, and its status
// arrives as its JSON text alone, nothing before or after it.
TEST(AgentExeTest, OtherAgentWritesItsStatusAloneToThePlainListenerOfItsMaster) {
  DeployTree tree;
  testing::NodeListener node(tree.rank_dir(2) + "/server.sock", "task-x", /*mark=*/false);
  auto env = rank_env(3, 1);
  BackgroundProcess agent(agent_argv(tree, 443, {"/bin/true", "record=" + tree.root() + "/ports"}),
                          &env);
  UniqueFd peer = node.accept_one(10);
  ASSERT_TRUE(peer.valid()) << agent.err();
  const std::string bytes = testing::NodeListener::receive(peer.get(), 30);
  // The port is the first of the block that the stand-in could take.
  const std::string port = read_file(tree.root() + "/ports").substr(0, 5);
  EXPECT_EQ(bytes, R"({"task_name": "task-x", "rank_info_list": [{"port": )" + port +
                       R"(, "rank": 3, "pid": )" + std::to_string(agent.pid()) +
                       R"(, "status": 1, "msg": ""}]})");
  EXPECT_EQ(agent.err(), "");
}

// Whether process `pid` still runs `program`; a zombie or a process id taken
// over by another program does not count.
bool runs(int pid, const std::string& program) {
  return read_file("/proc/" + std::to_string(pid) + "/cmdline").rfind(program + '\0', 0) == 0;
}

int read_pid(const std::string& path) {
  int pid = 0;
  wait_until([&] { return (pid = std::atoi(read_file(path).c_str())) > 0; }, 30);
  return pid;
}

TEST(AgentExeTest, DebugServerAndWhatItStartedEndWithTheAgent) {
#ifdef TEST_EMULATOR
  // qemu-user refuses PR_SET_CHILD_SUBREAPER, and the stand-in runs as the
  // emulator's process, under the emulator's command line.
  GTEST_SKIP() << "needs a kernel's own child subreaper and process names";
#endif
  struct Case {
    int signal;
    bool orphan_ends;  // an agent killed outright cannot end it
  };
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGKILL, false}}) {
    SCOPED_TRACE(c.signal);
    DeployTree tree;
    testing::NodeListener node(tree.rank_dir(0) + "/server.sock", "task-x");
    const std::string server_pid = tree.root() + "/server.pid";
    const std::string orphan_pid = tree.root() + "/orphan.pid";
    auto env = rank_env(1, 1);
    BackgroundProcess agent(
        agent_argv(tree, 443, {"/bin/true", "pid=" + server_pid, "orphan=" + orphan_pid}), &env);
    UniqueFd peer = node.accept_one(30);
    ASSERT_TRUE(peer.valid()) << agent.err();
    const int server = read_pid(server_pid), orphan = read_pid(orphan_pid);
    ASSERT_GT(server, 0);
    ASSERT_GT(orphan, 0);
    const std::string stand_in = tree.root() + "/lldb-server";
    auto runs_stand_in = [&](int pid) { return runs(pid, stand_in); };
    ASSERT_TRUE(runs_stand_in(server));
    ASSERT_TRUE(runs_stand_in(orphan));
    // Once the launch has been reported.
    ASSERT_TRUE(contains(testing::NodeListener::receive(peer.get(), 30), "\"status\": 1"));
    agent.signal(c.signal);
    EXPECT_TRUE(wait_until([&] { return !runs_stand_in(server); }, 10));
    EXPECT_EQ(wait_until([&] { return !runs_stand_in(orphan); }, c.orphan_ends ? 10 : 1),
              c.orphan_ends);
    if (c.signal == SIGTERM) {
      EXPECT_TRUE(agent.running());
      // The program may already be gone, killed through its held pidfd,
      // before the sweep of adopted children has finished and logged.
      EXPECT_TRUE(wait_until(
          [&] { return contains(read_file(tree.log_of(1)), "processes of the debug server"); },
          10))
          << read_file(tree.log_of(1));
    }
    if (runs_stand_in(orphan)) kill(orphan, SIGKILL);
  }
}

// Targets of the test process's descriptors above the standard streams that
// a program it starts inherits (those without close-on-exec).
std::set<std::string> inheritable_descriptors() {
  std::set<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    const int flags = fcntl(fd, F_GETFD);
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC) && !error) targets.insert(target);
  }
  return targets;
}

TEST(AgentExeTest, DebugServerHoldsOnlyTheLaunchersDescriptors) {
  DevServer server;
  DeployTree tree;
  testing::make_talvik_dir(tree.root(), server);
  const std::string fds = tree.root() + "/fds";
  // A descriptor the launcher hands on, as Hydra does with PMI_FD.
  const std::string handed = tree.root() + "/handed";
  testing::write_file(handed, "");
  UniqueFd launcher_fd(::open(handed.c_str(), O_RDONLY));
  ASSERT_TRUE(launcher_fd.valid());
  const std::set<std::string> expected = inheritable_descriptors();
  ASSERT_TRUE(expected.count(handed));
  auto env = rank_env(0, 0);
  BackgroundProcess agent(agent_argv(tree, server.port(), {"/bin/true", "fds=" + fds}), &env);
  launcher_fd.reset();
  // The probe's connection to the server is still open when the debug server
  // starts.
  ASSERT_TRUE(wait_until([&] { return !read_file(fds).empty(); }, 30)) << agent.err();
  std::istringstream lines(read_file(fds));
  std::set<std::string> targets;
  for (std::string line; std::getline(lines, line);) {
    targets.insert(line.substr(line.find(' ') + 1));
  }
  // Exactly what the agent was handed: none of the agent's own (its node
  // socket, its pipes, the HTTPS connection), none of the launcher's lost.
  EXPECT_EQ(targets, expected) << read_file(fds);
}

// The value of `name` in a stand-in debug server's dump; none when absent.
std::optional<std::string> dumped_env(const std::string& dump, const std::string& name) {
  const std::string key = "env\t" + name + "=";
  const size_t at = dump.find(key);
  if (at == std::string::npos || (at > 0 && dump[at - 1] != '\0')) return std::nullopt;
  const size_t start = at + key.size();
  return dump.substr(start, dump.find('\0', start) - start);
}

// Hydra's default mode and srun --mpi=pmi2 hand the rank its process manager
// as an inherited descriptor named by PMI_FD. The debug server, and so the
// program, gets a loopback port in its place, and what the program says there
// reaches the process manager.
TEST(AgentExeTest, ProcessManagerDescriptorIsCarriedToALoopbackPort) {
  DevServer server;
  DeployTree tree;
  testing::make_talvik_dir(tree.root(), server);
  const std::string fds = tree.root() + "/fds", dump = tree.root() + "/dump";
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd manager(pair[0]), handed(pair[1]);
  ASSERT_EQ(::fcntl(manager.get(), F_SETFD, FD_CLOEXEC), 0);
  const std::string handed_target =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(handed.get()));
  auto env = rank_env(0, 0);
  // A PMI_ID and a PMI_PORT left in the environment give way to the relay's.
  env.insert(env.end(), {"PMI_ID=7", "PMI_PORT=node-a:41419",
                         "PMI_FD=" + std::to_string(handed.get()), "PMI_RANK=0", "PMI_SIZE=1"});
  BackgroundProcess agent(agent_argv(tree, server.port(), {"/bin/true", "dump=" + dump, "fds=" + fds}), &env);
  handed.reset();
  ASSERT_TRUE(wait_until([&] { return !read_file(fds).empty(); }, 30)) << agent.err();
  EXPECT_FALSE(contains(read_file(fds), handed_target)) << read_file(fds);
  const std::string dumped = read_file(dump);
  EXPECT_EQ(dumped_env(dumped, "PMI_FD"), std::nullopt);
  EXPECT_EQ(dumped_env(dumped, "PMI_ID"), "0");
  EXPECT_EQ(dumped_env(dumped, "PMI_RANK"), "0");
  const std::optional<std::string> address = dumped_env(dumped, "PMI_PORT");
  ASSERT_TRUE(address && address->starts_with("127.0.0.1:")) << dumped;
  for (const std::string entry : {"env\tPMI_ID=", "env\tPMI_PORT="}) {
    size_t count = 0;
    for (size_t at = 0; (at = dumped.find(entry, at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << entry;
  }
  UniqueFd program(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address->substr(10))));
  ASSERT_EQ(::connect(program.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(write_all(program.get(), "cmd=initack pmiid=0\ncmd=init pmi_version=1\n"));
  const std::string answer = "cmd=initack\ncmd=set size=1\ncmd=set rank=0\ncmd=set debug=0\n";
  std::string got;
  ASSERT_TRUE(wait_until([&] {
    char buf[256];
    pollfd p = {program.get(), POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      const long n = read_some(program.get(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got.size() >= answer.size();
  }, 10)) << got;
  EXPECT_EQ(got, answer);
  std::string to_manager;
  ASSERT_TRUE(wait_until([&] {
    char buf[256];
    pollfd p = {manager.get(), POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      const long n = read_some(manager.get(), buf, sizeof buf);
      if (n > 0) to_manager.append(buf, static_cast<size_t>(n));
    }
    return to_manager.size() >= 23;
  }, 10)) << to_manager;
  EXPECT_EQ(to_manager, "cmd=init pmi_version=1\n");
  EXPECT_TRUE(contains(read_file(tree.log_of(0)), "reaches its process manager"))
      << read_file(tree.log_of(0));
}

// A program that cannot be found fails the rank before any debug server
// starts: the process manager learns it at once, its connection closed, as
// after any other failed launch, not at the end of the final wait.
TEST(AgentExeTest, ProgramNotFoundClosesTheProcessManagersConnection) {
  DevServer server;
  DeployTree tree;
  testing::make_talvik_dir(tree.root(), server);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd manager(pair[0]), handed(pair[1]);
  ASSERT_EQ(::fcntl(manager.get(), F_SETFD, FD_CLOEXEC), 0);
  auto env = rank_env(0, 0);
  env.insert(env.end(), {"PMI_FD=" + std::to_string(handed.get()), "PMI_RANK=0", "PMI_SIZE=1"});
  BackgroundProcess agent(agent_argv(tree, server.port(), {"no-such-program-anywhere"}), &env);
  handed.reset();
  ASSERT_TRUE(wait_until([&] { return !testing::task_entries(server.records(), "task-x").empty(); },
                         30))
      << agent.err();
  EXPECT_EQ(testing::task_entries(server.records(), "task-x")[0]["status"], 2);
  pollfd p = {manager.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the process manager's connection stays open";
  char c;
  EXPECT_EQ(read_some(manager.get(), &c, 1), 0);
  EXPECT_TRUE(agent.running()) << "in its final wait";
}

// A trust store for /etc/ssl/certs holding `ca` alone, both as the bundle
// file and under its hash, as the system's is laid out.
std::string make_trust_store(const std::string& dir, const std::string& ca) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(ca, dir + "/ca-certificates.crt");
  testing::ProcessResult hash =
      testing::run_process({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", ca}, 10);
  std::filesystem::copy_file(ca, dir + "/" + hash.out.substr(0, hash.out.find('\n')) + ".0");
  return dir;
}

TEST(AgentExeTest, CaCrtIsTheOnlyTrustAnchorAndNoKeyIsLogged) {
  DevServer server;
  DevServer other;  // only for its CA
  struct Case {
    bool other_ca_crt;  // ca.crt holds a CA that did not sign the server
    bool reaches;
  };
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.other_ca_crt);
    DeployTree tree(DebugServer::kNone);
    std::filesystem::create_directories(tree.root() + "/talvik");
    if (c.other_ca_crt) std::filesystem::copy_file(other.ca_path(), tree.root() + "/talvik/ca.crt");
    // The server's CA is in the system's store, seen in a mount namespace of
    // the agent's own.
    const std::string store = make_trust_store(tree.top() + "/store", server.ca_path());
    const std::string keylog = tree.top() + "/keylog";
    auto env = rank_env(0, 0);
    env.push_back("SSLKEYLOGFILE=" + keylog);
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private",
                                     "/bin/sh", "-c",
                                     "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"", store};
    const size_t before = server.records().size();
    // -d: the reason follows the failure's two lines.
    for (const std::string& arg :
         testing::with_emulator(agent_argv(tree, server.port(), {"-d", "/bin/true"}))) {
      argv.push_back(arg);
    }
    BackgroundProcess agent(argv, &env);
    if (c.reaches) {
      EXPECT_EQ(server.wait_for_records(before + 2, 30).size(), before + 2) << agent.err();
      EXPECT_FALSE(std::filesystem::exists(keylog));
    } else {
      EXPECT_TRUE(wait_until([&] { return contains(agent.err(), "verification"); }, 30));
      EXPECT_EQ(agent.err().rfind(kFailureLines, 0), 0u) << agent.err();
      EXPECT_EQ(server.records().size(), before);
    }
  }
}

TEST(AgentExeTest, ReadOnlyTreeReportsTheStepThatFailedWithItsOwnError) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only mount of the tree needs root";
  DevServer server;
  DeployTree tree(DebugServer::kNone);
  testing::make_talvik_dir(tree.root(), server);
  auto env = rank_env(0, 0);
  std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private",
                                   "/bin/sh", "-c",
                                   "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                                   tree.root()};
  for (const std::string& arg :
       testing::with_emulator(agent_argv(tree, server.port(), {"/bin/true"}))) {
    argv.push_back(arg);
  }
  BackgroundProcess agent(argv, &env);
  auto records = server.wait_for_records(2, 30);
  ASSERT_EQ(records.size(), 2u) << agent.err();
  Json entry = Json::parse(records[1].body)["rank_info_list"][0];
  // The first step that writes: the rank's lock, beside its directory.
  const std::string expected = "Failed to lock the rank directory: [Errno 30] Read-only file "
                               "system: '" + tree.rank_dir(0) + ".lock'";
  EXPECT_EQ(entry["msg"], expected);
  EXPECT_EQ(entry["status"], 2);
  EXPECT_TRUE(wait_until([&] { return agent.err() == expected + "\n"; }, 5)) << agent.err();
}

TEST(AgentExeTest, HugeFailureOutputArrivesAsOneStatus) {
  DeployTree tree;
  testing::NodeListener node(tree.rank_dir(0) + "/server.sock", "task-x");
  auto env = rank_env(1, 1);
  BackgroundProcess agent(agent_argv(tree, 443, {"/bin/true", "failbig=400000"}), &env);
  UniqueFd peer = node.accept_one(30);
  ASSERT_TRUE(peer.valid()) << agent.err();
  // One receive, as the local master takes a unit.
  pollfd p = {peer.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  std::string unit(1 << 20, '\0');
  long n = read_some(peer.get(), unit.data(), unit.size());
  ASSERT_GT(n, 0);
  unit.resize(static_cast<size_t>(n));
  Json body = Json::parse(unit, nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << unit.size() << " bytes: " << unit.substr(0, 200);
  Json entry = body["rank_info_list"][0];
  EXPECT_EQ(entry["status"], 2);
  const std::string msg = entry["msg"];
  EXPECT_LE(msg.size(), Agent::MAX_MSG_BYTES + 3);
  EXPECT_EQ(msg.rfind("..."), 0u);
  EXPECT_EQ(msg.substr(msg.size() - 14), "the real error");
}

}  // namespace
}  // namespace agent
