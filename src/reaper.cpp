#include "reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "io.h"
#include "log.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

// This process's children now, from every process's parent in /proc.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  const long self = ::getpid();
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (parent_of(static_cast<pid_t>(std::atol(entry->d_name))) == self) {
      found.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
  }
  ::closedir(dir);
  return found;
}

// Kills and reaps one child. Until this process reaps it the id cannot be
// reused, so the pidfd opened here is the child's own; the parent is checked
// again through it in case the id was read from a process that has gone.
bool end_child(pid_t pid, Clock::time_point deadline) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return false;
  if (parent_of(pid) != ::getpid()) return false;
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p = {pidfd.get(), POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
  return true;
}

}  // namespace

pid_t parent_of(pid_t pid) {
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(),
                     O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  char buf[512];
  long n = read_some(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The command name may hold spaces and parentheses, so the fields are
  // counted from the last ')': ") S PPID ...".
  const std::string stat(buf);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

bool become_child_subreaper() {
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

bool is_child_subreaper() {
  int is_subreaper = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &is_subreaper, 0, 0, 0) == 0 && is_subreaper;
}

bool reap_if_ended(int pidfd, siginfo_t* info) {
  *info = {};
  int rc;
  while ((rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), info, WEXITED | WNOHANG)) < 0 &&
         errno == EINTR) {
  }
  return rc == 0 && info->si_pid != 0;
}

int end_adopted_children(double timeout_s) {
  if (!is_child_subreaper()) return 0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
  int killed = 0;
  // A killed child's own children come to this process in turn.
  for (std::vector<pid_t> round = children(); !round.empty() && Clock::now() < deadline;
       round = children()) {
    for (pid_t pid : round) killed += end_child(pid, deadline) ? 1 : 0;
  }
  if (killed > 0) LOG_INFO("Ended %s processes of the debug server", killed);
  return killed;
}

}  // namespace agent
