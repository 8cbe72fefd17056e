#include "node_beacon.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "deploy_tree.h"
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
  const std::string mine = "@" + beacon_name(root, "job", 12);
  const std::string also_mine = "@" + beacon_name(root, "job", 0);
  const std::string other_root = "@" + beacon_name("/opt/other", "job", 3);
  const std::string other_job = "@" + beacon_name(root, "job2", 5);
  // Beside a name another user took first.
  const std::string tailed = "@" + beacon_name(root, "job", 4) + ":5f3a9c0e2b7d4411";
  const std::string text =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20001 " + mine + "\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 20002 /opt/deploy/rank0/server.sock\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20003 " + other_root + "\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 20004\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20005 " + also_mine + "\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20006 " + mine + "x\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20007 /tmp/a " + mine + "\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20008 " + other_job + "\n"
      "0000000000000000: 00000002 00000000 00000000 0001 01 20009 " + tailed + "\n";
  // No owners in the text: every mark counts for any user.
  const std::vector<NodeMark> marks = proc_net_unix_marks(text);
  const uid_t user = geteuid();
  EXPECT_EQ(marked_masters(root, "job", marks, user), (std::vector<long>{0, 4, 12}));
  EXPECT_EQ(marked_masters(root, "job2", marks, user), (std::vector<long>{5}));
  EXPECT_EQ(marked_masters("/opt/other", "job", marks, user + 1), (std::vector<long>{3}));
  EXPECT_TRUE(marked_masters("/opt", "job", marks, user).empty());
  // The root and the name are not simply run together.
  EXPECT_TRUE(marked_masters("/opt/deployj", "ob", marks, user).empty());
  EXPECT_TRUE(marked_masters(root, "", marks, user).empty());
}

// Any user of the node can bind any abstract name: only the marks of the
// agent's own user count, and those whose owner the kernel does not say.
TEST(NodeBeaconTest, CountsOnlyTheMarksOfTheAgentsOwnUser) {
  const std::string root = "/opt/deploy";
  const uid_t me = 1000, other = 1001;
  const std::vector<NodeMark> marks = {
      {beacon_name(root, "job", 4), other},
      {failed_beacon_name(root, "job", 4), other},
      {failed_beacon_name(root, "job", 2), other},
      {beacon_name(root, "job", 0), me},
      {beacon_name(root, "job", 6) + ":5f3a9c0e2b7d4411", me},
      {failed_beacon_name(root, "job", 8), std::nullopt},
  };
  EXPECT_EQ(marked_masters(root, "job", marks, me), (std::vector<long>{0, 6}));
  EXPECT_EQ(failed_masters(root, "job", marks, me), (std::vector<long>{8}));
  EXPECT_EQ(marked_masters(root, "job", marks, other), (std::vector<long>{4}));
  EXPECT_EQ(failed_masters(root, "job", marks, other), (std::vector<long>{2, 4, 8}));
  struct Case {
    long candidate;
    FoundMaster master;
  };
  const std::vector<Case> cases = {
      {2, {0, false}},  // not the other user's failed mark of rank 2
      {5, {0, false}},  // not the other user's working mark of rank 4
      {6, {6, false}},
      {9, {8, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(master_to_try(root, "job", c.candidate, marks, me), c.master) << c.candidate;
  }
}

// Another user binds a job's names first, as it may to stop the job: the
// kernel says whose they are, they count for no agent of the job, and the
// job's master, working or failed, still marks itself under a name of its
// own.
TEST(NodeBeaconTest, NamesAnotherUserTookFirstCountForNothing) {
  if (!testing::OtherUsersNames::possible()) GTEST_SKIP() << "becoming another user needs root";
  testing::TempDir root;
  const std::string dir = root.path();
  const uid_t me = geteuid();
  testing::OtherUsersNames squatter({beacon_name(dir, "job", 7), failed_beacon_name(dir, "job", 7),
                                     failed_beacon_name(dir, "job", 3)});
  ASSERT_NE(squatter.uid(), me);
  const std::vector<NodeMark> taken = read_node_marks();
  for (const std::string& name : {beacon_name(dir, "job", 7), failed_beacon_name(dir, "job", 3)}) {
    EXPECT_NE(std::find(taken.begin(), taken.end(), NodeMark{name, squatter.uid()}), taken.end())
        << name;
  }
  EXPECT_TRUE(node_masters(dir, "job").empty());
  EXPECT_EQ(master_to_try(dir, "job", 9, taken, me), (FoundMaster{9, false}));
  EXPECT_EQ(master_to_try(dir, "job", 3, taken, me), (FoundMaster{3, false}));

  std::string error;
  std::unique_ptr<NodeBeacon> failed = NodeBeacon::create_failed(dir, "job", 7, &error);
  ASSERT_NE(failed, nullptr) << error;
  EXPECT_EQ(master_to_try(dir, "job", 9, read_node_marks(), me), (FoundMaster{7, true}));
  std::unique_ptr<NodeBeacon> master = NodeBeacon::create(dir, "job", 7, &error);
  ASSERT_NE(master, nullptr) << error;
  EXPECT_EQ(node_masters(dir, "job"), std::vector<long>{7});
  EXPECT_EQ(master_to_try(dir, "job", 9, read_node_marks(), me), (FoundMaster{7, false}));
  master.reset();
  failed.reset();
  EXPECT_EQ(master_to_try(dir, "job", 9, read_node_marks(), me), (FoundMaster{9, false}));
}

TEST(NodeBeaconTest, MarkLastsAsLongAsTheBeaconAndIsUnique) {
  testing::TempDir root;
  std::string error;
  {
    std::unique_ptr<NodeBeacon> beacon = NodeBeacon::create(root.path(), "job", 7, &error);
    ASSERT_NE(beacon, nullptr) << error;
    EXPECT_EQ(node_masters(root.path(), "job"), std::vector<long>{7});
    const std::vector<NodeMark> marks = read_node_marks();
    const uid_t user = geteuid();
    EXPECT_EQ(master_to_try(root.path(), "job", 9, marks, user), (FoundMaster{7, false}));
    EXPECT_EQ(master_to_try(root.path(), "job", 7, marks, user), (FoundMaster{7, false}));
    // Nothing of the job marked: the candidate's socket.
    EXPECT_EQ(master_to_try(root.path(), "job-z", 9, marks, user), (FoundMaster{9, false}));
    EXPECT_TRUE(node_masters(root.path() + "/other", "job").empty());
    // A master of the same job, rank and root that still lingers keeps the
    // name.
    EXPECT_EQ(NodeBeacon::create(root.path(), "job", 7, &error), nullptr);
    EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
  }
  EXPECT_TRUE(node_masters(root.path(), "job").empty());
}

// Two jobs from one tree on one node: each agent finds its own job's master,
// working or failed, never the other's, even where the other's would fit its
// placement better.
TEST(NodeBeaconTest, JobsSharingATreeOnANodeFindOnlyTheirOwnMasters) {
  testing::TempDir root;
  std::string error;
  std::unique_ptr<NodeBeacon> a_master = NodeBeacon::create(root.path(), "job-a", 4, &error);
  ASSERT_NE(a_master, nullptr) << error;
  std::unique_ptr<NodeBeacon> b_master = NodeBeacon::create(root.path(), "job-b", 0, &error);
  ASSERT_NE(b_master, nullptr) << error;
  // The same rank as another job's master is a mark of its own.
  std::unique_ptr<NodeBeacon> b_failed =
      NodeBeacon::create_failed(root.path(), "job-b", 4, &error);
  ASSERT_NE(b_failed, nullptr) << error;
  std::unique_ptr<NodeBeacon> a_failed =
      NodeBeacon::create_failed(root.path(), "job-a", 2, &error);
  ASSERT_NE(a_failed, nullptr) << error;

  EXPECT_EQ(node_masters(root.path(), "job-a"), std::vector<long>{4});
  EXPECT_EQ(node_masters(root.path(), "job-b"), std::vector<long>{0});
  const std::vector<NodeMark> marks = read_node_marks();
  const uid_t user = geteuid();
  EXPECT_EQ(failed_masters(root.path(), "job-a", marks, user), std::vector<long>{2});
  EXPECT_EQ(failed_masters(root.path(), "job-b", marks, user), std::vector<long>{4});

  struct Case {
    const char* job;
    long candidate;
    FoundMaster master;
  };
  const std::vector<Case> cases = {
      {"job-b", 5, {4, true}},   // not job A's working master 4
      {"job-b", 3, {0, false}},  // not job A's failed master 2
      {"job-a", 5, {4, false}},  // not job B's failed mark of rank 4
      {"job-a", 3, {2, true}},
      {"job-a", 4, {4, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(master_to_try(root.path(), c.job, c.candidate, marks, user), c.master)
        << c.job << " " << c.candidate;
  }
}

}  // namespace
}  // namespace agent
