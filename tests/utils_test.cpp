/*
 * Checks how a process works out its global rank, local rank and local master from launcher
 * environment variables, how it finds its own directories, and how the delete helpers treat links,
 * missing paths and the wrong kind of file. The two table tests put one row at a time into the
 * environment, then compare four rank functions with that row. The remaining tests use real files
 * in temporary directories, a helper process or captured output. Environment variables,
 * descriptors and the logging setup belong to the whole process, so overrides and captures must
 * stay alive across the calls they serve.
 */
#include "utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "log.h"
#include "test_util.h"

namespace agent {
namespace {

using testing::ScopedEnv;
using Var = std::optional<std::string>;

struct RankCase {
  // In order: OMPI_COMM_WORLD_RANK, MPI_RANKID, OMPI_COMM_WORLD_LOCAL_RANK, MPI_LOCALRANKID. Rows
  // are filled by position, so a new field here shifts every row.
  Var world_rank, rankid, world_local, localrankid;
  Rank global, local;
  bool local_master;
  // Global minus local rank when both are known, the process's own global rank when only that is
  // known, otherwise none.
  Rank master;
};

// Each rank has a first-choice and a fallback variable, chosen independently. An empty or
// malformed first choice falls through: "abc" with "9" gives global 9, "x1" with "1" gives local
// 1, so the local master is 9 - 1 = 8. Without a local rank the process counts as local master.
TEST(UtilsTest, RankIdentityFromTheEnvironment) {
  const Var unset;
  const Rank none;
  // Surrounding whitespace and a sign are accepted, so "\t2\n" is 2 and "-0" is 0. Inner blanks, a
  // hex prefix and a value too large for a rank are rejected as a whole; "1 2" must not be read as
  // 1.
  const std::vector<RankCase> cases = {
      {unset, unset, unset, unset, none, none, true, none},
      {"", "5", unset, unset, 5, none, true, 5},
      {"11", unset, "3", unset, 11, 3, false, 8},
      {"4", "9", "0", "1", 4, 0, true, 4},
      {unset, "7", "", "2", 7, 2, false, 5},
      {" 12 ", unset, "\t2\n", unset, 12, 2, false, 10},
      {"+6", unset, "-0", unset, 6, 0, true, 6},
      {"abc", unset, "3", unset, none, 3, false, none},
      {"abc", "9", "x1", "1", 9, 1, false, 8},
      {"1 2", unset, "0x1", unset, none, none, true, none},
      {"99999999999999999999", unset, unset, unset, none, none, true, none},
  };
  testing::CapturedFd err(2);  // the warnings for the bad values
  for (const RankCase& c : cases) {
    // These need names: an unnamed temporary would be destroyed at the end of its own statement,
    // before the rank functions run.
    ScopedEnv a("OMPI_COMM_WORLD_RANK", c.world_rank);
    ScopedEnv b("MPI_RANKID", c.rankid);
    ScopedEnv d("OMPI_COMM_WORLD_LOCAL_RANK", c.world_local);
    ScopedEnv e("MPI_LOCALRANKID", c.localrankid);
    std::string label = c.world_rank.value_or("unset") + "/" +
                        c.rankid.value_or("unset") + "/" +
                        c.world_local.value_or("unset") + "/" +
                        c.localrankid.value_or("unset");
    EXPECT_EQ(get_global_rank(), c.global) << label;
    EXPECT_EQ(get_local_rank(), c.local) << label;
    EXPECT_EQ(is_local_master(), c.local_master) << label;
    EXPECT_EQ(get_local_master(), c.master) << label;
  }
}

// Open MPI's, Hydra's and Slurm's variables side by side: Hydra's global rank
// counts only when no variable of the first set holds one, and its local rank
// then comes from Hydra alone. Slurm's count only when no MPI launcher's
// variable holds a rank (launchers inside an allocation hand their daemon's
// to the ranks: the values below are those measured on 2 nodes x 3 tasks),
// and SLURM_GTIDS then names the node's local master.
struct LauncherCase {
  const char* what;
  // Variables a row leaves out are unset for that row, which differs from listing them with an
  // empty value.
  std::map<std::string, std::string> env;
  Rank global, local;
  bool local_master;
  // With a usable SLURM_GTIDS this is the list's first entry, otherwise global minus local. Rank 3
  // with local rank 1 and "1,3,5" gives 1, where subtraction would give 2. The list is usable only
  // if the entry at the local rank's index is the process's own rank; "1,3,5" for rank 4 fails
  // that and gives 4 - 1 = 3.
  Rank master;
};

TEST(UtilsTest, RankIdentityAcrossLaunchers) {
  const Rank none;
  // The closest calls are where PMI_RANK equals SLURM_PROCID. Under srun --mpi=pmi2 both are 5 and
  // MPI_LOCALRANKID is absent, so Slurm's local rank and list apply. With both at 1 but
  // MPI_LOCALRANKID present, Hydra's local rank 1 wins over Slurm's 0 and the master is 0. When
  // the two differ, as with 2 and 0, Slurm's local rank is ignored and the process is its own
  // master.
  const std::vector<LauncherCase> cases = {
      {"Open MPI", {{"OMPI_COMM_WORLD_RANK", "4"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "1"}},
       4, 1, false, 3},
      {"Hydra", {{"PMI_RANK", "5"}, {"MPI_LOCALRANKID", "2"}, {"PMI_FD", "6"}}, 5, 2, false, 3},
      {"Hydra -pmi-port", {{"PMI_ID", "3"}, {"MPI_LOCALRANKID", "0"}}, 3, 0, true, 3},
      {"Hydra, empty PMI_RANK", {{"PMI_RANK", ""}, {"PMI_ID", "7"}, {"MPI_LOCALRANKID", "1"}},
       7, 1, false, 6},
      {"Hydra without a local rank", {{"PMI_RANK", "2"}}, 2, none, true, 2},
      {"Open MPI beside Hydra",
       {{"OMPI_COMM_WORLD_RANK", "1"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "1"},
        {"PMI_RANK", "9"}, {"MPI_LOCALRANKID", "0"}},
       1, 1, false, 0},
      {"MPI_RANKID beside PMI_RANK",
       {{"MPI_RANKID", "6"}, {"MPI_LOCALRANKID", "2"}, {"PMI_RANK", "9"}}, 6, 2, false, 4},
      {"Hydra's global rank, Open MPI's local rank",
       {{"PMI_RANK", "5"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "2"}}, 5, none, true, 5},
      {"Hydra's global rank, both local ranks",
       {{"PMI_RANK", "5"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "2"}, {"MPI_LOCALRANKID", "1"}},
       5, 1, false, 4},
      {"PMI_RANK and PMI_ID disagree",
       {{"PMI_RANK", "3"}, {"PMI_ID", "8"}, {"MPI_LOCALRANKID", "0"}}, 3, 0, true, 3},
      {"Open MPI's rank not a number",
       {{"OMPI_COMM_WORLD_RANK", "abc"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "3"},
        {"PMI_RANK", "4"}, {"MPI_LOCALRANKID", "1"}},
       4, 1, false, 3},
      {"a local rank only", {{"OMPI_COMM_WORLD_LOCAL_RANK", "2"}, {"PMI_FD", "6"}},
       none, 2, false, none},
      {"srun, block", {{"SLURM_PROCID", "4"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "3,4,5"}},
       4, 1, false, 3},
      {"srun, cyclic", {{"SLURM_PROCID", "3"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "1,3,5"}},
       3, 1, false, 1},
      {"srun, cyclic, node's first task",
       {{"SLURM_PROCID", "1"}, {"SLURM_LOCALID", "0"}, {"SLURM_GTIDS", "1,3,5"}}, 1, 0, true, 1},
      {"srun --mpi=pmi2",
       {{"SLURM_PROCID", "5"}, {"SLURM_LOCALID", "2"}, {"SLURM_GTIDS", "1,3,5"},
        {"PMI_RANK", "5"}, {"PMI_FD", "15"}},
       5, 2, false, 1},
      {"srun --mpi=pmix",
       {{"SLURM_PROCID", "2"}, {"SLURM_LOCALID", "2"}, {"SLURM_GTIDS", "0,1,2"},
        {"PMIX_RANK", "2"}},
       2, 2, false, 0},
      {"mpirun in an allocation, node of the launch daemon",
       {{"OMPI_COMM_WORLD_RANK", "4"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "1"}, {"PMIX_RANK", "4"},
        {"SLURM_PROCID", "0"}, {"SLURM_LOCALID", "0"}, {"SLURM_GTIDS", "0"}},
       4, 1, false, 3},
      {"mpirun --map-by node in an allocation",
       {{"OMPI_COMM_WORLD_RANK", "3"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "1"},
        {"SLURM_PROCID", "0"}, {"SLURM_LOCALID", "0"}, {"SLURM_GTIDS", "0"}},
       3, 1, false, 2},
      {"Hydra in an allocation",
       {{"PMI_RANK", "4"}, {"MPI_LOCALRANKID", "1"}, {"PMI_FD", "6"}, {"SLURM_PROCID", "1"},
        {"SLURM_LOCALID", "0"}, {"SLURM_GTIDS", "1"}},
       4, 1, false, 3},
      {"Hydra in an allocation, rank equal to the daemon's index",
       {{"PMI_RANK", "1"}, {"MPI_LOCALRANKID", "1"}, {"SLURM_PROCID", "1"},
        {"SLURM_LOCALID", "0"}, {"SLURM_GTIDS", "1"}},
       1, 1, false, 0},
      {"Hydra -pmi-port in an allocation",
       {{"PMI_ID", "3"}, {"MPI_LOCALRANKID", "0"}, {"SLURM_PROCID", "1"}, {"SLURM_LOCALID", "0"},
        {"SLURM_GTIDS", "1"}},
       3, 0, true, 3},
      {"PMI_RANK unlike SLURM_PROCID", {{"PMI_RANK", "2"}, {"SLURM_PROCID", "0"},
                                        {"SLURM_LOCALID", "0"}},
       2, none, true, 2},
      {"srun, no SLURM_GTIDS", {{"SLURM_PROCID", "4"}, {"SLURM_LOCALID", "1"}}, 4, 1, false, 3},
      {"SLURM_GTIDS without the own rank at its place",
       {{"SLURM_PROCID", "4"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "1,3,5"}}, 4, 1, false, 3},
      {"SLURM_GTIDS not a list of ranks",
       {{"SLURM_PROCID", "4"}, {"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "3,,5"}}, 4, 1, false, 3},
      {"SLURM_GTIDS shorter than the local rank",
       {{"SLURM_PROCID", "4"}, {"SLURM_LOCALID", "3"}, {"SLURM_GTIDS", "4"}}, 4, 3, false, 1},
      {"SLURM_PROCID alone", {{"SLURM_PROCID", "4"}, {"SLURM_GTIDS", "3,4,5"}}, 4, none, true, 4},
      {"SLURM_LOCALID alone", {{"SLURM_LOCALID", "1"}, {"SLURM_GTIDS", "3,4,5"}}, none, none,
       true, none},
  };
  testing::CapturedFd err(2);  // the warning for "abc"
  for (const LauncherCase& c : cases) {
    // Holding pointers lets the vector grow without moving the overrides themselves. They last
    // until the end of the iteration, past the four checks.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Every variable used in a row must be named here, or its value is silently never set. Naming
    // the ones a row omits also keeps out values inherited from the shell, such as when the tests
    // run inside a Slurm allocation.
    for (const char* name :
         {"OMPI_COMM_WORLD_RANK", "MPI_RANKID", "OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID",
          "PMI_RANK", "PMI_ID", "PMI_FD", "PMIX_RANK", "SLURM_PROCID", "SLURM_LOCALID",
          "SLURM_GTIDS"}) {
      auto it = c.env.find(name);
      env.push_back(std::make_unique<ScopedEnv>(
          name, it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
    EXPECT_EQ(get_global_rank(), c.global) << c.what;
    EXPECT_EQ(get_local_rank(), c.local) << c.what;
    EXPECT_EQ(is_local_master(), c.local_master) << c.what;
    EXPECT_EQ(get_local_master(), c.master) << c.what;
  }
}

TEST(UtilsTest, RankThatIsNotANumberIsLoggedAndIgnored) {
  // An earlier test may have configured logging, and this one expects the warning on stderr.
  reset_logging();
  testing::CapturedFd err(2);
  ScopedEnv a("OMPI_COMM_WORLD_RANK", "seven");
  ScopedEnv b("MPI_RANKID", std::nullopt);
  EXPECT_EQ(get_global_rank(), std::nullopt);
  // The warning has to carry both the variable's name and the rejected value.
  EXPECT_NE(err.text().find("OMPI_COMM_WORLD_RANK=seven"), std::string::npos)
      << err.text();
}

// A rank cached by the first call would still be 1 after the variable changes to 2.
TEST(UtilsTest, RankIsReadAfreshOnEveryCall) {
  ScopedEnv b("MPI_RANKID", std::nullopt);
  {
    ScopedEnv a("OMPI_COMM_WORLD_RANK", "1");
    EXPECT_EQ(get_global_rank(), 1);
  }
  ScopedEnv a("OMPI_COMM_WORLD_RANK", "2");
  EXPECT_EQ(get_global_rank(), 2);
}

TEST(UtilsTest, ExecutableDirectoryOfThisProcess) {
  char buf[4096];
  // readlink does not add a terminating null, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string exe(buf, static_cast<size_t>(n));
  std::string dir = exe.substr(0, exe.rfind('/'));
  EXPECT_EQ(get_executable_directory(), dir);
  // The work directory is the parent of the executable's directory: /x/bin/prog gives /x/bin and
  // then /x.
  EXPECT_EQ(get_work_directory(), dir.substr(0, dir.rfind('/')));
}

TEST(UtilsTest, ExecutableReachedThroughALinkUsesTheLinkTarget) {
  testing::TempDir tree;
  std::string real_bin = tree.path() + "/real/bin";
  std::string link_bin = tree.path() + "/elsewhere/bin";
  ASSERT_EQ(system(("mkdir -p " + real_bin + " " + link_bin).c_str()), 0);
  // A copy is needed so that the link's target has a known directory inside the temporary tree.
  ASSERT_EQ(system(("cp " + std::string(PRINT_DIRS_EXE) + " " + real_bin +
                    "/print_dirs").c_str()),
            0);
  ASSERT_EQ(symlink((real_bin + "/print_dirs").c_str(),
                    (link_bin + "/print_dirs").c_str()),
            0);
  testing::ProcessResult r =
      testing::run_process({link_bin + "/print_dirs"}, 10);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The directories come from the link's target, not from the path used to start the program,
  // which lies under elsewhere/bin. The second line is again the parent of the first.
  EXPECT_EQ(r.out, real_bin + "\n" + tree.path() + "/real\n");
}

TEST(UtilsTest, DeleteDirRemovesTheTreeButNotWhatLinksPointTo) {
  testing::TempDir dir;
  std::string outside = dir.path() + "/outside";
  std::string tree = dir.path() + "/rank3";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  testing::write_file(outside + "/keep", "x");
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
  testing::write_file(tree + "/sub/agent.log", "old");
  // A recursive delete that followed this link would empty the outside directory and take the keep
  // file with it.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);

  delete_dir(tree);
  EXPECT_NE(access(tree.c_str(), F_OK), 0);
  EXPECT_EQ(testing::read_file(outside + "/keep"), "x");

  // A missing directory must be tolerated without an exception, which would fail the test.
  delete_dir(dir.path() + "/missing");
  delete_dir(outside + "/keep");  // a plain file is left alone
  EXPECT_EQ(access((outside + "/keep").c_str(), F_OK), 0);
}

TEST(UtilsTest, DeleteFileAbsorbsMissingFilesAndDirectories) {
  testing::TempDir dir;
  ASSERT_TRUE(config_logging(dir.path() + "/agent.log", true));
  {
    testing::CapturedFd out(1);
    std::string file = dir.path() + "/server.sock";
    testing::write_file(file, "");
    delete_file(file);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    // The file is already gone, so this call produces the Errno 2 entry checked below.
    delete_file(file);
    // A directory is refused with Errno 21 and stays in place.
    delete_file(dir.path());
    EXPECT_EQ(access(dir.path().c_str(), F_OK), 0);
  }
  // The log lies inside the temporary directory, so it is read before that directory goes out of
  // scope, and logging is then reset so later tests do not inherit this setup.
  std::string log = testing::read_file(dir.path() + "/agent.log");
  reset_logging();
  EXPECT_NE(log.find("[DEBUG]"), std::string::npos);
  EXPECT_NE(log.find("[Errno 2] No such file or directory: '" + dir.path() +
                     "/server.sock'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Errno 21] Is a directory"), std::string::npos) << log;
}

}  // namespace
}  // namespace agent
