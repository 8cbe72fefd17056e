#include "status_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

// The node's status list is bounded in messages and in bytes; to make room
// the connection with the most waiting loses its oldest, so a flooding peer
// loses its own and every other agent's status stays.
TEST(StatusBufferTest, AFullListDropsTheOldestOfTheConnectionWithTheMost) {
  struct Case {
    const char* name;
    size_t flood_count;
    size_t flood_bytes;
  };
  const Case cases[] = {
      {"messages", StatusBuffer::MAX_MESSAGES + 10, 8},
      {"bytes", 10, StatusBuffer::MAX_BYTES / 4},
  };
  for (const Case& c : cases) {
    StatusBuffer list;
    list.append("agent 2 first", 2);
    size_t dropped = 0;
    for (size_t n = 0; n < c.flood_count; ++n) {
      std::string message = std::to_string(n);
      message.resize(c.flood_bytes, ' ');
      dropped += list.append(message, 1);
    }
    dropped += list.append("agent 3", 3);
    dropped += list.append("agent 2 again", 2);
    std::vector<std::string> taken;
    for (std::string m; list.pop_back(&m);) taken.push_back(m);
    ASSERT_EQ(taken.size() + dropped, c.flood_count + 3) << c.name;
    EXPECT_EQ(taken[0], "agent 2 again") << c.name;
    EXPECT_EQ(taken[1], "agent 3") << c.name;
    EXPECT_EQ(taken.back(), "agent 2 first") << c.name;
    // What stays of the flood is its newest, in order.
    for (size_t i = 2; i + 1 < taken.size(); ++i) {
      EXPECT_EQ(std::stoul(taken[i]), c.flood_count - i + 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace agent
