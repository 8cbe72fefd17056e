// How the agent learns its rank's program's end: as the program's reaper,
// and as a mere holder of its pidfd while another process (the debug
// server) is its parent and reaps it.
#include "program_end.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "io.h"
#include "reaper.h"

namespace agent {
namespace {

using How = ProgramEnd::How;

// How the program of each case ends: a signal it raises, or an exit status
// (negated), and what the agent makes of it.
struct EndCase {
  int how;
  ProgramEnd end;
  std::string message;
  int exit_status;
};

const EndCase kEnds[] = {
    {SIGSEGV, {How::KILLED, SIGSEGV}, "the program was killed by signal 11 (Segmentation fault)",
     139},
    {SIGTERM, {How::KILLED, SIGTERM}, "the program was killed by signal 15 (Terminated)", 143},
    {-3, {How::EXITED, 3}, "the program exited with status 3", 3},
    {0, {How::EXITED, 0}, "the program exited with status 0", 0},
};

// In a forked child: ends as `how` says once a byte arrives on `go`.
[[noreturn]] void end_when_told(int go, int how) {
  char byte;
  if (read(go, &byte, 1) != 1) _exit(100);
  if (how > 0) {
    signal(how, SIG_DFL);
    raise(how);
  }
  _exit(-how);
}

UniqueFd pidfd_of(pid_t pid) { return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }

TEST(ProgramEndTest, WhatEachEndSaysAndGivesTheAgent) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.end.message(), c.message);
    EXPECT_EQ(c.end.exit_status(), c.exit_status);
    EXPECT_EQ(c.end.failed(), c.exit_status != 0);
  }
  // Not known: never a failure, and the agent ends with 0.
  const ProgramEnd unknown;
  EXPECT_FALSE(unknown.failed());
  EXPECT_EQ(unknown.exit_status(), 0);
  EXPECT_EQ(unknown.message(), "the program ended; how is not known on this kernel");
}

// The end of a child of this process, collected through its pidfd once it
// has ended, as the agent collects a program a debugger has left.
TEST(ProgramEndTest, AChildsEndIsCollectedOnceItHasEnded) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.message);
    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) end_when_told(go[0], c.how);
    close(go[0]);
    UniqueFd pidfd = pidfd_of(pid);
    ASSERT_TRUE(pidfd.valid());
    siginfo_t info;
    EXPECT_FALSE(reap_if_ended(pidfd.get(), &info)) << "it still runs";
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    pollfd p = {pidfd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_TRUE(reap_if_ended(pidfd.get(), &info));
    EXPECT_TRUE(ProgramEnd::from_wait(info) == c.end) << ProgramEnd::from_wait(info).message();
    EXPECT_FALSE(reap_if_ended(pidfd.get(), &info)) << "reaped once";
  }
}

// A grandchild whose parent reaps it when told: the agent's position beside
// the debug server. Until the parent has reaped it, its end is pending; then
// the kernel tells it to the pidfd's holder (Linux 6.15 and later), or tells
// that it keeps nothing.
TEST(ProgramEndTest, AnotherParentsChildsEndComesThroughThePidfd) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.message);
    int go[2], reap[2], report[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(reap, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      const pid_t program = fork();
      if (program == 0) end_when_told(go[0], c.how);
      if (write(report[1], &program, sizeof program) != sizeof program) _exit(101);
      char byte;
      if (read(reap[0], &byte, 1) != 1) _exit(102);
      waitpid(program, nullptr, 0);
      _exit(0);
    }
    pid_t program = 0;
    ASSERT_EQ(read(report[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    UniqueFd pidfd = pidfd_of(program);
    ASSERT_TRUE(pidfd.valid());
    ProgramEnd end;
    const ExitInfo running = pidfd_exit_info(pidfd.get(), &end);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    pollfd p = {pidfd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    const ExitInfo unreaped = pidfd_exit_info(pidfd.get(), &end);
    ASSERT_EQ(write(reap[1], "x", 1), 1);
    ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
    const ExitInfo reaped = pidfd_exit_info(pidfd.get(), &end);
    for (int fd : {go[0], go[1], reap[0], reap[1], report[0], report[1]}) close(fd);

    if (reaped == ExitInfo::UNAVAILABLE) {
      // A kernel before 6.15: nothing at any point.
      EXPECT_NE(running, ExitInfo::KNOWN);
      continue;
    }
    EXPECT_EQ(running, ExitInfo::PENDING);
    EXPECT_EQ(unreaped, ExitInfo::PENDING) << "the end is kept from the reaping on";
    ASSERT_EQ(reaped, ExitInfo::KNOWN);
    EXPECT_TRUE(end == c.end) << end.message();
  }
}

// A program that is not this process's child: what the kernel says of it
// decides, and an end its parent never reaps becomes, after the bound, an
// end not known.
TEST(ProgramEndTest, AnEndIsLearntOnceItsParentHasReapedIt) {
  UniqueFd parent = pidfd_of(getppid());  // runs on, and is not a child
  ASSERT_TRUE(parent.valid());
  const auto now = std::chrono::steady_clock::now();
  const auto long_ago = now - std::chrono::seconds(11);
  struct Case {
    const char* what;
    ExitInfo said;
    std::chrono::steady_clock::time_point ended_at;
    std::optional<ProgramEnd> end;
  } cases[] = {
      {"told", ExitInfo::KNOWN, now, ProgramEnd{How::KILLED, SIGSEGV}},
      {"not yet reaped", ExitInfo::PENDING, now, std::nullopt},
      {"never reaped", ExitInfo::PENDING, long_ago, ProgramEnd()},
      {"a kernel that keeps nothing", ExitInfo::UNAVAILABLE, now, ProgramEnd()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExitInfoSource kernel = [&c](int, ProgramEnd* end) {
      *end = {How::KILLED, SIGSEGV};
      return c.said;
    };
    EXPECT_EQ(learn_end(parent.get(), c.ended_at, kernel, 10), c.end);
  }
}

}  // namespace
}  // namespace agent
