/*
 * Runs real system programs through ChildProcess and checks what can be observed from outside:
 * exit, output, environment, signal state, limits and which processes remain. A test usually gets
 * its child from start(), lets wait_for() or wait() reap it, then looks the pid up again. Order
 * matters in several places: children are held before their parent is killed, and forwarding
 * begins before the wait. The forwarding tests share a Lines object between the forwarding thread
 * and the polling test, guarded by its mutex.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "deploy_tree.h"
#include "io.h"
#include "test_util.h"

namespace agent {
namespace {

using testing::TempDir;

// A failed spawn is recorded here with its errno text but does not stop the test. The result may
// then be null, so callers check it with ASSERT_TRUE before using it.
std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env = {}) {
  int err = 0;
  auto child = ChildProcess::spawn(argv, env, &err);
  EXPECT_TRUE(child) << "spawn " << argv[0] << ": " << errno_text(err);
  return child;
}

// Signal 0 delivers nothing and only looks the pid up. EPERM still means the process exists, and
// so does a zombie, so a false result shows that the process was also reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Alive and not a zombie waiting for whoever adopted it.
bool process_runs(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or ')', so the search
  // goes from the right. In "12 (sleep) S 1" the last ')' is at index 9 and the state letter at
  // 11. Text without a ')' counts as not running.
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

TEST(ChildProcessTest, StartFailuresGiveTheSystemsErrorNumber) {
  if (!testing::spawn_reports_start_errors()) {
    GTEST_SKIP() << "posix_spawn does not report start errors here (qemu-user)";
  }
  TempDir dir;
  const std::string plain = dir.path() + "/not-executable";
  testing::write_file(plain, "#!/bin/sh\n");
  // With no execute bit set for anyone, even root gets EACCES.
  chmod(plain.c_str(), 0644);
  struct Case {
    std::string path;
    int err;
  } cases[] = {{dir.path() + "/missing", ENOENT}, {plain, EACCES}, {dir.path(), EACCES}};
  for (const Case& c : cases) {
    int err = 0;
    EXPECT_EQ(ChildProcess::spawn({c.path}, {}, &err), nullptr) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
  }
}

TEST(ChildProcessTest, SeparatesOutputAndErrorAndUsesOnlyItsEnvironment) {
  // HOME is not in the environment passed, so the shell expands it to nothing and prints "[]".
  auto child = start({"/bin/sh", "-c", "echo \"out $A\"; echo \"err $B\" >&2; echo \"[$HOME]\"; exit 3"},
                     {"A=one", "B=two words"});
  ASSERT_TRUE(child);
  std::string out, err;
  // True means the child ended within the bound, not that it succeeded: this one exits with status
  // 3.
  EXPECT_TRUE(child->wait_for(10, &out, &err));
  EXPECT_EQ(out, "out one\n[]\n");
  EXPECT_EQ(err, "err two words\n");
  EXPECT_FALSE(child->kill()) << "reaped: nothing to signal";
}

TEST(ChildProcessTest, InheritsStandardInput) {
  TempDir dir;
  testing::write_file(dir.path() + "/in", "from the agent's stdin");
  int saved = dup(0);
  int file = open((dir.path() + "/in").c_str(), O_RDONLY | O_CLOEXEC);
  // dup2 does not copy the close-on-exec flag, so descriptor 0 stays open across the exec although
  // the file was opened with O_CLOEXEC.
  dup2(file, 0);
  close(file);
  auto child = start({"/bin/cat"});
  // Standard input is restored before the assertion below, which could leave the test early and
  // keep the file on descriptor 0 for later tests.
  dup2(saved, 0);
  close(saved);
  ASSERT_TRUE(child);
  std::string out;
  EXPECT_TRUE(child->wait_for(10, &out, nullptr));
  EXPECT_EQ(out, "from the agent's stdin");
}

TEST(ChildProcessTest, StartsWithEmptyMaskAndDefaultHandling) {
  // As in the agent: SIGINT and SIGTERM blocked, SIGPIPE ignored.
  sigset_t block, saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &saved_mask);
  auto saved_pipe = signal(SIGPIPE, SIG_IGN);
  // grep is started without a shell, so /proc/self/status describes the spawned child itself. It
  // must start while the mask and SIG_IGN are still in force here.
  auto child = start({"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  signal(SIGPIPE, saved_pipe);
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ASSERT_TRUE(child);
  std::string out;
  ASSERT_TRUE(child->wait_for(10, &out, nullptr));
  unsigned long blocked = 0, ignored = 0;
  // A space in the format matches any white space, so the tab after each label and the newline
  // between the two lines are both skipped. The masks are hexadecimal.
  ASSERT_EQ(sscanf(out.c_str(), "SigBlk: %lx SigIgn: %lx", &blocked, &ignored), 2) << out;
  EXPECT_EQ(blocked, 0u);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    // Signal n is bit n - 1: SIGINT, 2, is 0x2 and SIGPIPE, 13, is 0x1000. Only these three are
    // tested, since other ignored signals may be inherited from whatever ran the test.
    EXPECT_EQ(ignored & (1ul << (sig - 1)), 0u) << "signal " << sig << " ignored";
  }
}

// The local master raises its own limit on descriptors for its node's
// peers; the processes it starts get the launcher's limit, as the launcher
// handed it. In a fresh process: the limit first raised is the one kept.
TEST(ChildProcessDeathTest, ChildGetsTheLaunchersDescriptorLimit) {
  rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_max != RLIM_INFINITY && now.rlim_max < 512) {
    GTEST_SKIP() << "the hard limit on descriptors is below 512";
  }
  // This style runs the test binary again for the statement instead of only forking, so no limit
  // raised earlier in this process is carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The soft limit is set to 256, then raised to 512, and the child must still print 256. The exit
  // status tells failures apart: 2 if the raise did not give 512, 3 if the child did not start or
  // end, 4 if it printed another limit.
  EXPECT_EXIT(
      {
        rlimit launcher;
        getrlimit(RLIMIT_NOFILE, &launcher);
        launcher.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &launcher);
        if (raise_descriptor_limit(512) != 512) std::_Exit(2);
        int err = 0;
        auto child = ChildProcess::spawn({"/bin/sh", "-c", "ulimit -n"}, {}, &err);
        std::string out;
        if (!child || !child->wait_for(10, &out, nullptr)) std::_Exit(3);
        std::_Exit(out == "256\n" ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChildProcessTest, BoundedWaitThenKill) {
  auto child = start({"/bin/sleep", "30"});
  ASSERT_TRUE(child);
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->wait_for(0.2, nullptr, nullptr));
  // Only the lower bound is checked; an upper one would depend on the machine's load.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(child->wait_for(10, nullptr, nullptr));
  EXPECT_FALSE(process_exists(child->pid()));
}

// A shell stands in for a debug server with its program: killing its
// children first leaves no grandchild behind once the shell is killed too.
TEST(ChildProcessTest, KillChildrenEndsTheChildsOwnChildren) {
  TempDir dir;
  const std::string pids = dir.path() + "/pids";
  auto child = start({"/bin/sh", "-c",
                      "sleep 30 & echo $! >" + pids + "; sleep 30 & echo $! >>" + pids +
                          "; wait"});
  ASSERT_TRUE(child);
  std::vector<pid_t> grandchildren;
  // The list is rebuilt on every poll, so pids read in an earlier attempt are not counted twice.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::istringstream list(testing::read_file(pids));
        grandchildren.clear();
        for (pid_t pid; list >> pid;) grandchildren.push_back(pid);
        return grandchildren.size() == 2;
      },
      10));
  // The count is of children signalled. The shell is still in its "wait" here, so both sleeps are
  // still its children.
  EXPECT_EQ(child->kill_children(), 2);
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(child->wait_for(10, nullptr, nullptr));
  for (pid_t pid : grandchildren) {
    // The grandchildren are not this process's to reap, so a zombie is accepted as ended;
    // process_exists() would still report it.
    EXPECT_TRUE(testing::wait_until([&] { return !process_runs(pid); }, 10)) << pid;
  }
  EXPECT_EQ(child->kill_children(), 0);
}

// The child dies first (a signal to the whole job reaches the debug server
// before its agent), and its children, adopted elsewhere, are still reached
// through the pidfds held since they were started.
TEST(ChildProcessTest, HeldChildrenAreKilledAfterTheChildHasDied) {
  TempDir dir;
  const std::string pids = dir.path() + "/pids";
  auto child = start({"/bin/sh", "-c", "sleep 30 & echo $! >" + pids + "; wait"});
  ASSERT_TRUE(child);
  pid_t grandchild = 0;
  // atoi gives 0 for text without a number, so polling goes on until the shell has written the
  // pid.
  ASSERT_TRUE(testing::wait_until(
      [&] { return (grandchild = std::atoi(testing::read_file(pids).c_str())) > 0; }, 10));
  // Has to come after the grandchild exists and before the shell is killed, while the parent link
  // can still be followed.
  child->hold_children();
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(child->wait_for(10, nullptr, nullptr));
  // Shows that killing the shell alone leaves the grandchild running, so its end below is the work
  // of kill_children().
  EXPECT_TRUE(process_runs(grandchild));
  EXPECT_EQ(child->kill_children(), 1);
  EXPECT_TRUE(testing::wait_until([&] { return !process_runs(grandchild); }, 10));
}

TEST(ChildProcessTest, KillFromAnotherThreadEndsAnUnboundedWait) {
  // The delay cycles through 0, 1 and 2 ms, to vary which of kill() and wait() comes first.
  for (int round = 0; round < 20; ++round) {
    auto child = start({"/bin/sleep", "30"});
    ASSERT_TRUE(child);
    // Sometimes before, sometimes after the owner has begun to wait.
    std::thread killer([&child, round] {
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
      child->kill();
    });
    child->wait();
    killer.join();
    EXPECT_FALSE(child->kill());
    EXPECT_FALSE(process_exists(child->pid()));
  }
}

TEST(ChildProcessTest, DestructionKillsAndReaps) {
  pid_t pid;
  {
    auto child = start({"/bin/sleep", "30"});
    ASSERT_TRUE(child);
    // Copied out because the child object is gone when the pid is checked.
    pid = child->pid();
  }
  EXPECT_FALSE(process_exists(pid));
}

// Collects what the forwarding thread passes on.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex
  // The returned function appends from the forwarding thread while the test polls get(), so both
  // take the mutex.
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
  }
  // Returns a copy made under the lock, so callers can iterate while more lines arrive.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

TEST(ChildProcessTest, ForwardsOutputLinesUntilThePipesEnd) {
  auto child = start({"/bin/sh", "-c", "sleep 0.2; echo one; echo two >&2; printf three"});
  ASSERT_TRUE(child);
  Lines lines;
  child->forward_output("test-output", lines.sink());
  ASSERT_TRUE(child->wait_for(10, nullptr, nullptr));
  // The child's exit does not mean its last lines have been passed on, hence a second wait.
  // "three" has no newline and must still arrive once the pipe ends.
  ASSERT_TRUE(testing::wait_until([&] { return lines.get().size() == 3; }, 10));
  // In order within a stream; the two streams may interleave either way.
  std::vector<std::string> got = lines.get();
  std::vector<std::string> stdout_lines;
  std::copy_if(got.begin(), got.end(), std::back_inserter(stdout_lines),
               [](const std::string& line) { return line != "two"; });
  EXPECT_EQ(stdout_lines, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(std::count(got.begin(), got.end(), "two"), 1);
}

TEST(ChildProcessTest, ForwardingKeepsAChattyChildGoing) {
  // Megabytes on both pipes: without a reader the child would block at the
  // first full pipe and never end.
  auto child = start({testing::stand_in_lldb_server(), "g", "0.0.0.0:1", "--",
                      "flood=3000000", "exit=0"});
  ASSERT_TRUE(child);
  Lines lines;
  child->forward_output("test-output", lines.sink());
  ASSERT_TRUE(child->wait_for(20, nullptr, nullptr));
  // One "flood-end" is expected from each stream, so two show that both pipes were read through to
  // the last line.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto got = lines.get();
        return std::count(got.begin(), got.end(), "flood-end") == 2;
      },
      20));
}

TEST(ChildProcessTest, DestructionStopsForwardingWhileADescendantHoldsThePipes) {
  auto child = start({"/bin/sh", "-c", "sleep 30 & echo $!; exit 0"});
  ASSERT_TRUE(child);
  Lines lines;
  child->forward_output("test-output", lines.sink());
  ASSERT_TRUE(child->wait_for(10, nullptr, nullptr));
  ASSERT_TRUE(testing::wait_until([&] { return !lines.get().empty(); }, 10));
  // The background sleep inherits the shell's pipes and keeps them open after the shell exits. Its
  // pid is the single line printed.
  const pid_t descendant = std::stoi(lines.get()[0]);
  auto before = std::chrono::steady_clock::now();
  child.reset();
  // The pipes would reach their end only after the 30 s sleep, so finishing within 5 s shows that
  // destruction does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  ::kill(descendant, SIGKILL);
}

}  // namespace
}  // namespace agent
