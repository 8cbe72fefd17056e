#include "trace_pool.h"

#include <gtest/gtest.h>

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

// A rank that floods the pool pushes another rank's only trace out of the
// queue, but not out of the next take; nor does it come out twice.
TEST(TracePoolTest, AFloodHidesNoOtherRank) {
  TracePool pool(100);
  pool.append(trace(1, "peer:0"));
  for (int i = 0; i < 1000; ++i) pool.append(trace(0, "n:" + std::to_string(i)));
  EXPECT_EQ(pool.size(), 101u);
  expect_counts(pool, 1001, 0);

  std::vector<std::string> taken = pool.take(256);
  ASSERT_EQ(taken.size(), 101u);  // in the order they arrived
  EXPECT_EQ(taken.front(), trace(1, "peer:0"));
  EXPECT_EQ(taken[1], trace(0, "n:900"));
  EXPECT_EQ(taken[100], trace(0, "n:999"));
  expect_counts(pool, 1001, 101);
  EXPECT_TRUE(pool.take(256).empty());
  EXPECT_EQ(pool.dropped(), 900u);
}

// Beside the 256 of a post: the traces kept beside that are still queued go
// with it and are not taken again; the older queued traces of their rank are
// dropped, since the service takes a rank's newest arrival for its state.
TEST(TracePoolTest, EachTextIsTakenOnceAndNoneAfterANewerOne) {
  TracePool pool(100);
  for (int i = 0; i < 10; ++i) pool.append(trace(0, "n:" + std::to_string(i)));
  pool.append(trace(1, "last"));
  pool.append("operation:MPI_Barrier;no:rank");
  std::vector<std::string> first = pool.take(4);
  EXPECT_EQ(first, (std::vector<std::string>{trace(0, "n:0"), trace(0, "n:1"), trace(0, "n:2"),
                                             trace(0, "n:3"), trace(0, "n:8"), trace(0, "n:9"),
                                             trace(1, "last")}));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.dropped(), 4u);
  expect_counts(pool, 12, first.size());
  EXPECT_EQ(pool.take(256), std::vector<std::string>{"operation:MPI_Barrier;no:rank"});
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.pop(), "");
}

// A call that lasts is announced again about once a second: two
// announcements between two takes both come out during a flood; a third
// pushes the oldest out, counted as dropped. Each thread of a rank is kept
// on its own. pop() gives what is kept beside once the queue is empty.
TEST(TracePoolTest, KeepsTheNewestTwoOfEachRankAndThread) {
  TracePool pool(10);
  int appended = 0;
  auto flood = [&] {
    for (int i = 0; i < 50; ++i, ++appended) pool.append(trace(0, "n:" + std::to_string(i)));
  };
  for (const char* lasted : {"lasted:1", "lasted:2"}) {
    pool.append(trace(2, lasted));
    ++appended;
    flood();
  }
  pool.append(trace(2, "thread:1;lasted:5"));
  ++appended;
  flood();
  std::vector<std::string> taken = pool.take(256);
  ASSERT_EQ(taken.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(taken.begin(), taken.begin() + 3),
            (std::vector<std::string>{trace(2, "lasted:1"), trace(2, "lasted:2"),
                                      trace(2, "thread:1;lasted:5")}));
  for (const char* lasted : {"lasted:3", "lasted:4", "lasted:5"}) {
    pool.append(trace(2, lasted));
    ++appended;
    flood();
  }
  EXPECT_EQ(pool.size(), 12u);
  expect_counts(pool, appended, taken.size());
  std::vector<std::string> popped;
  for (std::string t = pool.pop(); !t.empty(); t = pool.pop()) popped.push_back(t);
  ASSERT_EQ(popped.size(), 12u);
  EXPECT_EQ(popped[10], trace(2, "lasted:4"));
  EXPECT_EQ(popped[11], trace(2, "lasted:5"));
  expect_counts(pool, appended, taken.size() + popped.size());
}

// Memory beside the queue is bounded: ranks past MAX_RANK_SLOTS, and traces
// longer than MAX_RANK_TRACE, follow the queue's rules alone.
TEST(TracePoolTest, WhatIsKeptBesideIsBounded) {
  TracePool pool(1);
  const int ranks = static_cast<int>(TracePool::MAX_RANK_SLOTS) + 1;
  for (int rank = 0; rank < ranks; ++rank) pool.append(trace(rank, "x:1"));
  EXPECT_EQ(pool.size(), TracePool::MAX_RANK_SLOTS + 1);  // the last one queued
  pool.append(trace(ranks + 1, "x:1"));
  EXPECT_EQ(pool.size(), TracePool::MAX_RANK_SLOTS + 1);
  EXPECT_EQ(pool.dropped(), 1u);

  TracePool small(1);
  small.append(trace(0, std::string(TracePool::MAX_RANK_TRACE, 'y')));
  small.append("operation:MPI_Barrier");
  EXPECT_EQ(small.size(), 1u);
  EXPECT_EQ(small.dropped(), 1u);
}

}  // namespace
}  // namespace agent
