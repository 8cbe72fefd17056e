#include "trace_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace agent {
namespace {

TEST(TracePoolTest, KeepsTheNewestWhenFull) {
  TracePool pool(100);
  for (int i = 0; i <= 100; ++i) pool.append("t" + std::to_string(i));
  EXPECT_EQ(pool.size(), 100u);
  EXPECT_EQ(pool.pop(), "t1");  // t0 was dropped
  EXPECT_EQ(pool.size(), 99u);
  pool.append("t101");
  pool.append("t102");
  EXPECT_EQ(pool.size(), 100u);
  EXPECT_EQ(pool.pop(), "t3");
}

TEST(TracePoolTest, FirstInFirstOutAndEmptyPopGivesEmptyString) {
  TracePool pool(5);
  EXPECT_EQ(pool.pop(), "");
  EXPECT_EQ(pool.size(), 0u);
  for (const char* t : {"a", "b", "c"}) pool.append(t);
  EXPECT_EQ(pool.pop(), "a");
  pool.append("d");
  EXPECT_EQ(pool.pop(), "b");
  EXPECT_EQ(pool.pop(), "c");
  EXPECT_EQ(pool.pop(), "d");
  EXPECT_EQ(pool.pop(), "");
  EXPECT_EQ(pool.size(), 0u);
  pool.append("e");  // still usable after running empty
  EXPECT_EQ(pool.pop(), "e");
}

TEST(TracePoolTest, SmallestCapacities) {
  TracePool one(1);
  one.append("old");
  one.append("new");
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.pop(), "new");

  TracePool none(0);
  none.append("x");
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.pop(), "");
}

// A unit's traces go in under one lock, with the same result as one by one.
TEST(TracePoolTest, AppendAllKeepsTheNewestInOrder) {
  TracePool pool(3);
  pool.append("a");
  pool.append_all({"b", "c", "d", "e"});
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.pop(), "c");
  EXPECT_EQ(pool.pop(), "d");
  EXPECT_EQ(pool.pop(), "e");
  pool.append_all({});
  EXPECT_EQ(pool.size(), 0u);
}

// A node-wide collective of 768 ranks (1,536 connections with their agents)
// keeps every rank's trace; few peers never shrink the bound below its base.
TEST(TracePoolTest, BoundGrowsWithTheNodeAndNeverShrinks) {
  TracePool pool(100);
  pool.fit_to_peers(10);
  EXPECT_EQ(pool.capacity(), 100u);
  pool.fit_to_peers(768);
  EXPECT_EQ(pool.capacity(), 1536u);
  for (int i = 0; i < 1537; ++i) pool.append("t" + std::to_string(i));
  EXPECT_EQ(pool.size(), 1536u);
  EXPECT_EQ(pool.pop(), "t1");  // only the oldest went
  pool.fit_to_peers(3);
  EXPECT_EQ(pool.capacity(), 1536u);

  TracePool none(0);
  none.fit_to_peers(50);
  none.append("x");
  EXPECT_EQ(none.size(), 0u);
}

// Several appenders and one popper at once: the bound holds at every moment,
// and each appender's texts come out in the order it put them in.
TEST(TracePoolTest, ConcurrentAppendersAndPopper) {
  constexpr int kAppenders = 4;
  constexpr int kPerAppender = 20000;
  constexpr size_t kCapacity = 100;
  TracePool pool(kCapacity);

  std::vector<int> last_seen(kAppenders, -1);
  int popped = 0;
  bool bound_held = true;
  bool in_order = true;
  auto take = [&](const std::string& t) {
    size_t colon = t.find(':');
    int who = std::stoi(t.substr(1, colon - 1));
    int n = std::stoi(t.substr(colon + 1));
    if (n <= last_seen[who]) in_order = false;
    last_seen[who] = n;
    ++popped;
  };

  std::vector<std::thread> appenders;
  for (int a = 0; a < kAppenders; ++a) {
    appenders.emplace_back([&pool, a] {
      for (int n = 0; n < kPerAppender; ++n) {
        pool.append("a" + std::to_string(a) + ":" + std::to_string(n));
      }
    });
  }
  std::thread popper([&] {
    for (int i = 0; i < kAppenders * kPerAppender; ++i) {
      if (pool.size() > kCapacity) bound_held = false;
      std::string t = pool.pop();
      if (!t.empty()) take(t);
    }
  });
  for (std::thread& t : appenders) t.join();
  popper.join();

  EXPECT_TRUE(bound_held);
  EXPECT_LE(pool.size(), kCapacity);
  for (std::string t = pool.pop(); !t.empty(); t = pool.pop()) take(t);
  EXPECT_TRUE(in_order);
  EXPECT_GT(popped, 0);
  EXPECT_LE(popped, kAppenders * kPerAppender);
  // The very last text appended is never dropped, so at least one appender's
  // final text came out.
  int finished = 0;
  for (int a = 0; a < kAppenders; ++a) finished += last_seen[a] == kPerAppender - 1;
  EXPECT_GE(finished, 1);
}


TEST(TracePoolTest, RankKeyIsTheRankAndThread) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"operation:MPI_Send;rank:3;dest:1;size:4", "3/0"},
      {"operation:MPI_Recv;rank:3;thread:2;peer:any", "3/2"},
      {"operation:MPI_Recv;rank:3;thread:0", "3/0"},  // absent thread = 0
      {"operation:MPI_Init;rank:-1;size:-1", "-1/0"},
      {"operation:MPI_Barrier;comm:7;comm_rank:1;size:2", ""},
      {"operation:MPI_Barrier", ""},
  };
  for (const auto& [trace, key] : cases) EXPECT_EQ(TracePool::rank_key(trace), key) << trace;
}

// What the pool was given, less what was dropped, is what was taken or still
// waits: each text comes out once.
void expect_counts(const TracePool& pool, size_t appended, size_t taken) {
  EXPECT_EQ(appended, taken + pool.dropped() + pool.size());
}

std::string trace(int rank, const std::string& rest) {
  return "operation:MPI_Iprobe;rank:" + std::to_string(rank) + ";" + rest;
}

struct FullPoolCase {
  const char* name;
  size_t capacity;
  std::vector<std::string> appended;
  std::vector<std::string> kept;  // oldest first
};

std::vector<std::string> flood(int rank, int from, int to) {
  std::vector<std::string> texts;
  for (int n = from; n < to; ++n) texts.push_back(trace(rank, "n:" + std::to_string(n)));
  return texts;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A full pool drops the oldest text of the rank (and thread) holding the
// most; among ranks holding as many, the new text's own, else the one whose
// oldest place is the oldest, so a burst of distinct ranks keeps the newest,
// in order. A rank keeps its places: its texts move up through them.
TEST(TracePoolTest, AFullPoolDropsTheOldestOfTheRankHoldingTheMost) {
  std::vector<std::string> distinct;
  for (int rank = 0; rank < 300; ++rank) distinct.push_back(trace(rank, "x:1"));
  const std::vector<FullPoolCase> cases = {
      {"300 distinct ranks", 100, distinct,
       std::vector<std::string>(distinct.begin() + 200, distinct.end())},
      {"a flood beside one trace", 100,
       joined({{trace(1, "peer:0")}, flood(0, 0, 1000)}),
       joined({{trace(1, "peer:0")}, flood(0, 901, 1000)})},
      {"a flood beside a rank's earlier and later traces", 6,
       joined({{trace(2, "a:1")}, flood(0, 0, 4), {trace(2, "a:2")}, flood(0, 4, 10)}),
       joined({{trace(2, "a:1")}, flood(0, 6, 10), {trace(2, "a:2")}})},
      {"two ranks holding as many: the older loses its newest place", 4,
       {trace(1, "a"), trace(2, "a"), trace(2, "b"), trace(1, "b"), trace(3, "a")},
       {trace(1, "b"), trace(2, "a"), trace(2, "b"), trace(3, "a")}},
      {"a rank holding as many as any loses its own", 4,
       {trace(1, "a"), trace(2, "a"), trace(2, "b"), trace(1, "b"), trace(2, "c")},
       {trace(1, "a"), trace(2, "b"), trace(2, "c"), trace(1, "b")}},
      {"threads of a rank apart", 4,
       {trace(2, "thread:1;a"), trace(2, "a"), trace(2, "b"), trace(2, "c"), trace(4, "a")},
       {trace(2, "thread:1;a"), trace(2, "b"), trace(2, "c"), trace(4, "a")}},
      {"texts without a rank are one", 3,
       {"operation:a", trace(5, "a"), "operation:b", "operation:c"},
       {"operation:b", trace(5, "a"), "operation:c"}},
  };
  for (const FullPoolCase& c : cases) {
    TracePool pool(c.capacity);
    pool.append_all(c.appended);
    expect_counts(pool, c.appended.size(), 0);
    EXPECT_EQ(pool.take(256), c.kept) << c.name;
    EXPECT_EQ(pool.size(), 0u) << c.name;
    EXPECT_EQ(pool.dropped(), c.appended.size() - c.kept.size()) << c.name;
  }
}

// A reporter that takes its 256 a pass: a flooding rank keeps losing its own
// oldest while the waiting ranks' traces keep their places, so each reaches
// a take within ceil(capacity / 256) takes, however long the flood goes on.
TEST(TracePoolTest, WaitingRanksReachATakeDuringAFlood) {
  constexpr int kWaiting = 767;
  TracePool pool(100);
  pool.fit_to_peers(kWaiting + 1);
  int flooded = 0;
  auto flood_until_full = [&] {
    while (pool.size() < pool.capacity()) pool.append(trace(0, "n:" + std::to_string(flooded++)));
    for (int i = 0; i < 1000; ++i) pool.append(trace(0, "n:" + std::to_string(flooded++)));
  };
  flood_until_full();
  for (int rank = 1; rank <= kWaiting; ++rank) {
    pool.append(trace(rank, "x:1"));
    pool.append(trace(0, "n:" + std::to_string(flooded++)));
  }
  std::set<int> reached;
  for (size_t pass = 0; pass < (pool.capacity() + 255) / 256; ++pass) {
    flood_until_full();
    for (const std::string& t : pool.take(256)) {
      const int rank = std::stoi(TracePool::rank_key(t));
      if (rank != 0) reached.insert(rank);
    }
  }
  EXPECT_EQ(reached.size(), static_cast<size_t>(kWaiting));
}

// Ranks that each announce a lasting call every pass, more of them than a
// take carries: each is taken at least once in every ceil(capacity / 256)
// passes, however the passes fall. A pool whose ranks lost their places with
// their texts took the same ranks again and again and never some others.
TEST(TracePoolTest, RanksAnnouncingFasterThanTakesAreEachTakenInTurn) {
  constexpr int kRanks = 767;
  TracePool pool(100);
  pool.fit_to_peers(kRanks + 1);
  const int bound = static_cast<int>((pool.capacity() + 255) / 256);
  std::vector<int> last_taken(kRanks, 0);
  for (int pass = 1; pass <= 10 * bound; ++pass) {
    for (int rank = 0; rank < kRanks; ++rank) pool.append(trace(rank, "lasted:" + std::to_string(pass)));
    for (const std::string& t : pool.take(256)) {
      const int rank = std::stoi(TracePool::rank_key(t));
      EXPECT_LE(pass - last_taken[rank], bound) << "rank " << rank << " at pass " << pass;
      last_taken[rank] = pass;
    }
  }
  for (int rank = 0; rank < kRanks; ++rank) EXPECT_GT(last_taken[rank], 9 * bound) << "rank " << rank;
}

// Ranks and threads that come and go leave nothing behind: after many
// thousands, a new thread's only trace still outlasts a flood.
TEST(TracePoolTest, RanksThatHaveGoneLeaveNoTrace) {
  TracePool pool(100);
  for (int thread = 1; thread <= 20000; ++thread) {
    pool.append(trace(3, "thread:" + std::to_string(thread)));
    if (thread % 100 == 0) pool.take(256);
  }
  pool.take(256);
  pool.append(trace(3, "thread:20001"));
  for (const std::string& t : flood(0, 0, 1000)) pool.append(t);
  std::vector<std::string> taken = pool.take(256);
  ASSERT_EQ(taken.size(), 100u);
  EXPECT_EQ(taken.front(), trace(3, "thread:20001"));
}

}  // namespace
}  // namespace agent
