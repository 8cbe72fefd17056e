// Taking a lost debugger's breakpoints out of a running program, here a
// forked child of busy threads whose code the test writes traps into as a
// debug server writes its breakpoints. (lldb_test.cpp loses real debuggers.)
#include "left_breakpoints.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io.h"

namespace agent {
namespace {

// What the child's threads run once told to go on; a trap at the start of
// either kills a thread that reaches it.
__attribute__((noipa)) int triple(int value) { return value * 3; }
__attribute__((noipa)) int plus_one(int value) { return value + 1; }

#if defined(__x86_64__) || defined(__i386__)
const std::string kTrap = "\xcc";
#elif defined(__aarch64__)
const std::string kTrap("\x00\x00\x20\xd4", 4);  // brk #0, as lldb-server writes it
#endif

constexpr int kThreads = 4;

// In the forked child: threads that spin (running, never asleep) until a
// byte arrives on `go`, then call both functions; exits 0 when each got the
// right answers.
[[noreturn]] void spin_then_call(int go) {
  std::atomic<bool> told{false};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!told.load()) {
      }
      if (plus_one(triple(i)) == 3 * i + 1) ++right;
    });
  }
  char byte;
  const bool read = ::read(go, &byte, 1) == 1;
  told = true;
  for (std::thread& thread : threads) thread.join();
  _exit(read && right == kThreads ? 0 : 1);
}

bool write_trap(int mem, int (*function)(int)) {
  const auto at = static_cast<off_t>(reinterpret_cast<uintptr_t>(function));
  return ::pwrite(mem, kTrap.data(), kTrap.size(), at) == static_cast<ssize_t>(kTrap.size());
}

TEST(LeftBreakpointsTest, TrapsInTheCodeOfABusyProgramAreTakenOutAndItRunsOn) {
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) spin_then_call(go[0]);
  ::close(go[0]);
  UniqueFd tell(go[1]);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(pidfd.valid());
  {
    UniqueFd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(mem.valid()) << errno_text(errno);
    ASSERT_TRUE(write_trap(mem.get(), &triple));
    ASSERT_TRUE(write_trap(mem.get(), &plus_one));
  }

  std::string error;
  EXPECT_EQ(remove_left_breakpoints(pid, pidfd.get(), 5, &error), 2) << error;
  EXPECT_EQ(error, "");
  // Let go again: the threads spin on, and go on when told.
  ASSERT_TRUE(write_all(tell.get(), "g"));
  pollfd ended = {pidfd.get(), POLLIN, 0};
  const bool in_time = ::poll(&ended, 1, 20000) == 1;
  if (!in_time) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(in_time) << "still stopped, or spinning";
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace agent
