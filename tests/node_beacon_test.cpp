#include "node_beacon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace agent {
namespace {

struct ChoiceCase {
  const char* what;
  long candidate;
  std::vector<long> masters;
  Rank chosen;
};

TEST(NodeBeaconTest, ChoosesTheNodesMasterUnderAnyPlacement) {
  const Rank none;
  const std::vector<ChoiceCase> cases = {
      {"block, the candidate's own node", 4, {4}, 4},
      {"block, two nodes' masters seen from one host", 4, {0, 4}, 4},
      {"round robin, rank 2 on the node of rank 0", 1, {0}, 0},
      {"round robin, rank 5 on the node of rank 1", 3, {1}, 1},
      {"master not marked yet", 3, {}, none},
      {"only a master above the candidate", 0, {4}, none},
      {"several below: the nearest", 5, {0, 2, 7}, 2},
  };
  for (const ChoiceCase& c : cases) {
    EXPECT_EQ(choose_local_master(c.candidate, c.masters), c.chosen) << c.what;
  }
}

TEST(NodeBeaconTest, ReadsTheMarksOfOneRootFromProcNetUnix) {
  const std::string root = "/opt/deploy";
  const std::string mine = "@" + beacon_name(root, 12);
  const std::string also_mine = "@" + beacon_name(root, 0);
  const std::string other_root = "@" + beacon_name("/opt/other", 3);
  const std::string text =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20001 " + mine + "\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 20002 /opt/deploy/rank0/server.sock\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20003 " + other_root + "\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 20004\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20005 " + also_mine + "\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20006 " + mine + "x\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20007 /tmp/a " + mine + "\n";
  EXPECT_EQ(marked_masters(root, text), (std::vector<long>{0, 12}));
  EXPECT_EQ(marked_masters("/opt/other", text), (std::vector<long>{3}));
  EXPECT_TRUE(marked_masters("/opt", text).empty());
}

TEST(NodeBeaconTest, MarkLastsAsLongAsTheBeaconAndIsUnique) {
  testing::TempDir root;
  std::string error;
  {
    std::unique_ptr<NodeBeacon> beacon = NodeBeacon::create(root.path(), 7, &error);
    ASSERT_NE(beacon, nullptr) << error;
    EXPECT_EQ(node_masters(root.path()), std::vector<long>{7});
    EXPECT_EQ(wait_for_local_master(root.path(), 9).rank, 7);
    EXPECT_TRUE(node_masters(root.path() + "/other").empty());
    // A master of the same rank and root that still lingers keeps the name.
    EXPECT_EQ(NodeBeacon::create(root.path(), 7, &error), nullptr);
    EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  }
  EXPECT_TRUE(node_masters(root.path()).empty());
}

}  // namespace
}  // namespace agent
