// What the agent does when a debugger comes back to a program whose debug
// server has ended: serves it again, listens anew when it leaves at once, or
// reports why it cannot; and that the program's own end is still reported.
#include "program_follower.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_util.h"

namespace agent {
namespace {

using agent::testing::read_file;
using agent::testing::TempDir;
using agent::testing::write_file;

struct Status {
  Json port;
  std::string msg;
  int status;
};

// A loopback port nobody listens on now.
int unused_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// A debugger coming back to `port`: a connection, once something listens
// there, within 5 s.
UniqueFd come_back(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return UniqueFd();
}

struct ComeBackCase {
  const char* name;
  std::string attach_script;  // what the debug server started again does
  bool listens_again;
  std::string failure;        // the status reported after the pid, when it fails
};

TEST(ProgramFollowerTest, ADebuggerThatComesBackIsServedAgainOrTheFailureReported) {
  const ComeBackCase cases[] = {
      {"left at once", "exit 0", true, ""},
      {"cannot attach", "echo 'error: attach failed' >&2; exit 1", false,
       "): error: attach failed\n"},
  };
  for (const ComeBackCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // Each server started again notes how it was started.
    const std::string attaches = root.path() + "/attaches";
    write_file(root.path() + "/lldb-server",
               "#!/bin/sh\necho \"$@\" >> " + attaches + "\n" + c.attach_script + "\n");
    ASSERT_EQ(::chmod((root.path() + "/lldb-server").c_str(), 0755), 0);
    const int port = unused_port();
    ASSERT_NE(port, 0);
    // The first server starts the program and ends (its debugger left)
    // while the program runs on; the program ends on its own later.
    DebugServer server(0.2);
    server.begin_launch();
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    ASSERT_EQ(server.try_port({"/bin/sh", "-c", "sh -c 'sleep 2; exit 3' & sleep 0.5"}, env)
                  .outcome,
              PortAttempt::STARTED);
    pid_t pid = 0;
    ASSERT_TRUE(server.program(&pid).valid());
    std::vector<Status> statuses;
    ProgramFollower follower({.server = &server,
                              .root_dir = root.path(),
                              .port = port,
                              .env = env,
                              .exit_info =
                                  [](int, ProgramEnd* end) {
                                    *end = {ProgramEnd::How::EXITED, 3};
                                    return ExitInfo::KNOWN;
                                  },
                              .report =
                                  [&](const Json& p, const std::string& msg, int status) {
                                    statuses.push_back({p, msg, status});
                                  }});
    std::optional<ProgramEnd> end;
    std::thread follow([&] { end = follower.follow(); });
    UniqueFd debugger = come_back(port);
    EXPECT_TRUE(debugger.valid());
    // Listening again shows in a second debugger that gets through once the
    // first one's listener has gone.
    if (c.listens_again) {
      EXPECT_TRUE(agent::testing::wait_until([&] { return !read_file(attaches).empty(); }, 5));
      EXPECT_TRUE(come_back(port).valid());
    }
    follow.join();

    // One server per debugger that came back, each attached to the program.
    std::vector<std::string> started;
    std::istringstream lines(read_file(attaches));
    for (std::string line; std::getline(lines, line);) started.push_back(line);
    EXPECT_EQ(started.size(), c.listens_again ? 2u : 1u);
    for (const std::string& line : started) {
      EXPECT_TRUE(std::regex_match(line, std::regex("g --fd [0-9]+ --attach " +
                                                    std::to_string(pid))))
          << line;
    }

    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, (ProgramEnd{ProgramEnd::How::EXITED, 3}));
    std::vector<std::string> msgs;
    for (const Status& s : statuses) msgs.push_back(s.msg);
    std::vector<std::string> expected;
    if (!c.failure.empty()) {
      expected.push_back("the debug server could not attach again to the program (pid " +
                         std::to_string(pid) + c.failure);
    }
    expected.push_back("the program exited with status 3");
    EXPECT_EQ(msgs, expected);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().port, port);
    EXPECT_EQ(statuses.back().status, 2);
    if (!c.failure.empty()) {
      EXPECT_EQ(statuses.front().port, "");
    }
  }
}

}  // namespace
}  // namespace agent
