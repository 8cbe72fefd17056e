#include "pmi_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log.h"
#include "test_util.h"

namespace agent {
namespace {

constexpr int kTimeoutMs = 5000;

UniqueFd connect_loopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Reads until `size` bytes came, the peer closed or nothing came for a while.
std::string read_bytes(int fd, size_t size) {
  std::string text;
  char buf[65536];
  while (text.size() < size) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kTimeoutMs) != 1) break;
    const long n = read_some(fd, buf, std::min(sizeof buf, size - text.size()));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Whether the peer of `fd` closes within the bound (what it sent first is
// read and dropped).
bool closes(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kTimeoutMs) != 1) return false;
    const long n = read_some(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
}

// Nothing arrives on `fd` for a short while.
bool stays_silent(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 200) == 0;
}

// A fake process manager on one end of a socket pair; the relay gets the
// other end, as the agent gets the launcher's PMI_FD.
class PmiRelayTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& env) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    manager_.reset(pair[0]);
    std::string error;
    relay_ = PmiRelay::start(UniqueFd(pair[1]), env, ::getuid(), &error);
    ASSERT_TRUE(relay_) << error;
    ASSERT_GT(relay_->port(), 0);
  }

  UniqueFd manager_;
  std::unique_ptr<PmiRelay> relay_;
};

TEST(PmiRelayNameTest, OnlyASetPmiFdNamesADescriptor) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"Hydra's default mode", {"PATH=/bin", "PMI_RANK=3", "PMI_FD=6", "PMI_SIZE=6"}, "6"},
      {"srun --mpi=pmi2", {"SLURM_PROCID=5", "PMI_RANK=5", "PMI_FD=11", "PMI_SIZE=6"}, "11"},
      {"Hydra -pmi-port", {"PMI_ID=3", "PMI_PORT=node-a:41419", "PMI_SIZE=6"}, std::nullopt},
      {"srun --mpi=pmix", {"SLURM_PROCID=5", "PMIX_RANK=5"}, std::nullopt},
      {"empty PMI_FD", {"PMI_FD="}, std::nullopt},
      {"a name that only begins alike", {"PMI_FDX=6"}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PmiRelay::descriptor_name(c.env), c.name) << c.what;
  }
}

TEST_F(PmiRelayTest, ProgramEnvironmentChangesThreeVariablesOnly) {
  start({"PMI_RANK=4"});
  const std::string port = "PMI_PORT=127.0.0.1:" + std::to_string(relay_->port());
  EXPECT_EQ(relay_->program_environment(
                {"A=1", "PMI_FD=9", "PMI_RANK=4", "PMI_SIZE=6", "LD_PRELOAD=:x.so", "B="}),
            (std::vector<std::string>{"A=1", "PMI_RANK=4", "PMI_SIZE=6", "LD_PRELOAD=:x.so",
                                      "B=", port, "PMI_ID=4"}));
  EXPECT_EQ(relay_->program_environment({"PMI_FD=9", "PMI_FDX=1"}),
            (std::vector<std::string>{"PMI_FDX=1", port, "PMI_ID=0"}));
  // One a launcher or a user left in the environment would be the one
  // getenv() finds: each is there once, the relay's.
  EXPECT_EQ(relay_->program_environment({"PMI_ID=7", "PMI_FD=9", "PMI_RANK=4",
                                         "PMI_PORT=node-a:41419", "PMI_IDX=1"}),
            (std::vector<std::string>{"PMI_RANK=4", "PMI_IDX=1", port, "PMI_ID=4"}));
}

// What a PMI-1 client in port mode sees, whatever its first write holds.
TEST_F(PmiRelayTest, FirstLineIsAnsweredWhenInitackAndPassedOnOtherwise) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string first_write;
    std::string answer;      // what the relay itself sends back
    std::string to_manager;  // what the process manager gets of the write
  };
  const std::vector<Case> cases = {
      {"initack", {"PMI_SIZE=6", "PMI_RANK=4", "PMI_DEBUG=1"}, "cmd=initack pmiid=4\n",
       "cmd=initack\ncmd=set size=6\ncmd=set rank=4\ncmd=set debug=1\n", ""},
      {"initack without the variables", {}, "cmd=initack pmiid=0\n",
       "cmd=initack\ncmd=set size=0\ncmd=set rank=0\ncmd=set debug=0\n", ""},
      {"initack and the next line in one write", {"PMI_SIZE=2", "PMI_RANK=1"},
       "cmd=initack pmiid=1\ncmd=init pmi_version=1 pmi_subversion=1\n",
       "cmd=initack\ncmd=set size=2\ncmd=set rank=1\ncmd=set debug=0\n",
       "cmd=init pmi_version=1 pmi_subversion=1\n"},
      {"another first line", {"PMI_SIZE=2", "PMI_RANK=1"},
       "cmd=init pmi_version=1 pmi_subversion=1\n", "",
       "cmd=init pmi_version=1 pmi_subversion=1\n"},
      {"a command that only begins alike", {"PMI_RANK=1"}, "cmd=initacks\n", "",
       "cmd=initacks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.env);
    UniqueFd program = connect_loopback(relay_->port());
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(write_all(program.get(), c.first_write));
    EXPECT_EQ(read_bytes(program.get(), c.answer.size()), c.answer);
    EXPECT_EQ(read_bytes(manager_.get(), c.to_manager.size()), c.to_manager);
    // Nothing else on either side: the initack never reaches the manager,
    // no answer comes twice.
    EXPECT_TRUE(stays_silent(manager_.get()));
    EXPECT_TRUE(stays_silent(program.get()));
    const std::string reply = "cmd=response_to_init pmi_version=1 pmi_subversion=1 rc=0\n";
    ASSERT_TRUE(write_all(manager_.get(), reply));
    EXPECT_EQ(read_bytes(program.get(), reply.size()), reply);
  }
}

TEST_F(PmiRelayTest, CopiesBothWaysUntilTheProgramCloses) {
  start({"PMI_SIZE=2", "PMI_RANK=0"});
  UniqueFd program = connect_loopback(relay_->port());
  ASSERT_TRUE(program.valid());
  ASSERT_TRUE(write_all(program.get(), "cmd=initack pmiid=0\n"));
  ASSERT_EQ(read_bytes(program.get(), 58).size(), 58u);
  // More than either side's buffers take at once, written by both at the
  // same time: the relay must not stall on one direction.
  std::string up(3 << 20, '\0'), down(3 << 20, '\0');
  for (size_t i = 0; i < up.size(); ++i) {
    up[i] = static_cast<char>('a' + i % 26);
    down[i] = static_cast<char>('A' + i % 23);
  }
  std::thread writer([&] { EXPECT_TRUE(write_all(manager_.get(), down)); });
  std::string got_up;
  std::thread reader([&] { got_up = read_bytes(manager_.get(), up.size()); });
  EXPECT_TRUE(write_all(program.get(), up));
  EXPECT_TRUE(read_bytes(program.get(), down.size()) == down);
  writer.join();
  reader.join();
  EXPECT_TRUE(got_up == up);
  ASSERT_TRUE(write_all(program.get(), "cmd=finalize\n"));
  program.reset();
  // The manager gets what the program sent last, then the end.
  EXPECT_EQ(read_bytes(manager_.get(), 13), "cmd=finalize\n");
  EXPECT_TRUE(closes(manager_.get()));
}

TEST_F(PmiRelayTest, ProcessManagerClosingEndsTheRelay) {
  start({});
  UniqueFd program = connect_loopback(relay_->port());
  ASSERT_TRUE(program.valid());
  ASSERT_TRUE(write_all(program.get(), "cmd=initack pmiid=0\n"));
  ASSERT_TRUE(write_all(manager_.get(), "cmd=abort\n"));
  manager_.reset();
  std::string got = read_bytes(program.get(), 1 << 20);
  EXPECT_TRUE(got.ends_with("cmd=abort\n")) << got;
  EXPECT_TRUE(closes(program.get()));
}

TEST_F(PmiRelayTest, ProcessManagerClosingBeforeTheProgramConnectsClosesThePort) {
  start({});
  const int port = relay_->port();
  manager_.reset();
  EXPECT_TRUE(testing::wait_until([&] { return !connect_loopback(port).valid(); }, 5));
}

TEST(PmiRelayStartTest, AClosedProcessManagerIsAnError) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[0]);
  std::string error;
  EXPECT_FALSE(PmiRelay::start(UniqueFd(pair[1]), {}, ::getuid(), &error));
  EXPECT_TRUE(testing::contains(error, "closed")) << error;
}

// Runs in a forked child that has become `uid`: connects to the relay and
// tells through its exit status what it saw (0: closed without a word).
[[noreturn]] void connect_as(uid_t uid, int port) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
  UniqueFd fd = connect_loopback(port);
  if (!fd.valid()) ::_exit(11);
  if (!write_all(fd.get(), "cmd=initack pmiid=0\n")) ::_exit(12);
  char c;
  pollfd p = {fd.get(), POLLIN, 0};
  if (::poll(&p, 1, kTimeoutMs) != 1) ::_exit(13);
  ::_exit(::read(fd.get(), &c, 1) <= 0 ? 0 : 14);
}

TEST_F(PmiRelayTest, AnotherUsersConnectionIsRefusedAndTheOwnersTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start({"PMI_SIZE=2", "PMI_RANK=1"});
  constexpr uid_t kNobody = 65534;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) connect_as(kNobody, relay_->port());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(stays_silent(manager_.get()));
  // The relay still listens, and the owner's program gets through.
  UniqueFd program = connect_loopback(relay_->port());
  ASSERT_TRUE(program.valid());
  ASSERT_TRUE(write_all(program.get(), "cmd=initack pmiid=1\ncmd=barrier_in\n"));
  EXPECT_EQ(read_bytes(program.get(), 58),
            "cmd=initack\ncmd=set size=2\ncmd=set rank=1\ncmd=set debug=0\n");
  EXPECT_EQ(read_bytes(manager_.get(), 15), "cmd=barrier_in\n");
}

// What the relay must show to a program that connects: the handshake
// answered, and its next line, and nothing before it, at the process manager.
void expect_program_relayed(int port, int manager) {
  UniqueFd program = connect_loopback(port);
  ASSERT_TRUE(program.valid());
  ASSERT_TRUE(write_all(program.get(), "cmd=initack pmiid=1\ncmd=barrier_in\n"));
  EXPECT_EQ(read_bytes(program.get(), 58),
            "cmd=initack\ncmd=set size=2\ncmd=set rank=1\ncmd=set debug=0\n");
  EXPECT_EQ(read_bytes(manager, 15), "cmd=barrier_in\n");
}

// Port probes of the job's own user (nc -z, a scanner, a client that gives
// up) never end the relay: the program that speaks first is relayed.
TEST_F(PmiRelayTest, ConnectionsThatNeverSpeakLeaveTheRelayToTheProgram) {
  struct Case {
    const char* what;
    std::function<UniqueFd(int port)> probe;  // what stays open of it
  };
  const std::vector<Case> cases = {
      {"connects and closes", [](int port) {
         connect_loopback(port);
         return UniqueFd();
       }},
      {"connects and resets", [](int port) {
         UniqueFd fd = connect_loopback(port);
         const linger abort = {1, 0};
         ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         return UniqueFd();
       }},
      {"connects and holds its connection silently", [](int port) {
         return connect_loopback(port);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start({"PMI_SIZE=2", "PMI_RANK=1"});
    UniqueFd held = c.probe(relay_->port());
    // Taken by the relay before the program comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    expect_program_relayed(relay_->port(), manager_.get());
  }
}

// Runs in a forked child that has become `uid`: connects to the relay and
// closes at once, again and again, until killed.
[[noreturn]] void connect_and_close_as(uid_t uid, int port) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(10);
  for (;;) connect_loopback(port);
}

// Another user's connections that close at once leave entries in the
// kernel's table that no process owns (closing, time-wait, as user 0): none
// may pass for the program's, however many race it.
TEST_F(PmiRelayTest, AnotherUsersConnectAndCloseLoopNeverTakesTheProgramsPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kNobody = 65534;
  testing::TempDir dir;
  const std::string log = dir.path() + "/agent.log";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(config_logging(log));
    start({"PMI_SIZE=2", "PMI_RANK=1"});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) connect_and_close_as(kNobody, relay_->port());
    // The loop is well under way when the program comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 500 : 50));
    expect_program_relayed(relay_->port(), manager_.get());
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    if (round == 0) {
      // Thousands of refusals in half a second; the log gets a few lines.
      const std::string text = testing::read_file(log);
      size_t lines = 0;
      for (size_t at = 0; (at = text.find("PMI relay: refused a connection", at)) !=
                          std::string::npos; ++at) {
        ++lines;
      }
      EXPECT_GE(lines, 1u);
      EXPECT_LE(lines, 10u) << text;
    }
    reset_logging();
  }
}

TEST_F(PmiRelayTest, OnlyOneConnectionIsAccepted) {
  start({});
  UniqueFd first = connect_loopback(relay_->port());
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(write_all(first.get(), "cmd=initack pmiid=0\n"));
  ASSERT_EQ(read_bytes(first.get(), 58).size(), 58u);
  EXPECT_FALSE(connect_loopback(relay_->port()).valid());
}

TEST(LoopbackPeerUidTest, NamesTheConnectingUser) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueFd client = connect_loopback(ntohs(address.sin_port));
  ASSERT_TRUE(client.valid());
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  uid_t uid = 12345;
  std::string error;
  ASSERT_TRUE(loopback_peer_uid(accepted.get(), &uid, &error)) << error;
  EXPECT_EQ(uid, ::getuid());
  // A peer that has closed owns nothing any more.
  client.reset();
  EXPECT_TRUE(testing::wait_until(
      [&] { return !loopback_peer_uid(accepted.get(), &uid, &error); }, 5));
  EXPECT_TRUE(testing::contains(error, "no longer open")) << error;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_FALSE(loopback_peer_uid(a.get(), &uid, &error));
}

}  // namespace
}  // namespace agent
