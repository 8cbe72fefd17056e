// The rank directory's lock and its re-creation, on a temporary tree.
#include "rank_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "test_util.h"

namespace agent {
namespace {

using testing::read_file;
using testing::TempDir;

// Two agents of one rank: the second finds the first's task and leaves the
// directory alone until the first lets go.
TEST(RankDirectoryTest, TheLockGoesToOneAgentAndNamesItsTask) {
  TempDir root;
  const std::string dir = root.path() + "/deep/rank3";
  UniqueFd first, second;
  std::string detail;
  ASSERT_EQ(lock_rank_directory(dir, "job-a", &first, &detail), RankLock::TAKEN) << detail;
  EXPECT_EQ(read_file(dir + ".lock"), "job-a");
  EXPECT_EQ(lock_rank_directory(dir, "job-b", &second, &detail), RankLock::HELD);
  EXPECT_EQ(detail, "job-a");
  EXPECT_FALSE(second.valid());
  first.reset();
  ASSERT_EQ(lock_rank_directory(dir, "job-b", &second, &detail), RankLock::TAKEN) << detail;
  EXPECT_EQ(read_file(dir + ".lock"), "job-b");

  // A tree where no lock can be made: the step that failed says so.
  testing::write_file(root.path() + "/plain", "");
  UniqueFd none;
  EXPECT_EQ(lock_rank_directory(root.path() + "/plain/rank0", "job-a", &none, &detail),
            RankLock::FAILED);
  EXPECT_EQ(detail, "Failed to lock the rank directory: [Errno 20] Not a directory: '" +
                        root.path() + "/plain/rank0.lock'");
  EXPECT_FALSE(none.valid());
}

// Whatever stood at the rank directory's place goes; what a link pointed to
// stays as it was.
TEST(RankDirectoryTest, TheDirectoryIsMadeAfreshWithMode0700) {
  TempDir root;
  const std::string dir = root.path() + "/rank0";
  const std::string outside = root.path() + "/outside";
  std::filesystem::create_directories(outside);
  testing::write_file(outside + "/keep", "kept");
  struct Case {
    const char* what;
    std::function<void()> place;
  } cases[] = {
      {"a stale directory with files", [&] {
         std::filesystem::create_directories(dir + "/old");
         testing::write_file(dir + "/old/agent.log", "old");
       }},
      {"a symbolic link", [&] { ASSERT_EQ(symlink(outside.c_str(), dir.c_str()), 0); }},
      {"a plain file", [&] { testing::write_file(dir, "x"); }},
      {"nothing", [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir);
    c.place();
    std::string error;
    ASSERT_TRUE(recreate_rank_directory(dir, &error)) << error;
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_EQ(read_file(outside + "/keep"), "kept");
  }
}

}  // namespace
}  // namespace agent
