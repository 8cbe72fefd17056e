// Load on a running relay: 64 connections write thousands of traces at once,
// one write per trace, while the reporters post to the development server over
// TLS. The relay must keep up without losing its footing: bounded memory, no
// torn or reordered traces in what it posts, every connection served to its
// end, and a relay that still forwards afterwards.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent.h"
#include "dev_server.h"
#include "https_loader.h"
#include "quorvin_client.h"
#include "relay.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace agent {
namespace {


constexpr int kWriters = 64;
#if defined(__SANITIZE_THREAD__)
constexpr int kTracesEach = 2000;  // ThreadSanitizer slows every access down
#else
constexpr int kTracesEach = 10000;
#endif
// Every blocked write or connect gives up after this: a relay that stopped
// reading fails the test instead of hanging it.
constexpr int kSendTimeoutS = 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own bookkeeping (AddressSanitizer's quarantine of freed
// memory, ThreadSanitizer's access history) makes resident memory grow with
// the work done, so these builds count the heap bytes the program holds. That
// includes every open connection's receive buffer at its full size.
long memory_in_use() { return static_cast<long>(__sanitizer_get_current_allocated_bytes()); }
constexpr long kMemoryGrowthLimit =
    kWriters * static_cast<long>(RequestHandler::MAX_UNIT) + (64L << 20);
#elif defined(TEST_EMULATOR)
// Under the emulator /proc/self/statm is the emulator's, its translated code
// included, so this build counts the heap bytes malloc has handed out, every
// open connection's receive buffer at its full size among them.
long memory_in_use() {
  struct mallinfo2 heap = mallinfo2();
  return static_cast<long>(heap.uordblks + heap.hblkhd);
}
constexpr long kMemoryGrowthLimit =
    kWriters * static_cast<long>(RequestHandler::MAX_UNIT) + (64L << 20);
#else
// Resident memory, from /proc/self/statm.
long memory_in_use() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * ::sysconf(_SC_PAGESIZE);
}
constexpr long kMemoryGrowthLimit = 64L << 20;
#endif

// Samples the pool's size and the memory in use every millisecond until
// destroyed, keeping the largest of each.
class Sampler {
 public:
  explicit Sampler(const TracePool& pool) : pool_(pool) {
    thread_ = std::thread([this] { run(); });
  }
  ~Sampler() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  size_t max_pool() const { return max_pool_; }
  long max_memory() const { return max_memory_; }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    do {
      max_pool_ = std::max(max_pool_.load(), pool_.size());
      max_memory_ = std::max(max_memory_.load(), memory_in_use());
    } while (!wake_.wait_for(lock, std::chrono::milliseconds(1), [this] { return done_; }));
  }

  const TracePool& pool_;
  std::atomic<size_t> max_pool_{0};
  std::atomic<long> max_memory_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

std::string trace(int writer, int seq) {
  return "operation:MPI_Send;rank:" + std::to_string(writer) +
         ";dest:4;tag:7;count:1024;seq:" + std::to_string(seq);
}

// Writes kTracesEach traces, one write each, and waits until the relay has
// read them all and closed the connection; the number that failed.
int write_traces(const std::string& path, int writer) {
  UniqueFd fd = testing::connect_unix(path, kSendTimeoutS);
  if (!fd.valid()) return kTracesEach;
  for (int seq = 0; seq < kTracesEach; ++seq) {
    if (!write_all(fd.get(), trace(writer, seq))) return kTracesEach - seq;
  }
  return testing::finish_sending(fd.get(), kSendTimeoutS) ? 0 : 1;
}

// Every posted map must be a whole trace, and each writer's traces must come
// out in the order written, none twice.
void expect_whole_and_ordered(const std::vector<testing::DevRecord>& records) {
  std::map<std::string, int> last_seq;
  size_t maps = 0;
  for (const testing::DevRecord& r : records) {
    if (r.path != QuorvinClient::GROUP_INFO_URL) continue;
    const Json body = Json::parse(r.body);
    for (const Json& map : body["group_info_list"]) {
      ++maps;
      ASSERT_EQ(map.size(), 6u) << map.dump();
      const std::string rank = map.value("rank", "");
      const int seq = std::stoi(map.value("seq", "-1"));
      ASSERT_EQ(to_json_text(map), to_json_text(NodeRelay::parse_trace(
                                       trace(std::stoi(rank), seq))));
      auto [it, first] = last_seq.try_emplace(rank, seq);
      if (!first) {
        EXPECT_GT(seq, it->second) << "writer " << rank;
        it->second = seq;
      }
    }
  }
  EXPECT_GT(maps, 0u);
}

TEST(RelayStressTest, SixtyFourWritersAtOnce) {
  testing::TempDir dir;
  testing::DevServer server;
  HttpsComponent https(HTTPS_LIB);
  ASSERT_TRUE(https.SetInfo("127.0.0.1", server.port(),
                            testing::make_talvik_dir(dir.path(), server)));
  QuorvinClient quorvin("127.0.0.1", std::to_string(server.port()), "job", &https);
  const std::string path = dir.path() + "/server.sock";
  std::string error;
  auto relay = NodeRelay::create(path, Agent::BUFFER_CAPACITY, &quorvin, &error,
                                 {0.05, 0.05, 0.05});
  ASSERT_TRUE(relay) << error;
  relay->start_uds_server();
  relay->start_report();

  const long memory_before = memory_in_use();
  std::atomic<int> failed{0};
  {
    Sampler sampler(relay->buffer());
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] { failed += write_traces(path, w); });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_TRUE(relay->uds_server().wait_for_connections_closed(std::chrono::seconds(30)));
    // The pool's bound grows with the peers, to twice as many at most.
    EXPECT_LE(sampler.max_pool(), std::max<size_t>(Agent::BUFFER_CAPACITY, 2 * kWriters));
    EXPECT_LT(sampler.max_memory() - memory_before, kMemoryGrowthLimit)
        << "before " << memory_before << " peak " << sampler.max_memory();
  }
  EXPECT_EQ(failed, 0);

  // Still up: a later connection's trace is forwarded, after all the others.
  const Json last = NodeRelay::parse_trace("operation:MPI_Barrier;seq:last");
  auto client = UDSClient::connect(path, &error);
  ASSERT_TRUE(client) << error;
  ASSERT_TRUE(client->write("operation:MPI_Barrier;seq:last"));
  std::vector<testing::DevRecord> records;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        records = server.records();
        return !records.empty() &&
               Json::parse(records.back().body)["group_info_list"].back() == last;
      },
      10));
  Json final_body = Json::parse(records.back().body);
  final_body["group_info_list"].erase(final_body["group_info_list"].size() - 1);
  records.back().body = to_json_text(final_body);
  expect_whole_and_ordered(records);
  client.reset();
  EXPECT_TRUE(relay->uds_server().wait_for_connections_closed(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace agent
