// Intake rate of the node socket server: traces per second that AgentServer
// takes in from 1, 8 and 64 concurrent writers, beside a plain read loop on
// the same kind of socket (accept, one thread per connection, receive into a
// buffer of the same size and discard) as the ceiling.
//
// Each iteration runs one round against the plain loop and one against the
// AgentServer, so both see the same machine state. A round connects the
// writers, waits until the server has a thread for each, then times from the
// release of the writers (each sends its traces with one write apiece and
// closes) until the server has seen every connection end: a connection ends
// only after its handler has received and sorted every byte sent on it.
// The benchmark's time and items_per_second are the AgentServer's; the plain
// loop's rate and the ratio of the two are counters.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io.h"
#include "server.h"
#include "trace_pool.h"
#include "unix_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using agent::UniqueFd;

constexpr std::string_view TRACE =
    "operation:MPI_Send;rank:3;dest:4;tag:7;count:1024;size:64";
constexpr auto ROUND_LIMIT = std::chrono::seconds(60);

// A directory under /tmp for the sockets, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/server_bench.XXXXXX";
    path_ = ::mkdtemp(pattern) ? pattern : "";
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

UniqueFd connect_to(const std::string& path) {
  agent::UnixAddress address;
  std::string error;
  if (!address.resolve(path, &error)) return UniqueFd();
  UniqueFd fd = agent::unix_stream_socket();
  if (::connect(fd.get(), address.addr(), address.length()) != 0) return UniqueFd();
  return fd;
}

// The ceiling: what receiving alone costs on this kind of socket.
class PlainReadLoop {
 public:
  explicit PlainReadLoop(const std::string& path) {
    agent::UnixAddress address;
    std::string error;
    listener_ = agent::unix_stream_socket();
    ok_ = address.resolve(path, &error) &&
          ::bind(listener_.get(), address.addr(), address.length()) == 0 &&
          ::listen(listener_.get(), 5) == 0;
    if (ok_) accept_ = std::thread([this] { accept_loop(); });
  }

  ~PlainReadLoop() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept() with an error
    if (accept_.joinable()) accept_.join();
    for (std::thread& t : connections_) t.join();
  }

  bool ok() const { return ok_; }
  size_t open_connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }
  bool wait_for_connections_closed(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return closed_.wait_for(lock, timeout, [this] { return open_ == 0; });
  }
  uint64_t bytes_received() const { return bytes_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      ++open_;
      connections_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
    }
  }

  void serve(UniqueFd fd) {
    auto data = std::make_unique_for_overwrite<char[]>(agent::RequestHandler::MAX_UNIT);
    uint64_t total = 0;
    for (long n; (n = agent::read_some(fd.get(), data.get(),
                                       agent::RequestHandler::MAX_UNIT)) > 0;) {
      total += static_cast<uint64_t>(n);
    }
    bytes_ += total;
    fd.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    closed_.notify_all();
  }

  UniqueFd listener_;
  bool ok_ = false;
  std::thread accept_;
  std::atomic<uint64_t> bytes_{0};
  mutable std::mutex mutex_;
  std::condition_variable closed_;
  size_t open_ = 0;                      // guarded by mutex_
  std::vector<std::thread> connections_;  // guarded by mutex_
};

// The node socket server as the relay runs it, with nobody taking traces out.
class NodeSocket {
 public:
  explicit NodeSocket(const std::string& path, size_t pool_capacity = 100)
      : pool_(pool_capacity) {
    std::string error;
    server_ = agent::AgentServer::create(path, &pool_, &status_, &error);
    if (server_) accept_ = std::thread([this] { server_->start(); });
  }

  ~NodeSocket() {
    if (!server_) return;
    server_->stop();
    accept_.join();
    server_->wait_for_connections_closed(ROUND_LIMIT);
  }

  bool ok() const { return server_ != nullptr; }
  size_t open_connections() const { return server_->open_connections(); }
  bool wait_for_connections_closed(std::chrono::seconds timeout) {
    return server_->wait_for_connections_closed(timeout);
  }
  size_t pool_size() const { return pool_.size(); }
  size_t pool_capacity() const { return pool_.capacity(); }

 private:
  agent::TracePool pool_;
  agent::StatusBuffer status_;
  std::unique_ptr<agent::AgentServer> server_;
  std::thread accept_;
};

// One timed round: seconds from the writers' release until `server` has seen
// every connection end, or a negative value when something failed.
template <typename Server>
double run_round(Server& server, const std::string& path, int writers,
                 int traces_per_writer) {
  std::vector<UniqueFd> clients;
  for (int i = 0; i < writers; ++i) {
    clients.push_back(connect_to(path));
    if (!clients.back().valid()) return -1;
  }
  for (auto deadline = Clock::now() + ROUND_LIMIT;
       server.open_connections() < static_cast<size_t>(writers);) {
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::barrier start(writers + 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (UniqueFd& client : clients) {
    threads.emplace_back([&, fd = std::move(client)]() mutable {
      start.arrive_and_wait();
      for (int n = 0; n < traces_per_writer; ++n) {
        if (!agent::write_all(fd.get(), TRACE)) ++failures;
      }
      fd.reset();
    });
  }
  start.arrive_and_wait();
  const auto begin = Clock::now();
  const bool closed = server.wait_for_connections_closed(ROUND_LIMIT);
  const auto end = Clock::now();
  for (std::thread& t : threads) t.join();
  if (!closed || failures > 0) return -1;
  return std::chrono::duration<double>(end - begin).count();
}

void BM_TraceIntake(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const int per_writer = static_cast<int>(state.range(1));
  const double traces = static_cast<double>(writers) * per_writer;
  ScratchDir dir;
  PlainReadLoop plain(dir.path() + "/plain.sock");
  NodeSocket node(dir.path() + "/server.sock");
  if (!plain.ok() || !node.ok()) return state.SkipWithError("cannot listen");

  double plain_seconds = 0, node_seconds = 0;
  for (auto _ : state) {
    const double p = run_round(plain, dir.path() + "/plain.sock", writers, per_writer);
    const double s = run_round(node, dir.path() + "/server.sock", writers, per_writer);
    if (p <= 0 || s <= 0) return state.SkipWithError("a round failed or hung");
    plain_seconds += p;
    node_seconds += s;
    state.SetIterationTime(s);
  }
  const double rounds = static_cast<double>(state.iterations());
  if (plain.bytes_received() != rounds * traces * TRACE.size() ||
      node.pool_size() != std::min(static_cast<double>(node.pool_capacity()), traces)) {
    return state.SkipWithError(
        ("not every byte arrived: plain loop " + std::to_string(plain.bytes_received()) +
         " bytes, pool " + std::to_string(node.pool_size()) + " of " +
         std::to_string(node.pool_capacity()) + " traces")
            .c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(rounds * traces));
  state.counters["plain_per_s"] = rounds * traces / plain_seconds;
  state.counters["ratio"] = plain_seconds / node_seconds;
}
BENCHMARK(BM_TraceIntake)
    ->ArgNames({"writers", "traces_each"})
    ->Args({1, 64000})
    ->Args({8, 8000})
    ->Args({64, 1000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// What a full trace pool costs an append: one rank floods a pool that also
// holds one trace of each of `waiting` other ranks, so every append drops the
// flooding rank's oldest. The pool is sized as for a node of waiting + 1
// ranks, each with its program's connection and its agent's.
void BM_FullPoolAppend(benchmark::State& state) {
  const int waiting = static_cast<int>(state.range(0));
  agent::TracePool pool(100);
  pool.fit_to_peers(2 * (static_cast<size_t>(waiting) + 1));
  for (int rank = 1; rank <= waiting; ++rank) {
    pool.append("operation:MPI_Recv;rank:" + std::to_string(rank) + ";peer:0;tag:0;size:768");
  }
  const std::string flood(TRACE);
  while (pool.size() < pool.capacity()) pool.append(flood);
  for (auto _ : state) pool.append(flood);
  if (pool.size() != pool.capacity() ||
      pool.dropped() != static_cast<uint64_t>(state.iterations())) {
    return state.SkipWithError("the pool did not stay full");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullPoolAppend)->ArgName("waiting")->Arg(0)->Arg(767);

// A value of /proc/self/status in KiB (or a count, for Threads).
long self_status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// What holding a node's connections costs the server: N peers connect at
// once, each sends one trace and stays, as a rank's agent and its traced
// program do. Timed from the first connect until the server has taken in
// every trace; the counters are the server's threads and the resident
// memory it grew by per connection (the clients are sockets of this process
// and add no user memory).
void BM_HoldConnections(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ScratchDir dir;
    const long rss_before = self_status("VmRSS");
    const long threads_before = self_status("Threads");
    NodeSocket node(dir.path() + "/server.sock", static_cast<size_t>(peers));
    if (!node.ok()) return state.SkipWithError("cannot listen");
    std::vector<UniqueFd> clients;
    const auto begin = Clock::now();
    for (int i = 0; i < peers; ++i) {
      clients.push_back(connect_to(dir.path() + "/server.sock"));
      const std::string trace = "operation:MPI_Init;rank:" + std::to_string(i);
      if (!clients.back().valid() || !agent::write_all(clients.back().get(), trace)) {
        return state.SkipWithError("a peer could not connect or write");
      }
    }
    for (auto deadline = begin + ROUND_LIMIT;
         node.pool_size() < static_cast<size_t>(peers) ||
         node.open_connections() < static_cast<size_t>(peers);) {
      if (Clock::now() > deadline) return state.SkipWithError("not every trace arrived");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(seconds);
    state.counters["us_per_conn"] = seconds * 1e6 / peers;
    state.counters["rss_kib_per_conn"] =
        static_cast<double>(self_status("VmRSS") - rss_before) / peers;
    state.counters["server_threads"] =
        static_cast<double>(self_status("Threads") - threads_before);
    clients.clear();
    if (!node.wait_for_connections_closed(ROUND_LIMIT)) {
      return state.SkipWithError("connections stayed open");
    }
  }
}
BENCHMARK(BM_HoldConnections)
    ->ArgNames({"peers"})
    ->Arg(128)
    ->Arg(512)
    ->Arg(1535)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
