#include "server.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "io.h"
#include "log.h"
#include "test_util.h"
#include "unix_socket.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::CapturedFd;
using testing::TempDir;

constexpr int kWaitMs = 5000;

// Polls `done` every 2 ms until it holds or `kWaitMs` has passed.
bool wait_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

UniqueFd connect_to(const std::string& path) {
  UnixAddress address;
  std::string error;
  if (!address.resolve(path, &error)) {
    ADD_FAILURE() << error;
    return UniqueFd();
  }
  UniqueFd fd = unix_stream_socket();
  if (::connect(fd.get(), address.addr(), address.length()) != 0) {
    ADD_FAILURE() << "connect: " << errno_text(errno);
    return UniqueFd();
  }
  return fd;
}

// True when the server closes the connection (end of stream) within the bound.
bool closed_by_server(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) != 1) return false;
  char c;
  return read_some(fd, &c, 1) == 0;
}

// Ends the client's side and waits until the server's handler has returned:
// everything the client sent has then been sorted.
bool finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  return closed_by_server(fd);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_logging(); }

  void TearDown() override {
    stop_server();
    reset_logging();
  }

  std::string socket_path() const { return dir_.path() + "/server.sock"; }

  void start_server(const std::string& path) {
    create_server(path);
    start_accept_loop();
  }

  void create_server(const std::string& path) {
    std::string error;
    server_ = AgentServer::create(path, &pool_, &status_, &error);
    ASSERT_NE(server_, nullptr) << error;
  }

  void start_accept_loop() {
    accept_ = std::thread([server = server_.get()] { server->start(); });
  }

  void stop_server() {
    if (!server_) return;
    server_->stop();
    accept_.join();
    EXPECT_TRUE(server_->wait_for_connections_closed(std::chrono::milliseconds(kWaitMs)));
    server_.reset();
  }

  std::vector<std::string> take_traces() {
    std::vector<std::string> out;
    for (std::string t = pool_.pop(); !t.empty(); t = pool_.pop()) out.push_back(t);
    return out;
  }

  // Oldest first.
  std::vector<std::string> take_statuses() {
    std::vector<std::string> out;
    for (std::string s; status_.pop_back(&s);) out.push_back(s);
    std::reverse(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  TracePool pool_{100};
  StatusBuffer status_;
  std::unique_ptr<AgentServer> server_;
  std::thread accept_;
};

using Texts = std::vector<std::string>;

const std::string kMark(1, NODE_SOCKET_MARK);

struct UnitCase {
  std::string unit;
  Texts traces;
  Texts statuses;
};

TEST_F(ServerTest, AcceptLoopGoesOnAfterAPollError) {
#if defined(__SANITIZE_ADDRESS__)
  // That build also checks dynamic types, and the check probes memory through
  // a pipe of its own, which the limit of one descriptor refuses.
  GTEST_SKIP() << "the undefined-behaviour checks need descriptors while the limit is 1";
#endif
  // Logging is not set up: the loop's warning goes to standard error.
  testing::CapturedFd err(2);
  create_server(socket_path());
  // poll() of the loop's two descriptors fails with EINVAL while the process
  // may have only one open. The loop starts under the limit: a poll already
  // waiting would not see it.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit one = saved;
  one.rlim_cur = 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &one), 0);
  start_accept_loop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  UniqueFd client = testing::connect_unix(socket_path(), 2);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(write_all(client.get(), "{\"after\": 1}"));
  ASSERT_TRUE(finish(client.get()));
  EXPECT_EQ(take_statuses(), Texts{"{\"after\": 1}"});
  EXPECT_NE(err.text().find("Node socket poll failed"), std::string::npos) << err.text();
}

TEST_F(ServerTest, SortsEachUnitIntoTracesOrOneStatus) {
  const std::string status_with_word =
      R"({"task_name":"t","rank_info_list":[{"msg":"bad operation"}]})";
  const std::vector<UnitCase> cases = {
      {"operation:send;dest:1operation:recv;src:0",
       {"operation:send;dest:1", "operation:recv;src:0"}, {}},
      {"rank3 operation:send", {"operationrank3 ", "operation:send"}, {}},
      {"operation", {}, {}},
      {"operationoperationoperation", {}, {}},
      {" \t\roperation:send; dest : 1\n\v\f", {"operation:send; dest : 1"}, {}},
      {status_with_word,
       {R"(operation{"task_name":"t","rank_info_list":[{"msg":"bad )",
        R"(operation"}]})"},
       {}},
      {R"({"a":1}{"b":2})", {}, {R"({"a":1}{"b":2})"}},
      {"\n {\"msg\":\"h\xc3\xa9llo\"}\r\n", {}, {"{\"msg\":\"h\xc3\xa9llo\"}"}},
      // Unicode white space is trimmed from trace texts only; U+200B is not
      // white space.
      {"\xe3\x80\x80\xc2\xa0operation:a\xe2\x80\xa8\x1f", {"operation:a"}, {}},
      {"\xc2\x85operation:x\xe2\x80\x8b", {"operation:x\xe2\x80\x8b"}, {}},
      {"\xc2\xa0{\"a\":1}\x1c", {}, {"\xc2\xa0{\"a\":1}\x1c"}},
  };
  start_server(socket_path());
  for (const UnitCase& c : cases) {
    UniqueFd client = connect_to(socket_path());
    ASSERT_TRUE(write_all(client.get(), c.unit));
    ASSERT_TRUE(finish(client.get())) << c.unit;
    EXPECT_EQ(take_traces(), c.traces) << c.unit;
    EXPECT_EQ(take_statuses(), c.statuses) << c.unit;
  }
}

// Each receive is one unit, and a connection that has sent a status message
// stays open with its handler waiting for the next one.
TEST_F(ServerTest, ConnectionStaysOpenBetweenMessages) {
  start_server(socket_path());
  UniqueFd client = connect_to(socket_path());
  ASSERT_TRUE(write_all(client.get(), R"({"rank":1})"));
  ASSERT_TRUE(wait_until([&] { return status_.size() == 1; }));
  ASSERT_TRUE(write_all(client.get(), "operation:send;dest:1"));
  ASSERT_TRUE(wait_until([&] { return pool_.size() == 1; }));
  ASSERT_TRUE(write_all(client.get(), "operation:recv;src:0"));
  ASSERT_TRUE(wait_until([&] { return pool_.size() == 2; }));

  EXPECT_EQ(server_->open_connections(), 1u);
  pollfd p = {client.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the server closed a connection in use";
  ASSERT_TRUE(write_all(client.get(), R"({"rank":2})"));
  ASSERT_TRUE(finish(client.get()));

  EXPECT_EQ(take_statuses(), (Texts{R"({"rank":1})", R"({"rank":2})"}));
  EXPECT_EQ(take_traces(), (Texts{"operation:send;dest:1", "operation:recv;src:0"}));
}

// Also as a connection's first unit: a line feed is not the marked form's
// first byte.
TEST_F(ServerTest, UnitOfWhiteSpaceOnlyEndsTheConnection) {
  start_server(socket_path());
  for (const bool first : {true, false}) {
    for (const std::string unit : {"\n", "\n\n\n", " \t\r\n\v\f"}) {
      UniqueFd client = connect_to(socket_path());
      if (!first) {
        ASSERT_TRUE(write_all(client.get(), R"({"before":1})"));
        ASSERT_TRUE(wait_until([&] { return status_.size() == 1; }));
      }
      ASSERT_TRUE(write_all(client.get(), unit));
      EXPECT_TRUE(closed_by_server(client.get()));  // without closing our side
      EXPECT_EQ(take_statuses(), first ? Texts{} : Texts{R"({"before":1})"});
    }
  }
  EXPECT_TRUE(server_->wait_for_connections_closed(std::chrono::milliseconds(kWaitMs)));
}

TEST_F(ServerTest, InvalidUtf8EndsOnlyThatConnection) {
  start_server(socket_path());
  CapturedFd err(2);
  UniqueFd other = connect_to(socket_path());
  ASSERT_TRUE(write_all(other.get(), "b1"));
  ASSERT_TRUE(wait_until([&] { return status_.size() == 1; }));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xff\xfeoperation:send", "byte 0xff in position 0: invalid start byte"},
      {"  operation:x\xe2\x82", "byte 0xe2 in position 11: unexpected end of data"},
      {"ab\xc3(", "byte 0xc3 in position 2: invalid continuation byte"},
  };
  for (const auto& [unit, diagnostic] : cases) {
    UniqueFd bad = connect_to(socket_path());
    ASSERT_TRUE(write_all(bad.get(), "kept"));
    ASSERT_TRUE(wait_until([&] { return status_.size() == 2; }));
    ASSERT_TRUE(write_all(bad.get(), unit));
    EXPECT_TRUE(closed_by_server(bad.get()));
    EXPECT_NE(err.text().find(diagnostic), std::string::npos) << err.text();
    EXPECT_EQ(pool_.size(), 0u);
    std::string kept;
    ASSERT_TRUE(status_.pop_back(&kept));
    EXPECT_EQ(kept, "kept");
  }
  // The connection opened before still delivers, and so does a new one.
  ASSERT_TRUE(write_all(other.get(), "b2"));
  ASSERT_TRUE(finish(other.get()));
  UniqueFd later = connect_to(socket_path());
  ASSERT_TRUE(write_all(later.get(), "c1"));
  ASSERT_TRUE(finish(later.get()));
  EXPECT_EQ(take_statuses(), (Texts{"b1", "b2", "c1"}));
  const std::string lines = err.text();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
}

// Writes `parts` one after another, each only once the server has received
// everything before it: each part is then at least one receive of its own.
void write_in_receives(int fd, const std::vector<std::string_view>& parts) {
  for (std::string_view part : parts) {
    ASSERT_TRUE(write_all(fd, part));
    ASSERT_TRUE(wait_until([fd] {
      int unread = -1;
      return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    }));
  }
}

// The marked stream of a tracing library: a lead mark, each trace ended by
// one, and a status among them (which a torn trace must never turn into).
struct MarkedStream {
  Texts traces = {"operation:MPI_Init;rank:0;size:2",
                  "operation:MPI_Barrier;rank:0;size:2",
                  "operation:MPI_Send;rank:0;dest:1;tag:7;count:4;size:2",
                  "operation:MPI_Barrier;rank:0;size:2",
                  "operation:MPI_Finalize;rank:0;size:2"};
  std::string status = R"({"task_name":"t","rank_info_list":[{"rank":3}]})";
  std::string text;

  MarkedStream() {
    text = kMark;
    for (size_t i = 0; i < traces.size(); ++i) {
      text += traces[i] + kMark;
      if (i == 2) text += status + kMark;
    }
  }
};

TEST_F(ServerTest, MarkedStreamSplitAtEveryOffsetYieldsTheSameTraces) {
  const MarkedStream stream;
  start_server(socket_path());
  const std::string_view all = stream.text;
  for (size_t cut = 1; cut < all.size(); ++cut) {
    UniqueFd client = connect_to(socket_path());
    write_in_receives(client.get(), {all.substr(0, cut), all.substr(cut)});
    ASSERT_TRUE(finish(client.get())) << cut;
    ASSERT_EQ(take_traces(), stream.traces) << "split at " << cut;
    ASSERT_EQ(take_statuses(), Texts{stream.status}) << "split at " << cut;
  }
}

TEST_F(ServerTest, MarkedStreamInManyReceivesYieldsTheSameTraces) {
  const MarkedStream stream;
  start_server(socket_path());
  std::mt19937 random(21);
  for (int round = 0; round < 20; ++round) {
    std::vector<size_t> cuts(2 + round % 5);
    for (size_t& cut : cuts) cut = 1 + random() % (stream.text.size() - 1);
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(stream.text.size());
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (size_t cut : cuts) {
      parts.push_back(std::string_view(stream.text).substr(from, cut - from));
      from = cut;
    }
    UniqueFd client = connect_to(socket_path());
    write_in_receives(client.get(), parts);
    ASSERT_TRUE(finish(client.get()));
    ASSERT_EQ(take_traces(), stream.traces) << "round " << round;
    ASSERT_EQ(take_statuses(), Texts{stream.status}) << "round " << round;
  }
}

// In the marked form empty pieces are no end; what is unfinished at the end
// is a cut trace, dropped with a warning; a tail too long for a unit ends the
// connection.
TEST_F(ServerTest, MarkedStreamKeepsOnlyFinishedPieces) {
  start_server(socket_path());
  CapturedFd err(2);
  {
    UniqueFd client = connect_to(socket_path());
    const std::string pieces[] = {kMark + kMark,          " \t\n" + kMark + kMark,
                                  "operation:a;rank:1" + kMark + kMark, "\r\n" + kMark,
                                  R"({"rank":1})" + kMark, "operation:b;ra"};
    write_in_receives(client.get(), std::vector<std::string_view>(std::begin(pieces), std::end(pieces)));
    ASSERT_TRUE(finish(client.get()));
    EXPECT_EQ(take_traces(), Texts{"operation:a;rank:1"});
    EXPECT_EQ(take_statuses(), Texts{R"({"rank":1})"});
    EXPECT_NE(err.text().find("closed in the middle of a trace: 14 bytes dropped"),
              std::string::npos) << err.text();
  }
  {
    UniqueFd client = connect_to(socket_path());
    write_in_receives(client.get(),
                      {kMark + "operation:c" + kMark, std::string(RequestHandler::MAX_UNIT, 'x')});
    EXPECT_TRUE(wait_until([&] { return pool_.size() == 1; }));
    pollfd p = {client.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0) << "a piece of MAX_UNIT bytes is allowed";
    ASSERT_TRUE(write_all(client.get(), "y"));
    EXPECT_TRUE(closed_by_server(client.get()));
    EXPECT_NE(err.text().find("more than 1048576 bytes without a mark"), std::string::npos)
        << err.text();
    EXPECT_EQ(take_traces(), Texts{"operation:c"});
    EXPECT_TRUE(take_statuses().empty());
  }
}

// Peers that each stop inside a long trace cannot make the master hold more
// than the node's budget in unfinished tails: the connection that would pass
// it is closed, with one warning for the lot; an ended connection's tail is
// given back.
TEST_F(ServerTest, UnfinishedTailsStayWithinTheNodeBudget) {
  start_server(socket_path());
  CapturedFd err(2);
  constexpr size_t kUnit = RequestHandler::MAX_UNIT;
  const size_t fit = TailBudget::NODE_BYTES / kUnit;
  const std::string tail = kMark + std::string(kUnit - 1, 'x');
  std::vector<UniqueFd> clients;
  size_t closed = 0;
  for (size_t i = 0; i < fit + 16; ++i) {
    clients.push_back(connect_to(socket_path()));
    const int fd = clients.back().get();
    const size_t before = server_->tail_bytes();
    write_all(fd, tail);  // fails when closed part-way
    // Until the server holds the whole tail (the bytes after the mark), or
    // has closed the connection: having read the bytes is not yet having
    // decided.
    ASSERT_TRUE(wait_until([&] {
      pollfd p = {fd, POLLIN, 0};
      return server_->tail_bytes() >= before + tail.size() - 1 || ::poll(&p, 1, 0) == 1;
    })) << i;
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) ++closed;
    ASSERT_LE(server_->tail_bytes(), TailBudget::NODE_BYTES);
  }
  EXPECT_EQ(closed, 16u);
  EXPECT_GE(server_->tail_bytes(), TailBudget::NODE_BYTES - fit);
  const std::string text = err.text();
  const size_t at = text.find("bytes of unfinished traces");
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("bytes of unfinished traces", at + 1), std::string::npos) << text;

  clients.clear();
  ASSERT_TRUE(server_->wait_for_connections_closed(std::chrono::milliseconds(kWaitMs)));
  EXPECT_EQ(server_->tail_bytes(), 0u);
  UniqueFd again = connect_to(socket_path());
  write_in_receives(again.get(), {tail, kMark});
  ASSERT_TRUE(finish(again.get()));
  EXPECT_EQ(take_statuses(), Texts{std::string(kUnit - 1, 'x')});
}

TEST_F(ServerTest, SocketFileIsPrivateAndRemovedOnDestruction) {
  start_server(socket_path());
  struct stat st;
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  stop_server();
  int rc = ::stat(socket_path().c_str(), &st);
  int err = errno;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ENOENT);
}

TEST_F(ServerTest, PathLongerThanASocketAddressIsReachedThroughItsDirectory) {
  const std::string dir = dir_.path() + "/" + std::string(150, 'd');
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string path = dir + "/server.sock";
  ASSERT_GT(path.size(), sizeof(sockaddr_un{}.sun_path));

  start_server(path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing was bound at a truncated path instead.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, Texts{std::string(150, 'd')});

  UniqueFd client = connect_to(path);
  ASSERT_TRUE(write_all(client.get(), "operation:send;dest:1"));
  ASSERT_TRUE(finish(client.get()));
  EXPECT_EQ(take_traces(), Texts{"operation:send;dest:1"});
  stop_server();
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST_F(ServerTest, CreateFailsWithTheReason) {
  const std::string missing = dir_.path() + "/missing/server.sock";
  const std::string taken = socket_path();
  testing::write_file(taken, "not a socket");
  for (const std::string& path : {missing, taken}) {
    std::string error;
    EXPECT_EQ(AgentServer::create(path, &pool_, &status_, &error), nullptr);
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
  // A file that was there before is not the server's to remove.
  EXPECT_EQ(testing::read_file(taken), "not a socket");
}

TEST_F(ServerTest, WaitsUntilEveryPeerHasClosed) {
  start_server(socket_path());
  UniqueFd a = connect_to(socket_path());
  UniqueFd b = connect_to(socket_path());
  ASSERT_TRUE(write_all(a.get(), "a"));
  ASSERT_TRUE(write_all(b.get(), "b"));
  ASSERT_TRUE(wait_until([&] { return status_.size() == 2; }));
  EXPECT_EQ(server_->open_connections(), 2u);
  EXPECT_FALSE(server_->wait_for_connections_closed(20ms));

  a.reset();
  ASSERT_TRUE(wait_until([&] { return server_->open_connections() == 1; }));
  EXPECT_FALSE(server_->wait_for_connections_closed(20ms));
  b.reset();
  EXPECT_TRUE(server_->wait_for_connections_closed(std::chrono::milliseconds(kWaitMs)));
  EXPECT_EQ(server_->open_connections(), 0u);
}

// The agent destroys its server while connection threads still run; they
// must not depend on the server object.
TEST_F(ServerTest, ConnectionOutlivesTheServerObject) {
  start_server(socket_path());
  UniqueFd client = connect_to(socket_path());
  ASSERT_TRUE(write_all(client.get(), "first"));
  ASSERT_TRUE(wait_until([&] { return status_.size() == 1; }));
  server_->stop();
  accept_.join();
  server_.reset();
  EXPECT_NE(::access(socket_path().c_str(), F_OK), 0);

  ASSERT_TRUE(write_all(client.get(), "second"));
  ASSERT_TRUE(finish(client.get()));
  EXPECT_EQ(take_statuses(), (Texts{"first", "second"}));
}

// Writers send without pausing, so messages of one connection may share a
// unit; none is lost, none is duplicated, each writer's order holds, and the
// pool keeps only its capacity of traces. Every status of a connection is
// kept, however many it sends, while the node's list has room.
TEST_F(ServerTest, ManyConcurrentWriters) {
  constexpr int kWriters = 8;  // of each kind
  constexpr int kMessages = 50;
  start_server(socket_path());
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 2 * kWriters; ++w) {
    writers.emplace_back([&, w] {
      UniqueFd fd = connect_to(socket_path());
      for (int n = 0; n < kMessages; ++n) {
        std::string id = std::to_string(w) + "," + std::to_string(n);
        std::string msg = w < kWriters ? "{\"s\":\"" + id + "\"}" : "operation:t;id:" + id;
        if (!write_all(fd.get(), msg)) ++failures;
      }
      if (!finish(fd.get())) ++failures;
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(failures, 0);

  std::map<int, std::vector<int>> seen;  // writer -> numbers in arrival order
  auto record = [&](const std::string& text, const std::string& prefix) {
    for (size_t at = text.find(prefix); at != std::string::npos;
         at = text.find(prefix, at + 1)) {
      int w = -1, n = -1;
      std::sscanf(text.c_str() + at + prefix.size(), "%d,%d", &w, &n);
      seen[w].push_back(n);
    }
  };
  for (const std::string& s : take_statuses()) record(s, "{\"s\":\"");
  const Texts traces = take_traces();
  EXPECT_EQ(traces.size(), 100u);
  for (const std::string& t : traces) {
    EXPECT_EQ(t.rfind("operation:t;id:", 0), 0u) << t;
    record(t, "id:");
  }
  std::vector<int> all(kMessages);
  for (int n = 0; n < kMessages; ++n) all[n] = n;
  for (int w = 0; w < 2 * kWriters; ++w) {
    const std::vector<int>& got = seen[w];
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "writer " << w;
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "writer " << w;
    if (w < kWriters) {
      EXPECT_EQ(got, all) << "writer " << w;
    }
  }
}

// A node of 768 ranks: every agent's status and every program's first trace
// arrive exactly once while all 1,535 connections stay open; then peers up to
// the bound are taken, and the one beyond it is told why and closed, which
// the log says once.
TEST_F(ServerTest, NodeOf768RanksKeepsEveryConnectionAndRefusesBeyondTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a node's worth of connections runs in the plain build";
#endif
  constexpr int kRanks = 768;
  // Both ends of every connection live in this process.
  constexpr unsigned long kDescriptors = 2 * AgentServer::MAX_CONNECTIONS + 256;
  if (raise_descriptor_limit(kDescriptors) < kDescriptors) {
    GTEST_SKIP() << "the hard limit on descriptors is below " << kDescriptors;
  }
  const std::string log = dir_.path() + "/agent.log";
  ASSERT_TRUE(config_logging(log));
  start_server(socket_path());
  std::vector<UniqueFd> peers;
  // The local master's own agent needs no connection: 767 agents.
  for (int rank = 1; rank < kRanks; ++rank) {
    peers.push_back(connect_to(socket_path()));
    ASSERT_TRUE(write_all(peers.back().get(), R"({"rank": )" + std::to_string(rank) + "}"));
  }
  for (int rank = 0; rank < kRanks; ++rank) {
    peers.push_back(connect_to(socket_path()));
    ASSERT_TRUE(write_all(peers.back().get(), "operation:MPI_Init;rank:" + std::to_string(rank)));
  }
  ASSERT_TRUE(wait_until([&] {
    return status_.size() == kRanks - 1 && pool_.size() == kRanks;
  })) << status_.size() << " statuses, " << pool_.size() << " traces";
  EXPECT_EQ(server_->open_connections(), 2u * kRanks - 1);
  std::vector<std::string> statuses = take_statuses();
  std::vector<std::string> traces = take_traces();
  std::sort(statuses.begin(), statuses.end());
  std::sort(traces.begin(), traces.end());
  std::vector<std::string> want_statuses, want_traces;
  for (int rank = 0; rank < kRanks; ++rank) {
    if (rank > 0) want_statuses.push_back(R"({"rank": )" + std::to_string(rank) + "}");
    want_traces.push_back("operation:MPI_Init;rank:" + std::to_string(rank));
  }
  std::sort(want_statuses.begin(), want_statuses.end());
  std::sort(want_traces.begin(), want_traces.end());
  EXPECT_EQ(statuses, want_statuses);
  EXPECT_EQ(traces, want_traces);

  while (peers.size() < AgentServer::MAX_CONNECTIONS) peers.push_back(connect_to(socket_path()));
  for (int beyond = 0; beyond < 2; ++beyond) {
    UniqueFd refused = connect_to(socket_path());
    pollfd p = {refused.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
    char text[256];
    const long n = ::recv(refused.get(), text, sizeof text, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)),
              NODE_SOCKET_REFUSAL + std::to_string(AgentServer::MAX_CONNECTIONS) +
                  " connections are open\n");
    EXPECT_TRUE(closed_by_server(refused.get()));
  }
  EXPECT_EQ(server_->open_connections(), AgentServer::MAX_CONNECTIONS);
  // No peer within the bound was closed.
  std::vector<pollfd> all;
  for (const UniqueFd& peer : peers) all.push_back({peer.get(), POLLIN | POLLRDHUP, 0});
  EXPECT_EQ(::poll(all.data(), all.size(), 0), 0);

  const std::string text = testing::read_file(log);
  size_t logged = 0;
  for (size_t at = text.find("Node socket connection refused"); at != std::string::npos;
       at = text.find("Node socket connection refused", at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, 1u) << text;
  peers.clear();
  stop_server();
  reset_logging();
}

TEST_F(ServerTest, LogsAtInfoAndDebugWithTheSystemsWording) {
  const std::string log = dir_.path() + "/agent.log";
  CapturedFd out(1);  // debug logging also goes to standard output
  ASSERT_TRUE(config_logging(log, true));
  start_server(socket_path());
  UniqueFd client = connect_to(socket_path());
  ASSERT_TRUE(write_all(client.get(), "operation:send;dest:1\n"));
  ASSERT_TRUE(finish(client.get()));

  const std::string text = testing::read_file(log);
  EXPECT_NE(text.find("[INFO]"), std::string::npos);
  EXPECT_NE(text.find("] Create uds server\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] Original data: operation:send;dest:1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[conn] [node_units:append_traces:"), std::string::npos) << text;
  EXPECT_NE(text.find("] Recevied trace: [operation:send;dest:1]\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace agent
