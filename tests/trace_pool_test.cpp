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

}  // namespace
}  // namespace agent
