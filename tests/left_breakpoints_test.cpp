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
#include <cstring>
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

volatile sig_atomic_t continued = 0;
void on_continue(int) { continued = 1; }

// In the forked child: threads that spin (running, never asleep) until a
// byte arrives on `go`, then call both functions; says on `ready` when they
// spin. Exits with 1 added when a thread got a wrong answer, 2 when the child
// was continued (SIGCONT).
[[noreturn]] void spin_then_call(int go, int ready) {
  struct sigaction action = {};
  action.sa_handler = on_continue;
  action.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &action, nullptr);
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
  char byte = 'r';
  if (::write(ready, &byte, 1) != 1) _exit(1);
  const bool read = ::read(go, &byte, 1) == 1;
  told = true;
  for (std::thread& thread : threads) thread.join();
  _exit((read && right == kThreads ? 0 : 1) + (continued ? 2 : 0));
}

bool write_trap(int mem, int (*function)(int)) {
  const auto at = static_cast<off_t>(reinterpret_cast<uintptr_t>(function));
  return ::pwrite(mem, kTrap.data(), kTrap.size(), at) == static_cast<ssize_t>(kTrap.size());
}

// The state letter of the process `pid` ("R", "S", "T", ...).
char process_state(pid_t pid) {
  UniqueFd stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  char text[512] = {};
  const long n = read_some(stat.get(), text, sizeof text - 1);
  const char* close = n > 0 ? std::strrchr(text, ')') : nullptr;
  return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

// The traps are taken out of a busy program, which runs on; one without
// traps (a detach its client asked for) is not stopped, nor continued; one
// its user stopped stays stopped.
TEST(LeftBreakpointsTest, TrapsAreTakenOutAndOnlyAProgramWithTrapsIsStopped) {
  struct Case {
    const char* name;
    bool traps;
    bool stopped_by_user;
    int exit_code;  // 2 when the program got SIGCONT
  };
  const Case cases[] = {
      {"traps in a running program", true, false, 2},
      {"no traps", false, false, 0},
      {"traps in a program its user stopped", true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int go[2], ready[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) spin_then_call(go[0], ready[1]);
    ::close(go[0]);
    ::close(ready[1]);
    UniqueFd tell(go[1]), spinning(ready[0]);
    char byte;
    ASSERT_EQ(::read(spinning.get(), &byte, 1), 1);
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(pidfd.valid());
    if (c.traps) {
      UniqueFd mem(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(mem.valid()) << errno_text(errno);
      ASSERT_TRUE(write_trap(mem.get(), &triple));
      ASSERT_TRUE(write_trap(mem.get(), &plus_one));
    }
    int status = 0;
    if (c.stopped_by_user) {
      ::kill(pid, SIGSTOP);
      ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
      ASSERT_TRUE(WIFSTOPPED(status));
    }

    std::string error;
    EXPECT_EQ(remove_left_breakpoints(pid, pidfd.get(), 5, &error), c.traps ? 2 : 0) << error;
    EXPECT_EQ(error, "");
    if (c.stopped_by_user) {
      EXPECT_EQ(process_state(pid), 'T');
      ::kill(pid, SIGCONT);
    }
    // Let go again: the threads spin on, and go on when told.
    ASSERT_TRUE(write_all(tell.get(), "g"));
    pollfd ended = {pidfd.get(), POLLIN, 0};
    const bool in_time = ::poll(&ended, 1, 20000) == 1;
    if (!in_time) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(in_time) << "still stopped, or spinning";
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  }
}

}  // namespace
}  // namespace agent
