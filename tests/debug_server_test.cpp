// What the debug server's launch decides from how each server it starts
// fares, and that the program a server started is still ended at a stop once
// another server has taken over.
#include "debug_server.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "test_util.h"

namespace agent {
namespace {

using agent::testing::read_file;
using agent::testing::TempDir;

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

bool ended(int pidfd, int timeout_ms) {
  pollfd p = {pidfd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// A stand-in server whose port is its $0: it writes the port to `record`,
// then does as `script` says.
std::vector<std::string> server_argv(const std::string& record, const std::string& script,
                                     int port) {
  return {"/bin/sh", "-c", "echo $0 >> " + record + "; " + script, std::to_string(port)};
}

struct WalkCase {
  const char* name;
  std::string script;
  std::set<int> taken;  // what port_free turns down
  PortAttempt::Outcome outcome;
  std::string output;
  int port;            // where it started, when it did
  std::string tried;   // the ports a server was started on
};

TEST(DebugServerTest, TheWalkGoesOnOnlyPastPortsInUse) {
  const std::string in_use = "echo 'bind: Address already in use' >&2; exit 1";
  const WalkCase cases[] = {
      {"in use, then up", "[ $0 -lt 12 ] && { " + in_use + "; }; exec sleep 30", {},
       PortAttempt::STARTED, "", 12, "10\n11\n12\n"},
      {"silent ends use up the block", "exit 1", {}, PortAttempt::ADDRESS_IN_USE, "", 0,
       "10\n11\n12\n13\n"},
      {"another error ends it", "echo 'error: no such program' >&2; exit 1", {},
       PortAttempt::FAILED, "error: no such program\n", 0, "10\n"},
      {"taken ports are never tried", "exec sleep 30", {10, 11}, PortAttempt::STARTED, "", 12,
       "12\n"},
      {"every port taken: the last one's reason", "exec sleep 30", {10, 11, 12, 13},
       PortAttempt::ADDRESS_IN_USE, "13 is taken", 0, ""},
  };
  TempDir dir;
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = dir.path() + "/ports";
    std::filesystem::remove(record);
    DebugServer server(0.5);
    server.begin_launch();
    int port = 0;
    std::vector<std::string> argv;
    const PortAttempt attempt = server.walk_ports(
        10, 4,
        [&](int p, std::string* error) {
          *error = std::to_string(p) + " is taken";
          return c.taken.count(p) == 0;
        },
        [&](int p) { return server_argv(record, c.script, p); }, kEnv, &port, &argv);
    EXPECT_EQ(attempt.outcome, c.outcome);
    EXPECT_EQ(attempt.output, c.output);
    EXPECT_EQ(port, c.port);
    if (c.outcome == PortAttempt::STARTED) {
      EXPECT_EQ(argv, server_argv(record, c.script, c.port));
    }
    EXPECT_EQ(read_file(record), c.tried);
    server.stop();
  }
}

TEST(DebugServerTest, AStopEndsTheProgramOfAServerThatWasReplaced) {
  DebugServer server(1.0);
  server.begin_launch();
  // The first server starts the program; the second, like one attached to
  // it again, is not its parent.
  ASSERT_EQ(server.try_port({"/bin/sh", "-c", "sleep 30 & wait"}, kEnv).outcome,
            PortAttempt::STARTED);
  pid_t pid = 0;
  UniqueFd program = server.program(&pid);
  ASSERT_TRUE(program.valid());
  EXPECT_GT(pid, 0);
  ASSERT_EQ(server.try_port({"/bin/sh", "-c", "exec sleep 30"}, kEnv, true).outcome,
            PortAttempt::STARTED);
  std::shared_ptr<ChildProcess> second = server.current();
  EXPECT_FALSE(ended(program.get(), 0));

  server.stop();
  EXPECT_TRUE(ended(program.get(), 5000));
  EXPECT_TRUE(ended(second->pidfd(), 5000));
  EXPECT_TRUE(server.stopped());
  // Once stopped, no further server starts.
  EXPECT_EQ(server.try_port({"/bin/sh", "-c", "exec sleep 30"}, kEnv).outcome,
            PortAttempt::STOPPED);
}

}  // namespace
}  // namespace agent
