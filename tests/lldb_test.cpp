// The agent executable with the real lldb-server, reporting to the
// development HTTPS server. These tests listen on the fixed ports of local
// rank 0's block, so they run one at a time (a CTest resource lock).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deploy_tree.h"
#include "dev_server.h"
#include "io.h"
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
using testing::wait_until;

using testing::contains;
// An agent of global and local rank 0 whose debug server runs the test
// workload; waits for its rank-info report and returns its entry.
class RunningAgent {
 public:
  RunningAgent(const DevServer& server, const DeployTree& tree, const std::string& marker)
      : RunningAgent(server, tree, std::vector<std::string>{testing::test_workload(), marker}) {}
  RunningAgent(const DevServer& server, const DeployTree& tree,
               const std::vector<std::string>& workload)
      : env_(testing::clean_environment(
            {"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0"})),
        process_(agent_argv(server, tree, workload), &env_) {}

  BackgroundProcess& process() { return process_; }

 private:
  static std::vector<std::string> agent_argv(const DevServer& server, const DeployTree& tree,
                                             const std::vector<std::string>& workload) {
    std::vector<std::string> argv = {tree.agent(), "-a", "127.0.0.1", "-p",
                                     std::to_string(server.port()), "-n", "task-e2e"};
    argv.insert(argv.end(), workload.begin(), workload.end());
    return argv;
  }

  std::vector<std::string> env_;
  BackgroundProcess process_;
};

Json wait_for_rank_entry(const DevServer& server) {
  for (const auto& record : server.wait_for_records(2, 60)) {
    if (record.path == QuorvinClient::RANK_INFO_URL) {
      return Json::parse(record.body)["rank_info_list"][0];
    }
  }
  return nullptr;
}

bool accepts_connections(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = testing::ipv4_address(INADDR_LOOPBACK, port);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A listener on 0.0.0.0:`port`, as another program holding the port.
UniqueFd listen_on(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = testing::ipv4_address(INADDR_ANY, port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), 1) != 0) {
    return UniqueFd();
  }
  return fd;
}

// The calling thread, and what it starts, in a network namespace of its own
// with loopback up, so fixed ports are the test's alone; back in the old one
// on destruction. Needs root.
class OwnNetwork {
 public:
  OwnNetwork() : old_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (!old_.valid() || unshare(CLONE_NEWNET) != 0) return;
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return;
    request.ifr_flags |= IFF_UP;
    entered_ = ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
  }
  ~OwnNetwork() {
    if (old_.valid()) setns(old_.get(), CLONE_NEWNET);
  }
  bool entered() const { return entered_; }

 private:
  UniqueFd old_;
  bool entered_ = false;
};

// The children of a process's main thread.
std::vector<int> children_of(int pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/task/" +
                               std::to_string(pid) + "/children");
  std::vector<int> children;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t used = 0;
    children.push_back(std::stoi(text.substr(pos), &used));
    pos += used;
    while (pos < text.size() && text[pos] == ' ') ++pos;
  }
  return children;
}

TEST(RealLldbServerTest, LldbClientDebugsTheWorkload) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  const std::string marker = tree.root() + "/workload-ran";
  RunningAgent agent(server, tree, marker);
  Json entry = wait_for_rank_entry(server);
  ASSERT_TRUE(entry.is_object()) << agent.process().err();
  ASSERT_TRUE(entry["port"].is_number_integer()) << entry;
  const int port = entry["port"];
  EXPECT_GE(port, 10000);
  EXPECT_LT(port, 10040);
  EXPECT_EQ(entry["status"], 1);
  EXPECT_EQ(entry["rank"], 0);
  EXPECT_EQ(entry["pid"], agent.process().pid());
  EXPECT_EQ(entry["msg"], "");
  EXPECT_TRUE(contains(read_file(tree.log_of(0)),
                       "Success to launch lldbserver, cmd: " + tree.root() + "/lldb-server g 0.0.0.0:" +
                           std::to_string(port) + " -- " +
                           testing::test_workload() + " " +
                           marker + "."));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "stopped before its first instruction";

  testing::ProcessResult lldb = testing::run_process(
      {"/usr/bin/lldb", "--batch", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o",
       "process status", "-o", "continue"},
      90);
  ASSERT_FALSE(lldb.timed_out) << lldb.out << lldb.err;
  EXPECT_TRUE(contains(lldb.out, "stopped")) << lldb.out;
  EXPECT_TRUE(contains(lldb.out, "exited with status = 0")) << lldb.out << lldb.err;
  EXPECT_TRUE(std::filesystem::exists(marker));
  // The debug server ends with its program; the agent then lingers.
  EXPECT_TRUE(wait_until([&] { return children_of(agent.process().pid()).empty(); }, 20));
  EXPECT_TRUE(agent.process().wait(0.5).timed_out);
  EXPECT_FALSE(contains(read_file(tree.log_of(0)), "ERROR"));
  EXPECT_EQ(agent.process().err(), "");
}

// The program named as on a launcher's command line, without a directory.
TEST(RealLldbServerTest, TakenPortsAreSkippedAndTheProgramRunsOnceUnderTheDebugger) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  OwnNetwork network;
  ASSERT_TRUE(network.entered());
  UniqueFd taken[] = {listen_on(10000), listen_on(10001)};
  ASSERT_TRUE(taken[0].valid() && taken[1].valid());
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  const std::string ran = tree.root() + "/ran";
  RunningAgent running(server, tree, {"sh", "-c", "echo ran >> " + ran});
  BackgroundProcess& agent = running.process();
  Json entry = wait_for_rank_entry(server);
  ASSERT_TRUE(entry.is_object()) << agent.err();
  EXPECT_EQ(entry["status"], 1) << entry;
  EXPECT_EQ(entry["port"], 10002) << entry;
  // Had a server been started on a taken port, its program would have run
  // untraced once that server gave up.
  EXPECT_FALSE(std::filesystem::exists(ran)) << read_file(ran);
  std::vector<int> children = children_of(agent.pid());
  EXPECT_EQ(children.size(), 1u) << "the debug server alone";

  testing::ProcessResult lldb = testing::run_process(
      {"/usr/bin/lldb", "--batch", "-o", "gdb-remote 127.0.0.1:10002", "-o", "continue"}, 90);
  ASSERT_FALSE(lldb.timed_out) << lldb.out << lldb.err;
  EXPECT_TRUE(contains(lldb.out, "exited with status = 0")) << lldb.out << lldb.err;
  EXPECT_EQ(read_file(ran), "ran\n");
  EXPECT_TRUE(wait_until([&] { return children_of(agent.pid()).empty(); }, 20));
  EXPECT_EQ(read_file(ran), "ran\n");
}

// Detaching is an everyday action: the debug server then ends, and the
// program must run on to its end.
TEST(RealLldbServerTest, ARankDetachedByTheDebuggerRunsToItsEnd) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  const std::string marker = tree.root() + "/workload-ended";
  RunningAgent agent(server, tree, {"/bin/sh", "-c", "sleep 1; echo ended > " + marker});
  Json entry = wait_for_rank_entry(server);
  ASSERT_TRUE(entry.is_object()) << agent.process().err();
  const int port = entry["port"];

  testing::ProcessResult lldb = testing::run_process(
      {"/usr/bin/lldb", "--batch", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o",
       "process detach"},
      90);
  ASSERT_FALSE(lldb.timed_out) << lldb.out << lldb.err;
  EXPECT_TRUE(contains(lldb.out, "detached")) << lldb.out << lldb.err;
  EXPECT_TRUE(wait_until([&] { return read_file(marker) == "ended\n"; }, 20))
      << read_file(tree.log_of(0));
  // Neither the debug server nor the program is left, not even as a zombie.
  EXPECT_TRUE(wait_until([&] { return children_of(agent.process().pid()).empty(); }, 20));
  EXPECT_TRUE(agent.process().wait(0.5).timed_out) << "the agent lingers as after any end";
  EXPECT_FALSE(contains(read_file(tree.log_of(0)), "processes of the debug server"))
      << read_file(tree.log_of(0));
  EXPECT_EQ(agent.process().err(), "");
}

// The process id lldb names in "Process N stopped"; 0 when it names none.
int stopped_process(const std::string& lldb_output) {
  const size_t at = lldb_output.find("Process ");
  if (at == std::string::npos) return 0;
  return std::atoi(lldb_output.c_str() + at + 8);
}

// The debugger comes back to the port the server was told of: a debug server
// attaches to the same program, which was left running meanwhile.
TEST(RealLldbServerTest, ARankTheDebuggerLeftCanBeAttachedAgain) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  const std::string marker = tree.root() + "/workload-ended";
  const std::string running = tree.root() + "/workload-runs";
  RunningAgent agent(server, tree,
                     {"/bin/sh", "-c", "touch " + running + "; sleep 8; echo ended > " + marker});
  Json entry = wait_for_rank_entry(server);
  ASSERT_TRUE(entry.is_object()) << agent.process().err();
  const std::string remote = "gdb-remote 127.0.0.1:" + std::to_string(entry["port"].get<int>());

  testing::ProcessResult first =
      testing::run_process({"/usr/bin/lldb", "--batch", "-o", remote, "-o", "process detach"}, 90);
  ASSERT_FALSE(first.timed_out) << first.out << first.err;
  const int pid = stopped_process(first.out);
  ASSERT_GT(pid, 0) << first.out;
  // Left alone, the program runs on.
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(running); }, 10));

  testing::ProcessResult second =
      testing::run_process({"/usr/bin/lldb", "--batch", "-o", remote, "-o", "continue"}, 90);
  ASSERT_FALSE(second.timed_out) << second.out << second.err;
  EXPECT_EQ(stopped_process(second.out), pid) << second.out << second.err;
  EXPECT_TRUE(contains(second.out, "exited with status = 0")) << second.out << second.err;
  EXPECT_EQ(read_file(marker), "ended\n");
  const std::string log = read_file(tree.log_of(0));
  EXPECT_TRUE(contains(log, "A debugger may attach again on port")) << log;
  EXPECT_TRUE(contains(log, "/lldb-server g --fd ")) << log;
  EXPECT_TRUE(contains(log, " --attach " + std::to_string(pid) + ".")) << log;
  EXPECT_TRUE(wait_until([&] { return contains(read_file(tree.log_of(0)),
                                               "the program exited with status 0"); }, 10))
      << read_file(tree.log_of(0));
  EXPECT_TRUE(wait_until([&] { return children_of(agent.process().pid()).empty(); }, 20));
  EXPECT_EQ(server.records().size(), 2u) << "the probe and the running entry";
  EXPECT_EQ(agent.process().err(), "");
}

// How often `part` occurs in `text`.
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Whether process `pid` runs, traced: a debugger has continued it.
bool runs_traced(int pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  return contains(status, "TracerPid:") && !contains(status, "TracerPid:\t0\n") &&
         !contains(status, "(tracing stop)");
}

// A debugger attached on `remote` that sets a breakpoint on reached() and
// continues the program, and once `ready` holds too is killed, as a crashed
// debugger or a dropped network leaves its debug server: no detach. Returns
// its output.
std::string lose_a_debugger(const std::string& remote, const std::function<bool()>& ready) {
  BackgroundProcess client({"/usr/bin/lldb", "--batch", "-o", remote, "-o",
                            "breakpoint set -n reached", "-o", "continue"});
  // lldb says that it resumed the program only as it ends.
  const bool continued = wait_until(
      [&] {
        const std::string out = client.out();
        return contains(out, "(lldb) continue") && runs_traced(stopped_process(out)) &&
               ready();
      },
      60);
  client.signal(SIGKILL);
  client.wait(10);
  EXPECT_TRUE(continued) << client.out() << client.err();
  return client.out();
}

// The breakpoints of a lost debugger (its own, and the dynamic loader's that
// every debugger sets) are not left in the program, which would die of
// SIGTRAP at the next: the first debug server's client is lost, the one of a
// debug server attached again too, and the program then loads a library,
// passes reached() and ends as it would have without them.
TEST(RealLldbServerTest, ARankWhoseDebuggerIsLostRunsToItsEnd) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  const std::string running = tree.root() + "/runs";
  const std::string go = tree.root() + "/go";
  const std::string done = tree.root() + "/done";
  RunningAgent agent(server, tree, {LATE_DLOPEN_EXE, running, go, LATE_LIBRARY_FILE, done});
  Json entry = wait_for_rank_entry(server);
  ASSERT_TRUE(entry.is_object()) << agent.process().err();
  const std::string remote = "gdb-remote 127.0.0.1:" + std::to_string(entry["port"].get<int>());
  const std::string listening = "A debugger may attach again on port";
  auto log = [&] { return read_file(tree.log_of(0)); };

  const std::string first =
      lose_a_debugger(remote, [&] { return std::filesystem::exists(running); });
  const int pid = stopped_process(first);
  ASSERT_GT(pid, 0) << first;
  ASSERT_TRUE(wait_until([&] { return count_of(log(), listening) == 1; }, 20)) << log();
  // A debugger comes back while the program runs, and is lost in turn once
  // its debug server is up.
  const std::string second = lose_a_debugger(
      remote, [&] { return contains(log(), " --attach " + std::to_string(pid) + "."); });
  EXPECT_EQ(stopped_process(second), pid) << second;
  ASSERT_TRUE(wait_until([&] { return count_of(log(), listening) == 2; }, 20)) << log();

  testing::write_file(go, "");
  EXPECT_TRUE(wait_until([&] { return contains(log(), "the program exited with status 0"); },
                         20))
      << log();
  EXPECT_EQ(read_file(done), "loaded\n");
  EXPECT_FALSE(contains(log(), "killed by signal")) << log();
  EXPECT_EQ(count_of(log(), " breakpoints a lost debugger left in the program (pid " +
                                std::to_string(pid) + ")"),
            2u)
      << log();
  EXPECT_TRUE(wait_until([&] { return children_of(agent.process().pid()).empty(); }, 20));
  EXPECT_EQ(server.records().size(), 2u) << "the probe and the running entry";
  EXPECT_EQ(agent.process().err(), "");
}

TEST(RealLldbServerTest, SigtermKillsTheDebugServer) {
  DevServer server;
  DeployTree tree(DebugServer::kReal);
  testing::make_talvik_dir(tree.root(), server);
  RunningAgent agent(server, tree, tree.root() + "/workload-ran");
  Json entry = wait_for_rank_entry(server);
  ASSERT_TRUE(entry.is_object()) << agent.process().err();
  const int port = entry["port"];
  std::vector<int> children = children_of(agent.process().pid());
  ASSERT_EQ(children.size(), 1u);
  const std::string debug_server = "/proc/" + std::to_string(children[0]);
  ASSERT_TRUE(contains(read_file(debug_server + "/cmdline"), "lldb-server"));
  ASSERT_TRUE(accepts_connections(port));

  agent.process().signal(SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(debug_server); }, 10));
  EXPECT_FALSE(accepts_connections(port));
  EXPECT_TRUE(agent.process().wait(1.0).timed_out) << "the agent waits on";
  std::string log = read_file(tree.log_of(0));
  size_t warning = log.find("Recieved signal[");
  ASSERT_NE(warning, std::string::npos) << log;
  const size_t line_start = log.rfind('\n', warning) + 1;
  EXPECT_TRUE(contains(log.substr(line_start, warning - line_start), "[WARNING]"));
  EXPECT_EQ(log.substr(warning, 19), "Recieved signal[15]");
  EXPECT_EQ(log.find("Recieved signal", warning + 1), std::string::npos) << log;
  EXPECT_EQ(agent.process().err(), "");
}

}  // namespace
}  // namespace agent
