// Tests of the interposer library libdravi.so under the real MPI launcher: the
// trace texts that reach the agent's node socket server, and that the library
// never disturbs a program, whether it calls MPI or not.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "deploy_tree.h"
#include "io.h"
#include "relay.h"
#include "server.h"
#include "test_util.h"
#include "unix_socket.h"

namespace agent::testing {
namespace {

constexpr double kJobTimeout = 60;
constexpr double kArrivalTimeout = 10;
// Traces one round of mpi_ring makes on each rank.
constexpr size_t kTracesPerRound = 16;

// The launcher as it must run here: --allow-run-as-root because the tests may
// run as root (the alternative is OMPI_ALLOW_RUN_AS_ROOT=1 together with
// OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 in the environment); --oversubscribe for
// more ranks than cores; the isolated launcher starts the ranks on this host
// without ssh or rsh; ob1 over self and vader keeps the ranks' messages in
// shared memory.
std::vector<std::string> mpirun(int ranks, const std::vector<std::string>& program) {
  std::vector<std::string> argv = {MPIRUN_EXE,    "--allow-run-as-root", "--oversubscribe",
                                   "--mca",       "plm",                 "isolated",
                                   "--mca",       "pml",                 "ob1",
                                   "--mca",       "btl",                 "self,vader",
                                   "-np",         std::to_string(ranks)};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

std::vector<std::string> ring(int ranks, int rounds) {
  return mpirun(ranks, {MPI_RING_EXE, std::to_string(rounds)});
}

// The library preloaded (then `after`, when given), ROOT_DIR as given (unset
// for none). The launcher hands its environment on to the ranks, so it runs
// with the library too.
std::vector<std::string> traced_env(const std::optional<std::string>& root_dir,
                                    const std::string& after = "") {
  std::vector<std::string> extra = {std::string("LD_PRELOAD=") + DRAVI_LIB +
                                    (after.empty() ? "" : ":" + after)};
  if (root_dir) extra.push_back("ROOT_DIR=" + *root_dir);
  return clean_environment(extra);
}

std::string describe(const ProcessResult& r) {
  std::ostringstream out;
  out << "timed_out=" << r.timed_out << " exit=" << r.exit_status << " signal=" << r.signal
      << "\nstdout: " << r.out << "\nstderr: " << r.err;
  return out.str();
}

void expect_success(const ProcessResult& r) {
  EXPECT_FALSE(r.timed_out) << describe(r);
  EXPECT_EQ(r.signal, 0) << describe(r);
  EXPECT_EQ(r.exit_status, 0) << describe(r);
}

// `text` without the ASCII white space at its ends (the marks after traces).
std::string trim(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// `trace` without its pair `key`.
std::string without_pair(const std::string& trace, const std::string& key) {
  size_t at = trace.find(";" + key + ":");
  if (at == std::string::npos) return trace;
  size_t end = trace.find(';', at + 1);
  return trace.substr(0, at) + (end == std::string::npos ? "" : trace.substr(end));
}

// `trace` without the site of its call, which it ends with: where a test
// program calls MPI depends on how it was compiled (DraviTest.SaysWhere...
// checks sites).
std::string without_site(const std::string& trace) {
  return trace.substr(0, trace.find(";site_module:"));
}

// How many calls a trace stands for.
long long calls_of(const Json& trace) {
  return trace.contains("calls") ? std::stoll(trace["calls"].get<std::string>()) : 1;
}

// An announcement of a call that lasts, or of a thread out of calls: not a
// call of its own.
bool is_announcement(const Json& trace) {
  return trace.contains("lasted") || trace.contains("returned");
}

// The agent's own node socket server, collecting what the job sends.
class NodeSocket {
 public:
  explicit NodeSocket(const std::string& dir, bool keep_sites = false) : keep_sites_(keep_sites) {
    std::string error;
    server_ = AgentServer::create(dir + "/server.sock", &pool_, &statuses_, &error);
    if (!server_) throw std::runtime_error(error);
    accept_ = std::thread([server = server_.get()] { server->start(); });
  }
  ~NodeSocket() { stop(); }

  // Waits (bounded) until traces of `expected` calls have arrived and every
  // peer has closed its connection; the trace texts by the rank they name, in
  // their order of arrival, one for each call a trace stands for (without
  // `calls`), announcements left out.
  std::map<int, std::vector<std::string>> traces_by_rank(size_t expected) {
    std::map<int, std::vector<std::string>> by_rank;
    size_t calls = 0;
    auto take = [&] {
      while (pool_.size() > 0) {
        std::string trace = text(pool_.pop());
        Json map = NodeRelay::parse_trace(trace);
        if (is_announcement(map)) continue;
        int rank = map.contains("rank") ? std::stoi(map["rank"].get<std::string>()) : -1;
        by_rank[rank].insert(by_rank[rank].end(), calls_of(map), without_pair(trace, "calls"));
        calls += calls_of(map);
      }
      return calls >= expected;
    };
    wait_until(take, kArrivalTimeout);
    stop();
    take();
    return by_rank;
  }

  // Every trace not taken yet, trimmed (and without its site unless kept),
  // in their order of arrival, once every
  // peer has closed its connection (bounded).
  std::vector<std::string> all_traces() {
    stop();
    return take_traces();
  }

  // The traces that arrived since the last call, trimmed, in their order of
  // arrival.
  std::vector<std::string> take_traces() {
    std::vector<std::string> traces;
    while (pool_.size() > 0) traces.push_back(text(pool_.pop()));
    return traces;
  }

  size_t status_messages() const { return statuses_.size(); }
  size_t traces_so_far() const { return pool_.size(); }

 private:
  std::string text(const std::string& trace) const {
    return keep_sites_ ? trim(trace) : without_site(trim(trace));
  }

  void stop() {
    if (!server_) return;
    server_->stop();
    accept_.join();
    EXPECT_TRUE(server_->wait_for_connections_closed(std::chrono::seconds(5)));
    server_.reset();
  }

  const bool keep_sites_;
  TracePool pool_{100000};
  StatusBuffer statuses_;
  std::unique_ptr<AgentServer> server_;
  std::thread accept_;
};

// A listening socket that nobody serves: connections wait in its queue and
// what they send stays in their buffers until taken.
class QuietListener {
 public:
  explicit QuietListener(const std::string& path) {
    UnixAddress address;
    std::string error;
    if (!address.resolve(path, &error)) throw std::runtime_error(error);
    socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::bind(socket_.get(), address.addr(), address.length()) != 0 ||
        ::listen(socket_.get(), 16) != 0) {
      throw std::runtime_error("listen on " + path + ": " + errno_text(errno));
    }
  }

  int fd() const { return socket_.get(); }

  // Waits (bounded) for a connection, leaves it unread for `stall`, then
  // reads it to its end, or until `until` has arrived when it is not empty.
  std::string read_one(std::chrono::milliseconds stall, const std::string& until = "") {
    pollfd waiting = {socket_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(kJobTimeout * 1000)) != 1) return "";
    UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::this_thread::sleep_for(stall);
    std::string data;
    char buf[65536];
    while (until.empty() || data.find(until) == std::string::npos ||
           data.back() != NODE_SOCKET_MARK) {
      pollfd readable = {peer.get(), POLLIN, 0};
      if (::poll(&readable, 1, static_cast<int>(kArrivalTimeout * 1000)) != 1) break;
      long n = ::recv(peer.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }

  // Accepts every waiting connection; what each had sent so far.
  std::vector<std::string> take_connections() {
    std::vector<std::string> sent;
    for (;;) {
      UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) return sent;
      std::string data;
      char buf[65536];
      long n;
      while ((n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        data.append(buf, static_cast<size_t>(n));
      }
      sent.push_back(data);
    }
  }

 private:
  UniqueFd socket_;
};

// The traces of one connection's stream: it opens with the mark, and every
// piece up to a mark is one trace (a tail that a full socket did not take
// before the process ended is not).
std::vector<Json> parse_stream(const std::string& data) {
  std::vector<Json> traces;
  EXPECT_EQ(data.substr(0, 1), std::string(1, NODE_SOCKET_MARK)) << data.substr(0, 100);
  for (size_t at = 1; at < data.size();) {
    size_t end = data.find(NODE_SOCKET_MARK, at);
    if (end == std::string::npos) break;
    const std::string piece = data.substr(at, end - at);
    EXPECT_EQ(piece.rfind("operation:MPI_", 0), 0u) << piece;
    traces.push_back(NodeRelay::parse_trace(piece));
    at = end + 1;
  }
  return traces;
}

// What a trace of a call on MPI_COMM_WORLD says of it on `rank`.
std::string on_world(int rank) { return ";comm:0;comm_rank:" + std::to_string(rank); }

// `trace` with the identities of communicators other than MPI_COMM_WORLD
// written "#": they are derived numbers (DraviTest.NamesEachCommunicator...
// checks them).
std::string derived_as_hash(const std::string& trace) {
  static const std::regex derived(";comm:[1-9][0-9]*");
  return std::regex_replace(trace, derived, ";comm:#");
}

std::vector<std::string> derived_as_hash(const std::vector<std::string>& traces) {
  std::vector<std::string> out;
  for (const std::string& t : traces) out.push_back(derived_as_hash(t));
  return out;
}

// The trace texts of one round of mpi_ring on `rank` of `size` ranks.
std::vector<std::string> round_traces(int rank, int size) {
  const std::string r = ";rank:" + std::to_string(rank);
  const std::string n = ";size:" + std::to_string(size) + on_world(rank);
  const std::string next = std::to_string((rank + 1) % size);
  const std::string previous = std::to_string((rank + size - 1) % size);
  const std::string me = std::to_string(rank);
  std::vector<std::string> token = {
      "operation:MPI_Send" + r + ";dest:" + next + ";tag:7;count:4" + n + ";peer:" + next,
      "operation:MPI_Recv" + r + ";source:" + previous + ";tag:7;count:4" + n + ";peer:" +
          previous};
  if (rank != 0) std::swap(token[0], token[1]);
  std::vector<std::string> out = token;
  for (std::string rest : {
           "operation:MPI_Isend" + r + ";dest:" + next + ";tag:8;count:2" + n + ";peer:" + next,
           "operation:MPI_Irecv" + r + ";source:" + previous + ";tag:8;count:2" + n + ";peer:" +
               previous,
           "operation:MPI_Waitall" + r + ";count:2;req_op:MPI_Isend,MPI_Irecv;req_peer:" + next +
               "," + previous + ";req_tag:8,8;req_comm:0,0;req_comm_rank:" + me + "," + me,
           "operation:MPI_Irecv" + r + ";source:" + next + ";tag:9;count:1" + n + ";peer:" + next,
           "operation:MPI_Isend" + r + ";dest:" + previous + ";tag:9;count:1" + n + ";peer:" +
               previous,
           "operation:MPI_Wait" + r + ";req_op:MPI_Irecv;req_peer:" + next +
               ";req_tag:9;req_comm:0;req_comm_rank:" + me,
           "operation:MPI_Wait" + r + ";req_op:MPI_Isend;req_peer:" + previous +
               ";req_tag:9;req_comm:0;req_comm_rank:" + me,
           "operation:MPI_Barrier" + r + n,
           "operation:MPI_Bcast" + r + ";root:0;count:3" + n,
           "operation:MPI_Reduce" + r + ";root:0;count:1" + n,
           "operation:MPI_Allreduce" + r + ";count:1" + n,
           "operation:MPI_Gather" + r + ";root:0;count:1" + n,
           "operation:MPI_Scatter" + r + ";root:0;count:1" + n,
           "operation:MPI_Alltoall" + r + ";count:1" + n,
       }) {
    out.push_back(rest);
  }
  return out;
}

class DraviTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// The trace texts of a whole run of mpi_ring, by rank.
std::map<int, std::vector<std::string>> ring_traces(int ranks, int rounds) {
  std::map<int, std::vector<std::string>> expected;
  for (int rank = 0; rank < ranks; ++rank) {
    const std::string tail = ";rank:" + std::to_string(rank) + ";size:" + std::to_string(ranks);
    expected[rank].push_back("operation:MPI_Init" + tail);
    for (int round = 0; round < rounds; ++round) {
      for (const std::string& t : round_traces(rank, ranks)) expected[rank].push_back(t);
    }
    expected[rank].push_back("operation:MPI_Finalize" + tail);
  }
  return expected;
}

TEST_F(DraviTest, TracesEveryWrappedCallOfEachRankInOrder) {
  constexpr int kRanks = 4, kRounds = 2;
  NodeSocket node(dir_.path());
  const auto env = traced_env(dir_.path());
  expect_success(run_process(ring(kRanks, kRounds), kJobTimeout, &env));

  auto by_rank = node.traces_by_rank(kRanks * (kRounds * kTracesPerRound + 2));
  EXPECT_EQ(node.status_messages(), 0u) << "a unit without a trace reached the server";
  EXPECT_EQ(by_rank, ring_traces(kRanks, kRounds));
}

// Another profiling tool preloaded after the library sees every call the
// program makes (and none of the library's own), and the program's results
// are unchanged (mpi_ring checks each).
TEST_F(DraviTest, ASecondProfilingToolSeesEveryCall) {
  constexpr int kRanks = 2, kRounds = 3;
  NodeSocket node(dir_.path());
  const auto env = traced_env(dir_.path(), COUNT_TOOL_LIB);
  ProcessResult r = run_process(ring(kRanks, kRounds), kJobTimeout, &env);
  expect_success(r);

  EXPECT_EQ(node.traces_by_rank(kRanks * (kRounds * kTracesPerRound + 2)),
            ring_traces(kRanks, kRounds));
  for (int rank = 0; rank < kRanks; ++rank) {
    EXPECT_TRUE(contains(r.out, "count_tool rank " + std::to_string(rank) +
                                    ": MPI_Send 3 MPI_Recv 3 MPI_Barrier 3 "
                                    "MPI_Allreduce 3 MPI_Finalize 1\n"))
        << r.out;
  }
}

// errno after each wrapped call is what the call leaves without the library,
// the first call included, whether the node socket is there or not.
TEST_F(DraviTest, KeepsErrnoOfEveryCall) {
  const std::vector<std::string> probe = mpirun(1, {DRAVI_PROBE_EXE, "errno"});
  const auto plain_env = clean_environment();
  ProcessResult plain = run_process(probe, kJobTimeout, &plain_env);
  expect_success(plain);
  EXPECT_TRUE(contains(plain.out, "MPI_Barrier errno=4242\n")) << plain.out;
  EXPECT_TRUE(contains(plain.out, "MPI_Finalize errno=")) << plain.out;

  NodeSocket node(dir_.path());
  for (const std::string& root_dir : {dir_.path(), dir_.path() + "/missing"}) {
    SCOPED_TRACE("ROOT_DIR=" + root_dir);
    const auto env = traced_env(root_dir);
    ProcessResult traced = run_process(probe, kJobTimeout, &env);
    expect_success(traced);
    EXPECT_EQ(traced.out, plain.out);
  }
  EXPECT_EQ(node.traces_by_rank(4)[0].size(), 4u);
}

// errno after a call is what the real call left, under each MPI, from C and
// from Fortran, each call made with errno set: MPI_File_open sets it
// (differently under each MPI) when it creates a file, and from C when it
// fails for a missing file or MPI_MODE_EXCL; the other calls leave the
// program's.
TEST_F(DraviTest, ErrnoAfterACallIsWhatTheRealCallLeft) {
  struct Case {
    std::string name;
    std::vector<std::string> launch;
    std::string library;
  };
  const std::string c_program = std::string(MPICC_DIR) + "/dravi_errno";
  std::vector<Case> cases = {{"Open MPI C", mpirun(1, {c_program}), DRAVI_LIB},
                             {"Open MPI Fortran", mpirun(1, {DRAVI_ERRNO_FORTRAN_EXE}),
                              DRAVI_LIB}};
#if defined(DRAVI_MPICC_MPICH) && defined(MPIEXEC_MPICH_EXE)
  cases.push_back({"MPICH C", {MPIEXEC_MPICH_EXE, "-n", "1", c_program + "_mpich"},
                   DRAVI_MPICH_LIB});
#endif
#ifdef DRAVI_ERRNO_FORTRAN_MPICH_EXE
  cases.push_back({"MPICH Fortran", {MPIEXEC_MPICH_EXE, "-n", "1", DRAVI_ERRNO_FORTRAN_MPICH_EXE},
                   DRAVI_MPICH_LIB});
#endif
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir files;
    c.launch.push_back(files.path());
    const auto plain_env = clean_environment();
    ProcessResult plain = run_process(c.launch, kJobTimeout, &plain_env);
    expect_success(plain);
    // The case shows a wrapper's fault only when the open sets errno.
    std::smatch opened;
    ASSERT_TRUE(std::regex_search(plain.out, opened,
                                  std::regex("MPI_File_open created errno=([0-9]+)\n")))
        << plain.out;
    ASSERT_NE(opened[1], "4242") << plain.out;

    TempDir root;
    NodeSocket node(root.path());
    const auto env = clean_environment({"LD_PRELOAD=" + c.library, "ROOT_DIR=" + root.path()});
    ProcessResult traced = run_process(c.launch, kJobTimeout, &env);
    expect_success(traced);
    EXPECT_EQ(traced.out, plain.out);
    // The library was there and traced the opens.
    const std::vector<std::string> traces = node.all_traces();
    EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [](const std::string& t) {
      return t.rfind("operation:MPI_File_open;", 0) == 0;
    })) << traces.size() << " traces";
  }
}

// The size of a communicator is traced once a call on it has succeeded; the
// library asks nothing at entry that could fail, so the program's error
// handler runs once for a bad communicator, as without the library, and a
// freed communicator's handle reused by a new one is not taken for the old.
TEST_F(DraviTest, AsksNothingThatRaisesTheProgramsErrorHandler) {
  const std::vector<std::string> probe = mpirun(2, {DRAVI_PROBE_EXE, "comms"});
  const auto plain_env = clean_environment();
  ProcessResult plain = run_process(probe, kJobTimeout, &plain_env);
  expect_success(plain);
  EXPECT_EQ(plain.out,
            "errors 1, MPI_Barrier on MPI_COMM_NULL failed\n"
            "errors 1, MPI_Barrier on MPI_COMM_NULL failed\n");

  NodeSocket node(dir_.path());
  const auto env = traced_env(dir_.path());
  ProcessResult traced = run_process(probe, kJobTimeout, &env);
  expect_success(traced);
  EXPECT_EQ(traced.out, plain.out);
  auto by_rank = node.traces_by_rank(22);
  for (int rank : {0, 1}) {
    const std::string r = ";rank:" + std::to_string(rank);
    // The communicators the program makes are known from their making on;
    // the rank's own one (size 1) may have the freed duplicate's handle.
    const std::string world = on_world(rank), made = ";comm:#;comm_rank:" + std::to_string(rank);
    EXPECT_EQ(derived_as_hash(by_rank[rank]),
              (std::vector<std::string>{
                  "operation:MPI_Init" + r + ";size:2",
                  "operation:MPI_Comm_dup" + r + ";size:2" + world,
                  "operation:MPI_Barrier" + r + ";size:2" + made,
                  "operation:MPI_Barrier" + r + ";size:2" + made,
                  "operation:MPI_Comm_idup" + r + ";size:2" + world,
                  "operation:MPI_Wait" + r + ";req_op:MPI_Comm_idup;req_peer:all;req_tag:-;"
                      "req_comm:0;req_comm_rank:" + std::to_string(rank),
                  "operation:MPI_Barrier" + r + ";size:2" + made,
                  "operation:MPI_Comm_split" + r + ";color:" + std::to_string(rank) +
                      ";key:0;size:2" + world,
                  "operation:MPI_Barrier" + r + ";size:1;comm:#;comm_rank:0",
                  "operation:MPI_Barrier" + r + ";size:-1",
                  "operation:MPI_Finalize" + r + ";size:2",
              }))
        << "rank " << rank;
  }
}

// A child forked by rank 0 stops tracing: whether it exits at once or lives
// on, the parent's stream holds exactly the parent's traces, and the child
// does not hold the connection open after the parent has ended.
TEST_F(DraviTest, AForkedChildLeavesTheParentsStreamAlone) {
  for (const std::string how : {"exit", "stay"}) {
    SCOPED_TRACE(how);
    const std::string pid_file = dir_.path() + "/child-" + how;
    NodeSocket node(dir_.path());
    const auto env = traced_env(dir_.path());
    expect_success(run_process(mpirun(2, {DRAVI_PROBE_EXE, "fork", how, pid_file}),
                               kJobTimeout, &env));
    int child = 0;
    if (how == "stay") {
      ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).empty(); }, kArrivalTimeout));
      child = std::stoi(read_file(pid_file));
      EXPECT_EQ(::kill(child, 0), 0) << "the child should still run";
    }
    // traces_by_rank also waits until every connection has closed.
    auto by_rank = node.traces_by_rank(12);
    if (child > 0) ::kill(child, SIGKILL);
    for (int rank : {0, 1}) {
      const std::string tail = ";rank:" + std::to_string(rank) + ";size:2";
      std::vector<std::string> expected(4, "operation:MPI_Barrier" + tail + on_world(rank));
      expected.insert(expected.begin(), "operation:MPI_Init" + tail);
      expected.push_back("operation:MPI_Finalize" + tail);
      EXPECT_EQ(by_rank[rank], expected) << "rank " << rank;
    }
    EXPECT_EQ(by_rank.size(), 2u);
  }
}

// Another thread forks while the first traced call opens the node socket:
// the child must not inherit a held lock, and its traced call must return
// (the preloaded helper ends the job with status 3 when it does not).
TEST_F(DraviTest, AChildForkedDuringTheFirstTraceIsNotStuck) {
  NodeSocket node(dir_.path());
  const auto env = traced_env(dir_.path(), FORK_IN_FIRST_TRACE_LIB);
  expect_success(run_process(ring(1, 1), kJobTimeout, &env));
  EXPECT_EQ(node.traces_by_rank(kTracesPerRound + 2), ring_traces(1, 1));
}

// A program that computes for a long time after its last MPI call: the
// traces of its calls arrive during the computation, not at its end.
TEST_F(DraviTest, TracesArriveWhileTheProgramComputes) {
  constexpr int kComputeSeconds = 8;
  const std::string marker = dir_.path() + "/computing";
  NodeSocket node(dir_.path());
  const auto env = traced_env(dir_.path());
  BackgroundProcess job(
      mpirun(1, {DRAVI_PROBE_EXE, "compute", std::to_string(kComputeSeconds), marker}), &env);
  ASSERT_TRUE(wait_until([&] { return ::access(marker.c_str(), F_OK) == 0; }, kJobTimeout))
      << job.err();
  EXPECT_TRUE(wait_until([&] { return node.traces_so_far() == 2; }, 2.0));
  EXPECT_TRUE(job.wait(0).timed_out) << "the computation ended too soon to tell";
  expect_success(job.wait(kJobTimeout));
  auto by_rank = node.traces_by_rank(3);
  EXPECT_EQ(by_rank[0], (std::vector<std::string>{"operation:MPI_Init;rank:0;size:1",
                                                  "operation:MPI_Barrier;rank:0;size:1" +
                                                      on_world(0),
                                                  "operation:MPI_Finalize;rank:0;size:1"}));
}

// Four threads per rank call MPI at once: every trace arrives whole. A rank's
// traces stay well below what a socket buffer holds (some 270 short sends with
// the default 208 KiB), so none is dropped however slowly the server reads.
TEST_F(DraviTest, TracesConcurrentCallsOfAThreadedProgram) {
  constexpr int kThreads = 4, kSends = 25;
  NodeSocket node(dir_.path());
  const auto env = traced_env(dir_.path());
  expect_success(run_process(mpirun(2, {MPI_RING_EXE, "threads", std::to_string(kSends)}),
                             kJobTimeout, &env));

  auto by_rank = node.traces_by_rank(2 * (kThreads * kSends + 3));
  EXPECT_EQ(node.status_messages(), 0u);
  for (int rank : {0, 1}) {
    const std::string r = ";rank:" + std::to_string(rank);
    std::vector<std::string> expected = {
        "operation:MPI_Init_thread" + r + ";required:3;provided:3;size:2"};
    for (int tag = 0; tag < kThreads; ++tag) {
      const std::string call = rank == 0 ? "operation:MPI_Send" + r + ";dest:1"
                                         : "operation:MPI_Recv" + r + ";source:0";
      expected.insert(expected.end(), kSends,
                      call + ";tag:" + std::to_string(tag) + ";count:1;size:2" +
                          on_world(rank) + ";peer:" + std::to_string(1 - rank));
    }
    expected.push_back("operation:MPI_Barrier" + r + ";size:2" + on_world(rank));
    expected.push_back("operation:MPI_Finalize" + r + ";size:2");

    // The sending threads' traces name them, one thread for each tag; the
    // thread that traced first (the main thread) goes unnamed.
    std::vector<std::string> got;
    std::map<std::string, std::string> thread_of_tag;
    std::set<std::string> threads;
    for (const std::string& trace : by_rank[rank]) {
      Json map = NodeRelay::parse_trace(trace);
      got.push_back(without_pair(trace, "thread"));
      if (map["operation"] != "MPI_Send" && map["operation"] != "MPI_Recv") {
        EXPECT_FALSE(map.contains("thread")) << trace;
        continue;
      }
      ASSERT_TRUE(map.contains("thread")) << trace;
      auto [known, added] = thread_of_tag.emplace(map["tag"], map["thread"]);
      EXPECT_EQ(known->second, map["thread"]) << trace;
      if (added) threads.insert(known->second);
    }
    EXPECT_EQ(threads.size(), static_cast<size_t>(kThreads)) << "rank " << rank;
    ASSERT_EQ(got.size(), expected.size()) << "rank " << rank;
    EXPECT_EQ(got.front(), expected.front());
    EXPECT_EQ(got[got.size() - 2], expected[expected.size() - 2]);
    EXPECT_EQ(got.back(), expected.back());
    // The threads' calls interleave in any order.
    std::sort(got.begin() + 1, got.end() - 2);
    EXPECT_EQ(got, expected) << "rank " << rank;
  }
}

// Rank 0 waits in one call of each family for rank 1, which joins only once
// the trace of that call has reached the node socket. A communicator made by
// a wrapped call is known with its size at its first call.
TEST_F(DraviTest, ARankWaitingInACallOfEachFamilyHasSentThatCall) {
  const std::vector<std::string> steps = {
      "operation:MPI_Sendrecv;rank:0;dest:1;tag:5;source:1;recvtag:6;count:1;size:2;comm:0;"
      "comm_rank:0;peer:1,1",
      "operation:MPI_Mprobe;rank:0;source:1;tag:8;size:2;comm:0;comm_rank:0;peer:1",
      "operation:MPI_Waitany;rank:0;count:1;req_op:MPI_Irecv;req_peer:1;req_tag:9;req_comm:0;"
      "req_comm_rank:0",
      "operation:MPI_Allgather;rank:0;count:1;size:2;comm:0;comm_rank:0",
      "operation:MPI_Comm_dup;rank:0;size:2;comm:0;comm_rank:0",
      "operation:MPI_Barrier;rank:0;size:2;comm:#;comm_rank:0",
      "operation:MPI_Cart_create;rank:0;ndims:1;size:2;comm:0;comm_rank:0",
      "operation:MPI_Neighbor_allgather;rank:0;count:1;size:2;comm:#;comm_rank:0",
      "operation:MPI_Win_create;rank:0;size:2;comm:0;comm_rank:0",
      "operation:MPI_Win_fence;rank:0",
      // Open MPI's MPI_MODE_CREATE | MPI_MODE_RDWR.
      "operation:MPI_File_open;rank:0;amode:9;size:2;comm:0;comm_rank:0",
      "operation:MPI_File_write_at_all;rank:0;offset:0;count:1",
  };
  const std::string base = dir_.path() + "/step";
  NodeSocket node(dir_.path());
  const auto env = traced_env(dir_.path());
  BackgroundProcess job(mpirun(2, {DRAVI_WAITS_EXE, base}), &env);
  std::vector<std::string> arrived;
  for (size_t step = 1; step <= steps.size(); ++step) {
    const std::string& expected = steps[step - 1];
    const std::string marker = base + "." + std::to_string(step);
    ASSERT_TRUE(wait_until([&] { return ::access(marker.c_str(), F_OK) == 0; }, kJobTimeout))
        << expected << "\n" << job.err();
    EXPECT_TRUE(wait_until(
        [&] {
          for (std::string& t : node.take_traces()) arrived.push_back(derived_as_hash(t));
          return std::find(arrived.begin(), arrived.end(), expected) != arrived.end();
        },
        kArrivalTimeout))
        << expected;
    std::ofstream(base + ".go." + std::to_string(step)).close();
  }
  expect_success(job.wait(kJobTimeout));
}

// Fortran programs, `use mpi` and `use mpi_f08`: each call arrives once, from
// each rank, under Open MPI (whose Fortran calls pass no C wrapper) and MPICH
// (whose Fortran calls do).
std::vector<std::string> fortran_job_traces(int rank) {
  const std::string r = ";rank:" + std::to_string(rank);
  const std::string peer = std::to_string(1 - rank);
  std::vector<std::string> token = {
      "operation:MPI_Send" + r + ";dest:" + peer + ";tag:7;count:1;size:2" + on_world(rank) +
          ";peer:" + peer,
      "operation:MPI_Recv" + r + ";source:" + peer + ";tag:7;count:1;size:2" + on_world(rank) +
          ";peer:" + peer};
  if (rank == 1) std::swap(token[0], token[1]);
  return {"operation:MPI_Init" + r + ";size:2",
          token[0],
          token[1],
          "operation:MPI_Barrier" + r + ";size:2" + on_world(rank),
          "operation:MPI_Allreduce" + r + ";count:1;size:2" + on_world(rank),
          "operation:MPI_Comm_split" + r + ";color:0;key:" + std::to_string(rank) + ";size:2" +
              on_world(rank),
          // The communicator split off is known from the call that made it.
          "operation:MPI_Barrier" + r + ";size:2;comm:#;comm_rank:" + std::to_string(rank),
          "operation:MPI_Finalize" + r + ";size:2"};
}

TEST_F(DraviTest, TracesEachFortranCallOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> launch;
    std::string library;
  };
  std::vector<Case> cases = {{"use mpi", mpirun(2, {FORTRAN_JOB_EXE}), DRAVI_LIB},
                             {"use mpi_f08", mpirun(2, {FORTRAN_JOB_F08_EXE}), DRAVI_LIB}};
#ifdef FORTRAN_JOB_MPICH_EXE
  cases.push_back({"MPICH", {MPIEXEC_MPICH_EXE, "-n", "2", FORTRAN_JOB_MPICH_EXE},
                   DRAVI_MPICH_LIB});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    NodeSocket node(root.path());
    const auto env = clean_environment(
        {"LD_PRELOAD=" + c.library, "ROOT_DIR=" + root.path()});
    ProcessResult r = run_process(c.launch, kJobTimeout, &env);
    expect_success(r);
    EXPECT_NE(r.out.find("sum 1"), std::string::npos) << describe(r);
    auto by_rank = node.traces_by_rank(16);
    ASSERT_EQ(by_rank.size(), 2u);
    for (int rank : {0, 1}) {
      std::vector<std::string> got;
      for (const std::string& t : by_rank[rank]) got.push_back(derived_as_hash(trim(t)));
      EXPECT_EQ(got, fortran_job_traces(rank)) << "rank " << rank;
    }
  }
}

// The function of `module` that holds the call whose return address is
// `offset`, as binutils reads the file.
std::string function_at(const std::string& module, const std::string& offset) {
  std::ostringstream before;
  before << "0x" << std::hex << (std::stoull(offset, nullptr, 16) - 1);
  ProcessResult r = run_process({ADDR2LINE_EXE, "-f", "-e", module, before.str()}, 30);
  return r.out.substr(0, r.out.find('\n'));
}

// A module path as a trace carries it: %XX for a byte that could end the
// pair or the trace.
std::string unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Each call's trace says where the program made it: the program's own file
// and, in it, the return address of the call, in the function that made it;
// for Fortran the program's, not the MPI's Fortran binding's, under each
// MPI. The same call made from two places is never folded into one trace. A
// path with the node socket's separators in it arrives whole.
TEST_F(DraviTest, SaysWhereInTheProgramEachCallWasMade) {
  const std::string odd_dir = dir_.path() + "/an operation;with: 100% of\tthem";
  std::filesystem::create_directory(odd_dir);
  const std::string odd_probe = odd_dir + "/dravi_probe";
  std::filesystem::copy_file(DRAVI_PROBE_EXE, odd_probe);
  struct Case {
    std::string name;
    std::vector<std::string> launch;
    std::string library, program;
    size_t calls;
  };
  std::vector<Case> cases = {
      {"C", mpirun(2, {DRAVI_PROBE_EXE, "sites", "50", "3"}), DRAVI_LIB, DRAVI_PROBE_EXE, 604},
      {"C, odd path", mpirun(2, {odd_probe, "sites", "50", "3"}), DRAVI_LIB, odd_probe, 604},
      {"use mpi", mpirun(2, {FORTRAN_JOB_EXE}), DRAVI_LIB, FORTRAN_JOB_EXE, 16},
      {"use mpi_f08", mpirun(2, {FORTRAN_JOB_F08_EXE}), DRAVI_LIB, FORTRAN_JOB_F08_EXE, 16}};
#ifdef FORTRAN_JOB_MPICH_EXE
  cases.push_back({"MPICH use mpi", {MPIEXEC_MPICH_EXE, "-n", "2", FORTRAN_JOB_MPICH_EXE},
                   DRAVI_MPICH_LIB, FORTRAN_JOB_MPICH_EXE, 16});
#endif
#ifdef DRAVI_PROBE_MPICH_EXE
  cases.push_back({"MPICH C",
                   {MPIEXEC_MPICH_EXE, "-n", "2", DRAVI_PROBE_MPICH_EXE, "sites", "50", "3"},
                   DRAVI_MPICH_LIB, DRAVI_PROBE_MPICH_EXE, 604});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    NodeSocket node(root.path(), /*keep_sites=*/true);
    const auto env = clean_environment({"LD_PRELOAD=" + c.library, "ROOT_DIR=" + root.path()});
    expect_success(run_process(c.launch, kJobTimeout, &env));
    const std::string program = std::filesystem::canonical(c.program);
    std::map<std::string, long long> calls_in;  // by function
    std::map<std::string, std::string> function_of;  // by offset: binutils is run once for each
    for (const auto& [rank, traces] : node.traces_by_rank(c.calls)) {
      for (const std::string& text : traces) {
        Json trace = NodeRelay::parse_trace(text);
        ASSERT_EQ(unescaped(trace.value("site_module", "")), program) << text;
        ASSERT_TRUE(trace.contains("site_build_id")) << text;
        const std::string offset = trace["site_offset"];
        if (!function_of.contains(offset)) function_of[offset] = function_at(program, offset);
        calls_in[function_of[offset]] += 1;
      }
    }
    if (c.program == FORTRAN_JOB_EXE || c.program == FORTRAN_JOB_F08_EXE ||
        c.name == "MPICH use mpi") {
      // All of the program's calls are in its main program.
      EXPECT_EQ(calls_in, (std::map<std::string, long long>{{"MAIN__", 16}}));
    } else {
      // Folded runs are counted out, one entry per call.
      EXPECT_EQ(calls_in["barrier_here"], 300) << ::testing::PrintToString(calls_in);
      EXPECT_EQ(calls_in["barrier_there"], 300) << ::testing::PrintToString(calls_in);
    }
  }
}

// What dravi_comms's ranks trace, under each MPI: which communicator each
// call is on, the same on every member and different between the halves of
// a split; the peers, with MPI_ANY_SOURCE and MPI_PROC_NULL (whose values
// differ between the MPIs) named; what each wait waits for, and never the
// description of an earlier request whose handle a request made by an
// untraced call has taken.
TEST_F(DraviTest, NamesEachCommunicatorPeerAndRequestTheSameUnderEachMpi) {
  struct Case {
    std::string name;
    std::vector<std::string> launch;
    std::string library;
  };
  std::vector<Case> cases = {{"Open MPI", mpirun(4, {DRAVI_COMMS_EXE}), DRAVI_LIB}};
#ifdef DRAVI_COMMS_MPICH_EXE
  cases.push_back({"MPICH", {MPIEXEC_MPICH_EXE, "-n", "4", DRAVI_COMMS_MPICH_EXE},
                   DRAVI_MPICH_LIB});
#endif
  const std::vector<std::string> operations = {
      "MPI_Init",      "MPI_Comm_split", "MPI_Barrier",  "MPI_Irecv",    "MPI_Send",
      "MPI_Wait",      "MPI_Irecv",      "MPI_Send",     "MPI_Wait",     "MPI_Sendrecv",
      "MPI_Irecv",     "MPI_Isend",      "MPI_Waitall",  "MPI_Ibarrier", "MPI_Wait",
      "MPI_Wait",      "MPI_Send",       "MPI_Recv",     "MPI_Intercomm_create",
      "MPI_Barrier",   "MPI_Finalize"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    NodeSocket node(root.path());
    const auto env = clean_environment({"LD_PRELOAD=" + c.library, "ROOT_DIR=" + root.path()});
    ProcessResult run = run_process(c.launch, kJobTimeout, &env);
    expect_success(run);
    auto by_rank = node.traces_by_rank(4 * operations.size());
    ASSERT_EQ(by_rank.size(), 4u);
    std::map<int, std::set<std::string>> halves;  // by parity
    std::set<std::string> inters;
    for (int rank = 0; rank < 4; ++rank) {
      SCOPED_TRACE("rank " + std::to_string(rank));
      std::vector<Json> t;
      for (const std::string& text : by_rank[rank]) t.push_back(NodeRelay::parse_trace(text));
      ASSERT_EQ(t.size(), operations.size());
      for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i]["operation"], operations[i]) << i;
      auto key = [&](size_t i, const std::string& k) {
        return t[i].contains(k) ? t[i][k].get<std::string>() : "<absent>";
      };
      const std::string me = std::to_string(rank), half_rank = std::to_string(rank / 2);
      const std::string other = std::to_string(1 - rank / 2);
      const std::string half = key(2, "comm");
      halves[rank % 2].insert(half);
      EXPECT_EQ(key(1, "comm") + " " + key(1, "comm_rank"), "0 " + me);
      EXPECT_NE(half, "0");
      EXPECT_EQ(key(2, "comm_rank") + " " + key(2, "size"), half_rank + " 2");
      EXPECT_EQ(key(3, "comm") + " " + key(3, "peer"), half + " " + other);
      EXPECT_EQ(key(4, "peer"), other);
      const std::map<std::string, std::string> irecv = {
          {"req_op", "MPI_Irecv"}, {"req_peer", other}, {"req_tag", "5"},
          {"req_comm", half}, {"req_comm_rank", half_rank}};
      const std::map<std::string, std::string> any = {
          {"req_op", "MPI_Irecv"}, {"req_peer", "any"}, {"req_tag", "any"},
          {"req_comm", half}, {"req_comm_rank", half_rank}};
      const std::map<std::string, std::string> pair = {
          {"req_op", "MPI_Irecv,MPI_Isend"}, {"req_peer", other + "," + other},
          {"req_tag", "8,8"}, {"req_comm", half + "," + half},
          {"req_comm_rank", half_rank + "," + half_rank}};
      const std::map<std::string, std::string> ibarrier = {
          {"req_op", "MPI_Ibarrier"}, {"req_peer", "all"}, {"req_tag", "-"},
          {"req_comm", "0"}, {"req_comm_rank", me}};
      const std::map<std::string, std::string> unknown = {
          {"req_op", "-"}, {"req_peer", "-"}, {"req_tag", "-"},
          {"req_comm", "-"}, {"req_comm_rank", "-"}};
      for (const auto& [at, expected] : std::vector<std::pair<size_t, decltype(irecv)>>{
               {5, irecv}, {8, any}, {12, pair}, {14, ibarrier}, {15, unknown}}) {
        for (const auto& [k, v] : expected) EXPECT_EQ(key(at, k), v) << at << " " << k;
      }
      EXPECT_EQ(key(6, "peer"), "any");
      EXPECT_EQ(key(9, "peer"), other + "," + other);
      EXPECT_EQ(key(13, "comm") + " " + key(13, "comm_rank"), "0 " + me);
      EXPECT_EQ(key(16, "peer") + " " + key(17, "peer"), "null null");
      EXPECT_EQ(key(16, "comm"), "0");
      EXPECT_EQ(key(18, "comm") + " " + key(18, "remote_size"), half + " <absent>");
      const std::string inter = key(19, "comm");
      inters.insert(inter);
      EXPECT_NE(inter, half);
      EXPECT_NE(inter, "0");
      EXPECT_EQ(key(19, "comm_rank") + " " + key(19, "size") + " " + key(19, "remote_size"),
                half_rank + " 2 2");
      EXPECT_EQ(key(20, "comm"), "<absent>");
    }
    // Each half's members agree, the halves differ; all four agree on the
    // inter-communicator.
    EXPECT_EQ(halves[0].size(), 1u);
    EXPECT_EQ(halves[1].size(), 1u);
    EXPECT_NE(halves[0], halves[1]);
    EXPECT_EQ(inters.size(), 1u);
    // MPICH gives the generalized request the handle of the MPI_Irecv waited
    // for before it: the case above is the reused handle.
    if (c.name == "MPICH") {
      for (int rank = 0; rank < 4; ++rank) {
        EXPECT_TRUE(contains(run.out, "rank " + std::to_string(rank) + " reused 1")) << run.out;
      }
    }
  }
}

// The lines of `text`, sorted: the ranks' output interleaves at random.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The operations of a rank's traces, a repeated one once (how often a rank
// polls or is woken differs between runs).
std::vector<std::string> operations_once(const std::vector<std::string>& traces) {
  std::vector<std::string> out;
  for (const std::string& text : traces) {
    std::string op = NodeRelay::parse_trace(text)["operation"];
    if (out.empty() || out.back() != op) out.push_back(op);
  }
  return out;
}

// Ranks handed MPI_COMM_NULL by the calls that make communicators, and waits
// given arrays holding MPI_REQUEST_NULL, run under the library as without it,
// whether the program refers to the predefined handles through copies in the
// executable (as mpicc builds by default) or through the GOT (-fPIC), and
// whether they are addresses (Open MPI) or numbers (MPICH).
TEST_F(DraviTest, RanksHandedNullHandlesRunAsWithoutTheLibrary) {
  struct Case {
    std::string name;
    std::vector<std::string> launch;
    std::string library;
  };
  const std::string dir = MPICC_DIR;
  std::vector<Case> cases = {
      {"Open MPI", mpirun(4, {dir + "/dravi_nulls"}), DRAVI_LIB},
      {"Open MPI -fPIC", mpirun(4, {dir + "/dravi_nulls_pic"}), DRAVI_LIB}};
#if defined(DRAVI_NULLS_MPICH) && defined(MPIEXEC_MPICH_EXE)
  for (const std::string suffix : {"", "_pic"}) {
    cases.push_back({"MPICH" + suffix,
                     {MPIEXEC_MPICH_EXE, "-n", "4", dir + "/dravi_nulls_mpich" + suffix},
                     DRAVI_MPICH_LIB});
  }
#endif
  // Which ranks each call gives a communicator, in the program's order.
  const std::vector<std::pair<std::string, std::set<int>>> makers = {
      {"MPI_Comm_split", {0, 1, 2}},
      {"MPI_Comm_create", {0, 1}},
      {"MPI_Cart_create", {0, 1}},
      {"MPI_Comm_split_type", {1, 2, 3}}};
  const std::vector<std::string> exchanges = {"MPI_Waitall", "MPI_Waitany", "MPI_Testall",
                                              "MPI_Waitsome"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain_env = clean_environment({});
    ProcessResult plain = run_process(c.launch, kJobTimeout, &plain_env);
    expect_success(plain);
    TempDir root;
    NodeSocket node(root.path());
    const auto env = clean_environment({"LD_PRELOAD=" + c.library, "ROOT_DIR=" + root.path()});
    ProcessResult traced = run_process(c.launch, kJobTimeout, &env);
    EXPECT_EQ(traced.exit_status, plain.exit_status) << describe(traced);
    EXPECT_EQ(traced.signal, plain.signal) << describe(traced);
    EXPECT_EQ(sorted_lines(traced.out), sorted_lines(plain.out));

    auto by_rank = node.traces_by_rank(4 * 36);
    ASSERT_EQ(by_rank.size(), 4u);
    for (int rank = 0; rank < 4; ++rank) {
      SCOPED_TRACE("rank " + std::to_string(rank));
      std::vector<std::string> expected = {"MPI_Init"};
      for (const auto& [call, members] : makers) {
        expected.push_back(call);
        if (members.count(rank)) expected.push_back("MPI_Barrier");
      }
      for (const std::string& wait : exchanges) {
        expected.insert(expected.end(), {"MPI_Irecv", "MPI_Isend", wait});
      }
      expected.push_back("MPI_Wait");
      for (int i = 0; i < 5; ++i) expected.insert(expected.end(), {"MPI_Irecv", "MPI_Isend"});
      expected.insert(expected.end(), {"MPI_Waitall", "MPI_Wait", "MPI_Finalize"});
      EXPECT_EQ(operations_once(by_rank[rank]), expected);
      // The generalized request is never described as one of the ten it
      // may have taken the handle of (MPICH gives it the last one's).
      ASSERT_GE(by_rank[rank].size(), 2u);
      Json last_wait = NodeRelay::parse_trace(by_rank[rank][by_rank[rank].size() - 2]);
      EXPECT_EQ(last_wait.value("req_op", "<absent>"), "-") << last_wait.dump();
      // Every wait describes its two requests and skips the null ones.
      const std::string next = std::to_string((rank + 1) % 4);
      const std::string previous = std::to_string((rank + 3) % 4);
      for (const std::string& text : by_rank[rank]) {
        Json t = NodeRelay::parse_trace(text);
        if ((t["operation"] != "MPI_Waitall" || t["count"] != "4") &&
            t["operation"] != "MPI_Testall") {
          continue;
        }
        EXPECT_EQ(t.value("req_op", "<absent>"), "MPI_Irecv,MPI_Isend") << text;
        EXPECT_EQ(t.value("req_peer", "<absent>"), previous + "," + next) << text;
      }
    }
  }
}

// A rank polling a receive with each form of test while its peer computes:
// the polls fold into a few traces whose calls add up to every poll, and
// each names the receive it tests, while other requests are made and freed
// meanwhile.
TEST_F(DraviTest, PollingLoopsFoldAndSayWhatTheyTest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MPI_Test", "3"}, {"MPI_Testany", "1"}, {"MPI_Testsome", "1"}, {"MPI_Testall", "1"}};
  for (const auto& [call, seconds] : cases) {
    SCOPED_TRACE(call);
    TempDir root;
    NodeSocket node(root.path());
    const auto env = traced_env(root.path());
    ProcessResult run = run_process(mpirun(2, {DRAVI_POLLS_EXE, call, seconds}), kJobTimeout,
                                    &env);
    expect_success(run);
    std::smatch made;
    ASSERT_TRUE(std::regex_search(run.out, made, std::regex(call + " calls ([0-9]+)")))
        << run.out;
    const long long polls = std::stoll(made[1]);
    long long traced = 0, traces = 0, exchanges = 0;
    for (const std::string& text : node.all_traces()) {
      Json t = NodeRelay::parse_trace(text);
      if (t["rank"] != "1" || is_announcement(t)) continue;
      if (t["operation"] == "MPI_Waitall") {
        ++exchanges;
        EXPECT_EQ(t.value("req_op", "") + " " + t.value("req_peer", ""),
                  "MPI_Isend,MPI_Irecv 1,1") << text;
      }
      if (t["operation"] != call) continue;
      ++traces;
      traced += calls_of(t);
      EXPECT_EQ(t.value("req_op", "") + " " + t.value("req_peer", "") + " " +
                    t.value("req_tag", "") + " " + t.value("req_comm", ""),
                "MPI_Irecv 0 1 0") << text;
    }
    EXPECT_EQ(traced, polls);
    EXPECT_LE(traces, 300) << polls << " polls";
    EXPECT_GE(exchanges, std::stoll(seconds) * 5);
  }
}

// Communicators made by calls that are not collective over a parent, under
// each MPI: MPI_Comm_create_group by different groups with the same tag, and
// twice by one group with one tag; two inter-communicators between the same
// groups with different tags. Each has one identity on all its members, and
// no two share one.
TEST_F(DraviTest, NamesCommunicatorsMadeByGroupsAndBetweenGroupsApart) {
  struct Case {
    std::string name;
    std::vector<std::string> launch;
    std::string library;
  };
  std::vector<Case> cases = {{"Open MPI", mpirun(4, {DRAVI_GROUPS_EXE}), DRAVI_LIB}};
#if defined(DRAVI_GROUPS_MPICH_EXE) && defined(MPIEXEC_MPICH_EXE)
  cases.push_back({"MPICH", {MPIEXEC_MPICH_EXE, "-n", "4", DRAVI_GROUPS_MPICH_EXE},
                   DRAVI_MPICH_LIB});
#endif
  // The communicators of each rank's barriers, in order.
  const std::map<int, std::vector<std::string>> barriers = {
      {0, {"a", "b", "x", "y", "c", "d"}},
      {1, {"a", "b", "x", "y", "c", "d"}},
      {2, {"a", "x", "y"}},
      {3, {"b", "x", "y"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    NodeSocket node(root.path());
    const auto env = clean_environment({"LD_PRELOAD=" + c.library, "ROOT_DIR=" + root.path()});
    expect_success(run_process(c.launch, kJobTimeout, &env));
    auto by_rank = node.traces_by_rank(40);
    std::map<std::string, std::set<std::string>> ids;  // by communicator
    for (const auto& [rank, names] : barriers) {
      std::vector<std::string> comms;
      for (const std::string& text : by_rank[rank]) {
        Json t = NodeRelay::parse_trace(text);
        if (t["operation"] == "MPI_Barrier") comms.push_back(t.value("comm", "<absent>"));
      }
      ASSERT_EQ(comms.size(), names.size()) << "rank " << rank;
      for (size_t i = 0; i < names.size(); ++i) ids[names[i]].insert(comms[i]);
    }
    std::set<std::string> distinct;
    for (const auto& [name, seen] : ids) {
      EXPECT_EQ(seen.size(), 1u) << name << " differs between its members";
      EXPECT_EQ(seen.count("<absent>") + seen.count("0"), 0u) << name;
      distinct.insert(seen.begin(), seen.end());
    }
    EXPECT_EQ(distinct.size(), ids.size()) << "two communicators share an identity";
  }
}

// The wrappers are written whichever name a header gives MPI_Precv_init's
// source (MPICH's has named it dest).
TEST_F(DraviTest, WrappersTakeEitherNameOfAParameter) {
  for (const std::string name : {"source", "dest"}) {
    SCOPED_TRACE(name);
    TempDir include;
    write_file(include.path() + "/mpi.h",
               "typedef int MPI_Datatype, MPI_Comm, MPI_Info, MPI_Request;\n"
               "typedef long long MPI_Count;\n"
               "int MPI_Precv_init(void *buf, int partitions, MPI_Count count,\n"
               "                   MPI_Datatype datatype, int " + name + ", int tag,\n"
               "                   MPI_Comm comm, MPI_Info info, MPI_Request *request);\n");
    const std::string output = include.path() + "/wrappers.h";
    ProcessResult r = run_process({PYTHON3_EXE, DRAVI_WRAPPERS_PY, output, "--", C_COMPILER_EXE,
                                   "-I" + include.path()}, 30);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string written = read_file(output);
    EXPECT_TRUE(contains(written, "r->value[0] = (int64_t)" + name + ";")) << written;
    EXPECT_TRUE(contains(written, "{\"MPI_Precv_init\", 3, {\"source\", \"tag\", \"count\"}"))
        << written;
  }
}

// A node socket path longer than a socket address holds is reached whole; a
// socket at the path cut to the address's size gets nothing.
TEST_F(DraviTest, ReachesANodeSocketWithALongPath) {
  const std::string root_dir = dir_.path() + "/" + std::string(120, 'd');
  ASSERT_EQ(::mkdir(root_dir.c_str(), 0700), 0);
  const std::string cut = (root_dir + "/server.sock").substr(0, 107);
  QuietListener decoy(cut);
  NodeSocket node(root_dir);
  const auto env = traced_env(root_dir);
  expect_success(run_process(ring(2, 1), kJobTimeout, &env));

  auto by_rank = node.traces_by_rank(2 * (kTracesPerRound + 2));
  EXPECT_EQ(by_rank[0].size(), kTracesPerRound + 2);
  EXPECT_EQ(by_rank[1].size(), kTracesPerRound + 2);
  EXPECT_EQ(by_rank.size(), 2u);
  EXPECT_TRUE(decoy.take_connections().empty());
}

// Whatever the node socket's state, the job runs to its end undisturbed.
TEST_F(DraviTest, JobCompletesWithoutANodeSocket) {
  const std::string long_dir = dir_.path() + "/" + std::string(120, 'l');
  const std::string file_dir = dir_.path() + "/file";
  ASSERT_EQ(::mkdir(long_dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(file_dir.c_str(), 0700), 0);
  write_file(file_dir + "/server.sock", "not a socket");
  const std::optional<std::string> root_dirs[] = {
      std::nullopt, "", dir_.path(), dir_.path() + "/missing", long_dir, file_dir};
  for (const auto& root_dir : root_dirs) {
    SCOPED_TRACE("ROOT_DIR=" + root_dir.value_or("<unset>"));
    const auto env = traced_env(root_dir);
    expect_success(run_process(ring(2, 3), kJobTimeout, &env));
  }
}

// A node socket that accepts nothing and reads nothing: the job still ends,
// having dropped what did not fit, and counted it; what fit consists of whole
// traces. What was neither sent nor dropped still waited in the rank's ring
// or batch when MPI_Finalize returned.
TEST_F(DraviTest, DropsTracesWhenTheNodeSocketIsFull) {
  constexpr int kRounds = 3000;
  constexpr size_t kCalls = kRounds * kTracesPerRound + 2;
  constexpr size_t kRingRecords = 4096, kBatchTraces = 65536 / 30;
  QuietListener listener(dir_.path() + "/server.sock");
  const auto env = traced_env(dir_.path());
  std::vector<std::string> argv = ring(2, kRounds);
  argv.push_back("drops");
  ProcessResult run = run_process(argv, kJobTimeout, &env);
  expect_success(run);

  std::vector<std::string> connections = listener.take_connections();
  ASSERT_EQ(connections.size(), 2u);
  for (const std::string& data : connections) {
    EXPECT_EQ(data.rfind(NODE_SOCKET_MARK + std::string("operation:MPI_Init;rank:"), 0), 0u) << data.substr(0, 100);
    std::vector<Json> traces = parse_stream(data);
    ASSERT_GT(traces.size(), 1u);
    size_t calls = 0;
    for (const Json& trace : traces) {
      ASSERT_TRUE(trace.contains("rank") && trace.contains("operation")) << trace.dump();
      EXPECT_EQ(trace["operation"].get<std::string>().rfind("MPI_", 0), 0u) << trace.dump();
      if (!is_announcement(trace)) calls += static_cast<size_t>(calls_of(trace));
    }
    EXPECT_LT(calls, kCalls);
    const std::string rank = traces[0]["rank"];
    long long dropped = -1;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
      std::sscanf(line.c_str(), ("rank " + rank + " dropped %lld").c_str(), &dropped);
    }
    SCOPED_TRACE("rank " + rank);
    ASSERT_GT(dropped, 0) << run.out;
    // Besides the ring and the batch, the overflow record may still wait.
    const size_t accounted = calls + static_cast<size_t>(dropped);
    EXPECT_LE(accounted, kCalls);
    EXPECT_GE(accounted + kRingRecords + kBatchTraces + 1, kCalls);
  }
}

// The index of dravi_probe's i-th different call from its MPI_Send trace:
// count i / 32768, tag i % 32768; -1 for the signal handler's (63 bytes, tag
// 32767) and for any other call.
long long probe_call(const Json& trace) {
  if (trace["operation"] != "MPI_Send" || trace["dest"] != "-2") return -1;
  long long count = std::stoll(trace["count"].get<std::string>());
  long long tag = std::stoll(trace["tag"].get<std::string>());
  return count == 63 ? -1 : count * 32768 + tag;
}

// A number the probe printed after `label`.
long long printed(const std::string& out, const std::string& label) {
  size_t at = out.find(label + " ");
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + label.size() + 1));
}

// A handler of a timer signal every 50 us calls MPI while the main loop
// makes distinct calls: a handler's call that lands inside the main loop's
// recording is dropped, never mixed into it. Every trace is one of the
// program's calls; the main loop's keep their order; and the calls counted
// add up.
TEST_F(DraviTest, ACallFromASignalHandlerNeverCorruptsTheRing) {
  constexpr long long kCalls = 300000;
  QuietListener listener(dir_.path() + "/server.sock");
  std::string data;
  std::thread reader([&] { data = listener.read_one(std::chrono::milliseconds(0)); });
  const auto env = traced_env(dir_.path());
  ProcessResult run = run_process(
      mpirun(1, {DRAVI_PROBE_EXE, "signal", std::to_string(kCalls)}), kJobTimeout, &env);
  reader.join();
  expect_success(run);
  const long long handled = printed(run.out, "handled"), dropped = printed(run.out, "dropped");
  ASSERT_GT(handled, 0) << run.out;
  ASSERT_GE(dropped, 0) << run.out;

  long long calls = 0, previous = -1, handler_calls = 0;
  for (const Json& trace : parse_stream(data)) {
    ASSERT_EQ(trace["rank"], "0") << trace.dump();
    if (is_announcement(trace)) continue;
    calls += calls_of(trace);
    const std::string operation = trace["operation"];
    if (operation == "MPI_Init" || operation == "MPI_Finalize") continue;
    // Its values, size, comm, comm_rank, peer and site (module, build ID
    // and offset), and calls when folded.
    ASSERT_EQ(trace.size(), trace.contains("calls") ? 13u : 12u) << trace.dump();
    ASSERT_EQ(trace["size"], "1") << trace.dump();
    const long long call = probe_call(trace);
    if (call < 0) {
      ASSERT_EQ(trace["count"], "63") << trace.dump();
      ASSERT_EQ(trace["tag"], "32767") << trace.dump();
      handler_calls += calls_of(trace);
      continue;
    }
    ASSERT_FALSE(trace.contains("calls")) << "distinct calls folded: " << trace.dump();
    ASSERT_GT(call, previous) << trace.dump();
    ASSERT_LT(call, kCalls) << trace.dump();
    previous = call;
  }
  EXPECT_GT(handler_calls, 0);
  EXPECT_EQ(calls + dropped, kCalls + handled + 2) << run.out;
}

// dravi_requests.c with `arguments` on `ranks` ranks under each MPI; whether
// the MPI gives a new request the handle of the last one freed.
struct RequestsJob {
  std::string name;
  std::vector<std::string> launch;
  std::string library;
  bool reuses_handles;
};

std::vector<RequestsJob> requests_jobs(int ranks, const std::vector<std::string>& arguments) {
  const std::string program = std::string(MPICC_DIR) + "/dravi_requests";
  std::vector<std::string> open_mpi = {program}, mpich = {program + "_mpich"};
  open_mpi.insert(open_mpi.end(), arguments.begin(), arguments.end());
  mpich.insert(mpich.end(), arguments.begin(), arguments.end());
  std::vector<RequestsJob> jobs = {{"Open MPI", mpirun(ranks, open_mpi), DRAVI_LIB, false}};
#if defined(DRAVI_MPICC_MPICH) && defined(MPIEXEC_MPICH_EXE)
  mpich.insert(mpich.begin(), {MPIEXEC_MPICH_EXE, "-n", std::to_string(ranks)});
  jobs.push_back({"MPICH", mpich, DRAVI_MPICH_LIB, true});
#endif
  return jobs;
}

// A program that runs each task on a thread of its own, each waiting on more
// requests than a wait's record describes: what a thread kept of its waits is
// freed when it ends, so the heap grows no more with the threads than
// without the library (by half a kilobyte a thread, 900 KB, if it were not).
TEST_F(DraviTest, AThreadKeepsNothingOfItsWaitsOnceItEnds) {
  for (const RequestsJob& job : requests_jobs(1, {"threads", "2000", "64"})) {
    SCOPED_TRACE(job.name);
    const auto plain_env = clean_environment();
    ProcessResult plain = run_process(job.launch, kJobTimeout, &plain_env);
    expect_success(plain);
    TempDir root;
    NodeSocket node(root.path());
    const auto env = clean_environment({"LD_PRELOAD=" + job.library, "ROOT_DIR=" + root.path()});
    ProcessResult traced = run_process(job.launch, kJobTimeout, &env);
    expect_success(traced);

    auto growth = [](const std::string& out) {
      const long long early = printed(out, "heap after 200 threads");
      const long long late = printed(out, "heap after 2000 threads");
      EXPECT_TRUE(early > 0 && late > 0) << out;
      return late - early;
    };
    EXPECT_LT(growth(traced.out), growth(plain.out) + 256 * 1024) << traced.out << plain.out;
    const std::vector<std::string> traces = node.all_traces();
    EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [](const std::string& t) {
      return t.rfind("operation:MPI_Waitall;rank:0;count:64;", 0) == 0;
    })) << traces.size() << " traces";
  }
}

// A timer signal's handler waits on more requests than the MPI_Waitall it
// interrupts: the interrupted wait's requests are described and forgotten
// as without the handler. Each round's MPI_Waitall names the first eight of
// its sixteen receives, and the generalized request started after it, which
// the library did not see made, is never taken for one of them, although
// MPICH gives it the handle of one (Open MPI never does, so there only the
// descriptions can show a fault).
TEST_F(DraviTest, AWaitFromASignalHandlerLeavesTheInterruptedWaitsRequestsAlone) {
  constexpr int kRounds = 20;
  for (const RequestsJob& job : requests_jobs(2, {"signal", std::to_string(kRounds)})) {
    SCOPED_TRACE(job.name);
    TempDir root;
    NodeSocket node(root.path());
    const auto env = clean_environment({"LD_PRELOAD=" + job.library, "ROOT_DIR=" + root.path()});
    ProcessResult run = run_process(job.launch, kJobTimeout, &env);
    expect_success(run);
    ASSERT_GT(printed(run.out, "interrupted"), 0) << run.out;
    if (job.reuses_handles) {
      ASSERT_GT(printed(run.out, "shown"), 0) << run.out;
    }

    long long waits = 0, generalized = 0;
    for (const std::string& text : node.all_traces()) {
      Json t = NodeRelay::parse_trace(text);
      if (t["rank"] != "0" || is_announcement(t)) continue;
      if (t["operation"] == "MPI_Waitall" && t["count"] == "16") {
        waits += calls_of(t);
        EXPECT_EQ(t.value("req_op", "") + " " + t.value("req_peer", "") + " " +
                      t.value("req_tag", ""),
                  "MPI_Irecv,MPI_Irecv,MPI_Irecv,MPI_Irecv,MPI_Irecv,MPI_Irecv,MPI_Irecv,"
                  "MPI_Irecv 1,1,1,1,1,1,1,1 0,1,2,3,4,5,6,7") << text;
      } else if (t["operation"] == "MPI_Wait") {
        generalized += calls_of(t);
        EXPECT_EQ(t.value("req_op", "<absent>"), "-") << text;
      }
    }
    EXPECT_EQ(waits, kRounds);
    EXPECT_EQ(generalized, kRounds);
  }
}

// At the program's end every trace recorded is sent, although the reader
// stalls at first: without MPI_Finalize (the library's exit hook), and at
// MPI_Finalize after more calls than the rings and the socket hold. The
// stream ends with a whole trace. Runs of identical calls fold into traces
// that count them, and none is lost.
TEST_F(DraviTest, SendsEveryTraceAtTheProgramsEnd) {
  struct Case {
    long long calls, run;
    std::string end;
  };
  for (const Case& c : {Case{2000, 1, "exit"}, Case{100000, 1, "finalize"},
                        Case{2000000, 1000, "finalize"}}) {
    SCOPED_TRACE(c.end + " after runs of " + std::to_string(c.run));
    TempDir root;
    QuietListener listener(root.path() + "/server.sock");
    std::string data;
    std::thread reader([&] { data = listener.read_one(std::chrono::milliseconds(200)); });
    const auto env = traced_env(root.path());
    ProcessResult run = run_process(
        mpirun(1, {DRAVI_PROBE_EXE, "calls", std::to_string(c.calls), std::to_string(c.run),
                   c.end}),
        kJobTimeout, &env);
    reader.join();
    // The launcher reports a rank that exits without MPI_Finalize.
    EXPECT_FALSE(run.timed_out) << describe(run);
    EXPECT_EQ(run.signal, 0) << describe(run);
    if (c.end != "exit") {
      EXPECT_EQ(run.exit_status, 0) << describe(run);
    }
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back(), NODE_SOCKET_MARK) << "the stream ends inside a trace";
    long long calls = 0, previous = -1;
    std::map<long long, long long> calls_of_run;
    std::vector<Json> traces = parse_stream(data);
    for (const Json& trace : traces) {
      if (is_announcement(trace)) continue;
      calls += calls_of(trace);
      const long long call = probe_call(trace);
      if (call < 0) continue;
      calls_of_run[call] += calls_of(trace);
      if (c.end == "exit") {
        EXPECT_EQ(call, previous + 1) << trace.dump();
      } else {
        EXPECT_GE(call, previous) << trace.dump();
      }
      previous = call;
    }
    if (c.run > 1) {
      // Fewer runs than a ring holds: nothing is dropped.
      EXPECT_EQ(calls_of_run.size(), static_cast<size_t>(c.calls / c.run));
      for (const auto& [run, count] : calls_of_run) EXPECT_EQ(count, c.run) << "run " << run;
    }
    // Without MPI_Finalize nothing is dropped: fewer calls than a ring holds.
    const long long dropped = c.end == "exit" ? 0 : printed(run.out, "dropped");
    ASSERT_GE(dropped, 0) << run.out;
    EXPECT_EQ(calls + dropped, c.calls + (c.end == "exit" ? 1 : 2)) << run.out;
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back()["operation"], c.end == "exit" ? "MPI_Send" : "MPI_Finalize");
  }
}

// A burst of calls fills the ring while the reader stalls; the call the rank
// then waits in still reaches the socket, after the burst's last traces.
TEST_F(DraviTest, TheCallAfterABurstReachesTheSocket) {
  const std::string marker = dir_.path() + "/waiting";
  const std::string waiting = "operation:MPI_Recv;rank:0;source:0;tag:99;count:1";
  QuietListener listener(dir_.path() + "/server.sock");
  std::string data;
  std::thread reader([&] { data = listener.read_one(std::chrono::milliseconds(500), waiting); });
  const auto env = traced_env(dir_.path());
  BackgroundProcess job(mpirun(1, {DRAVI_PROBE_EXE, "calls", "20000", "1", "block", marker}),
                        &env);
  reader.join();
  ASSERT_TRUE(job.wait(0).timed_out) << job.err();
  ASSERT_NE(data.find(waiting), std::string::npos) << data.size() << " bytes";
  std::vector<Json> traces = parse_stream(data);
  long long calls = 0;
  for (const Json& trace : traces) calls += calls_of(trace);
  EXPECT_LT(calls, 20000) << "the burst fitted in the socket, the ring and the batch";
  EXPECT_EQ(traces.back()["operation"], "MPI_Recv");
}

// A call that lasts is announced again about once a second with how long it
// has lasted; a rank out of its last call for a second is announced once
// with how long since it returned; neither while calls keep coming.
TEST_F(DraviTest, AnnouncesACallThatLastsAndARankOutOfCalls) {
  NodeSocket node(dir_.path());
  const auto env = traced_env(dir_.path());
  std::vector<std::string> arrived;
  auto arrived_with = [&](const std::string& tail) {
    for (std::string& t : node.take_traces()) arrived.push_back(t);
    for (const std::string& t : arrived) {
      if (t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0) {
        return true;
      }
    }
    return false;
  };
  {
    BackgroundProcess job(
        mpirun(1, {DRAVI_PROBE_EXE, "calls", "1", "1", "block", dir_.path() + "/blocked"}), &env);
    ASSERT_TRUE(wait_until([&] { return arrived_with(";lasted:2"); }, kArrivalTimeout))
        << job.err();
  }
  std::vector<std::string> lasting;
  for (const std::string& t : arrived) {
    if (t.rfind("operation:MPI_Recv;", 0) == 0) lasting.push_back(t);
  }
  ASSERT_EQ(lasting.size(), 3u);
  EXPECT_EQ(lasting[0].rfind("operation:MPI_Recv;rank:0;source:0;tag:99;count:1", 0), 0u);
  EXPECT_EQ(lasting[1], lasting[0] + ";lasted:1");
  EXPECT_EQ(lasting[2], lasting[0] + ";lasted:2");
  for (const std::string& t : arrived) {
    EXPECT_FALSE(t.rfind("operation:MPI_Recv;", 0) != 0 && t.find(";lasted:") != std::string::npos)
        << "only the call the rank is in lasts: " << t;
    EXPECT_EQ(t.find(";returned:"), std::string::npos) << t;
  }

  arrived.clear();
  // What is left of the killed job, and a call that takes its time to end
  // MPI, are not the computing rank's announcements.
  auto announced_by_job = [&] {
    std::vector<std::string> kept;
    for (const std::string& t : arrived) {
      if (t.rfind("operation:MPI_Recv;", 0) == 0 || t.rfind("operation:MPI_Send;", 0) == 0 ||
          (t.rfind("operation:MPI_Finalize;", 0) == 0 && t.find(";lasted:") != std::string::npos)) {
        continue;
      }
      kept.push_back(t);
    }
    return kept;
  };
  const std::string marker = dir_.path() + "/computing";
  expect_success(run_process(mpirun(1, {DRAVI_PROBE_EXE, "compute", "2.5", marker}),
                             kJobTimeout, &env));
  ASSERT_TRUE(wait_until([&] { return arrived_with("MPI_Finalize;rank:0;size:1"); },
                         kArrivalTimeout));
  EXPECT_EQ(announced_by_job(), (std::vector<std::string>{"operation:MPI_Init;rank:0;size:1",
                                               "operation:MPI_Barrier;rank:0;size:1;comm:0;comm_rank:0",
                                               "operation:MPI_Barrier;rank:0;size:1;comm:0;comm_rank:0;returned:1",
                                               "operation:MPI_Finalize;rank:0;size:1"}));
}

// A thread that made a call and was joined, whose ring the next thread takes
// over within a second: each thread's call is its own, and each thread is
// announced out of its call, so the rank is out of every call.
TEST_F(DraviTest, AThreadThatLeftItsRingToAnotherIsOutOfItsCall) {
  NodeSocket node(dir_.path());
  const auto env = traced_env(dir_.path());
  expect_success(run_process(mpirun(1, {DRAVI_PROBE_EXE, "handover", "1.5"}), kJobTimeout, &env));
  const std::string barrier = "operation:MPI_Barrier;rank:0;size:1;comm:0;comm_rank:0";
  std::map<std::string, int> calls, returned;  // by thread
  for (const std::string& t : node.all_traces()) {
    if (t.rfind(barrier + ";", 0) != 0) continue;
    Json map = NodeRelay::parse_trace(t);
    ASSERT_TRUE(map.contains("thread")) << t;
    ASSERT_FALSE(map.contains("lasted")) << t;
    (map.contains("returned") ? returned : calls)[map["thread"]] += calls_of(map);
  }
  EXPECT_EQ(calls, (std::map<std::string, int>{{"1", 1}, {"2", 1}}));
  EXPECT_EQ(returned, (std::map<std::string, int>{{"1", 1}, {"2", 1}}));
}

// A call the program's error handler jumps out of is over once its thread
// makes its next call, or once the thread ends: the thread is then announced
// out of its calls, not in a call for ever. The next call is a call of its
// own. Until then nothing tells the library that the thread left the call,
// which may be announced as lasting meanwhile (left out below). A thread
// that ends that way leaves its ring to the next thread out of every call.
TEST_F(DraviTest, ACallLeftWithoutReturningEndsAtTheThreadsNextCallOrItsEnd) {
  struct Case {
    std::string mode;
    bool lasts_until_next_call;
    std::vector<std::string> expected;
  };
  for (const Case& c : {
           Case{"jump", true,
                {"MPI_Init", "MPI_Send", "MPI_Barrier", "MPI_Barrier returned:1",
                 "MPI_Finalize"}},
           Case{"jump-thread", false,
                {"MPI_Init_thread", "MPI_Send thread:1", "MPI_Send thread:1 returned:1",
                 "MPI_Barrier thread:2", "MPI_Barrier thread:2 returned:1", "MPI_Finalize"}},
       }) {
    SCOPED_TRACE(c.mode);
    TempDir root;
    NodeSocket node(root.path());
    const auto env = traced_env(root.path());
    expect_success(run_process(mpirun(1, {DRAVI_PROBE_EXE, c.mode, "2"}), kJobTimeout, &env));
    // The operation, thread and announcement of each trace.
    std::vector<std::string> seen;
    bool next_call_made = false;
    for (const std::string& t : node.all_traces()) {
      Json map = NodeRelay::parse_trace(t);
      std::string label = map["operation"];
      if (label == "MPI_Finalize" && map.contains("lasted")) continue;  // MPI takes its time
      // The main thread out of its first call, announced about when the
      // first thread is.
      if (label == "MPI_Init_thread" && is_announcement(map)) continue;
      if (label == "MPI_Barrier") next_call_made = true;
      if (c.lasts_until_next_call && !next_call_made && label == "MPI_Send" &&
          map.contains("lasted")) {
        continue;
      }
      for (const char* key : {"thread", "lasted", "returned"}) {
        if (map.contains(key)) label += std::string(" ") + key + ":" + map[key].get<std::string>();
      }
      seen.push_back(label);
    }
    EXPECT_EQ(seen, c.expected);
  }
}

// A node socket that hangs up at once: later traces fail to send, and that
// must not raise SIGPIPE in the ranks.
TEST_F(DraviTest, SurvivesANodeSocketThatHangsUp) {
  QuietListener listener(dir_.path() + "/server.sock");
  const auto env = traced_env(dir_.path());
  BackgroundProcess job(ring(2, 50000), &env);  // a second or more
  for (int hung_up = 0; hung_up < 2;) {
    pollfd waiting = {listener.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, static_cast<int>(kArrivalTimeout * 1000)), 1)
        << "the ranks did not connect";
    hung_up += static_cast<int>(listener.take_connections().size());
  }
  ASSERT_TRUE(job.wait(0).timed_out) << "the job ended before the hang-up; make it longer";
  expect_success(job.wait(kJobTimeout));
}

// Programs that never call MPI, the launcher among them, never connect.
TEST_F(DraviTest, ProgramsWithoutMpiNeverConnect) {
  QuietListener listener(dir_.path() + "/server.sock");
  const auto env = traced_env(dir_.path());
  const std::vector<std::string> programs[] = {
      {"/bin/true"}, {LLDB_SERVER_FILE, "version"}, mpirun(2, {"/bin/true"})};
  for (const auto& argv : programs) {
    SCOPED_TRACE(argv[0]);
    expect_success(run_process(argv, kJobTimeout, &env));
    EXPECT_TRUE(listener.take_connections().empty());
  }
}

// A call whose real entry point exists nowhere fails as it does without the
// library: a message naming the symbol, exit status 127.
TEST(DraviLibrary, AMissingMpiLibraryFailsAsWithoutIt) {
  const std::string bare = std::string("LD_LIBRARY_PATH=") + MPI_STUB_BARE_DIR;
  const auto plain_env = clean_environment({bare});
  const auto env = clean_environment({bare, std::string("LD_PRELOAD=") + DRAVI_LIB});
  for (const auto* e : {&plain_env, &env}) {
    ProcessResult r = run_process({MPI_MISSING_EXE}, 30, e);
    EXPECT_EQ(r.out, "calling\n");
    EXPECT_EQ(r.exit_status, 127) << r.err;
    EXPECT_TRUE(contains(r.err, "undefined symbol: MPI_Barrier")) << r.err;
  }
}

// The library's dynamic symbols: the libraries it needs, the names it
// exports, the names it leaves undefined.
struct DynamicSymbols {
  std::vector<std::string> needed;
  std::set<std::string> exported, undefined;
};

DynamicSymbols dynamic_symbols(const std::string& library) {
  ProcessResult r = run_process({"/usr/bin/readelf", "-d", "-W", "--dyn-syms", library}, 30);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  DynamicSymbols symbols;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t open = line.find("(NEEDED)");
    if (open != std::string::npos) symbols.needed.push_back(line.substr(line.find('[') + 1));
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() < 8 || f[0].back() != ':') continue;  // not a symbol line
    const std::string name = f[7].substr(0, f[7].find('@'));
    (f[6] == "UND" ? symbols.undefined : symbols.exported).insert(name);
  }
  return symbols;
}

// A call of each family, and MPI_Comm_free and MPI_Comm_disconnect, which
// forget their communicator.
const std::vector<std::string> kFamilyCalls = {
    "MPI_Send",      "MPI_Issend",        "MPI_Rsend_init",  "MPI_Sendrecv",
    "MPI_Mprobe",    "MPI_Waitsome",      "MPI_Testall",     "MPI_Allgatherv",
    "MPI_Ialltoallw", "MPI_Neighbor_alltoall", "MPI_Reduce_scatter_block", "MPI_Exscan",
    "MPI_Comm_split", "MPI_Intercomm_create", "MPI_Comm_spawn", "MPI_Comm_accept",
    "MPI_Cart_create", "MPI_Dist_graph_create_adjacent", "MPI_Win_create", "MPI_Win_fence",
    "MPI_Win_lock",  "MPI_Win_flush",     "MPI_Get_accumulate", "MPI_File_open",
    "MPI_File_read_at_all", "MPI_File_write_ordered", "MPI_Init", "MPI_Init_thread",
    "MPI_Finalize",  "MPI_Abort",         "MPI_Comm_free",   "MPI_Comm_disconnect"};

std::string lower(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  return name;
}

std::string upper(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  return name;
}

// It needs no MPI library and no MPI symbol, defines every wrapper it
// exports, and exports no PMPI_ function (the program's own calls of those
// go straight to MPI). The Open MPI build exports each call's Fortran entry
// points in every form; the MPICH build those of `use mpi` and mpif.h,
// which only keep their caller for the C function's trace (a call is traced
// once), and not those of mpi_f08.
// MPICH's header also declares MPI 4.0's persistent collectives, partitioned
// calls and MPI_Comm_idup_with_info, which its build wraps too.
TEST(DraviLibrary, LinksNoMpiAndExportsTheWrappers) {
  struct Build {
    std::string library;
    bool fortran;
    std::vector<std::string> also;
  };
  std::vector<Build> builds = {{DRAVI_LIB, true, {}}};
#ifdef DRAVI_MPICH_LIB
  builds.push_back({DRAVI_MPICH_LIB, false,
                    {"MPI_Barrier_init", "MPI_Bcast_init", "MPI_Neighbor_alltoallw_init",
                     "MPI_Psend_init", "MPI_Precv_init", "MPI_Comm_idup_with_info"}});
#endif
  for (const Build& build : builds) {
    SCOPED_TRACE(build.library);
    DynamicSymbols symbols = dynamic_symbols(build.library);
    ASSERT_FALSE(symbols.needed.empty());
    for (const std::string& library : symbols.needed) {
      EXPECT_EQ(library.find("mpi"), std::string::npos) << library;
      EXPECT_EQ(library.find("libopen-"), std::string::npos) << library;
      EXPECT_EQ(library.find("libstdc++"), std::string::npos) << library;
    }
    for (const std::string& name : symbols.undefined) {
      EXPECT_EQ(lower(name).find("mpi"), std::string::npos) << name;
    }
    for (const std::string& name : symbols.exported) {
      EXPECT_NE(name.rfind("PMPI_", 0), 0u) << name;
      EXPECT_NE(name.rfind("pmpi_", 0), 0u) << name;
    }
    for (const std::string& call : kFamilyCalls) {
      EXPECT_TRUE(symbols.exported.count(call)) << call;
      const std::string forms[] = {lower(call) + "_", lower(call) + "__", lower(call),
                                   upper(call), lower(call) + "_f08_"};
      const bool traced = call != "MPI_Comm_free" && call != "MPI_Comm_disconnect";
      for (const std::string& form : forms) {
        const bool f08 = form == forms[4];
        EXPECT_EQ(symbols.exported.count(form), build.fortran || (traced && !f08) ? 1u : 0u)
            << form;
      }
    }
    for (const std::string& call : build.also) EXPECT_TRUE(symbols.exported.count(call)) << call;
  }
}

}  // namespace
}  // namespace agent::testing
