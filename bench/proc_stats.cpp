/*
 * Reads memory, CPU time and child processes out of /proc, and starts and kills the programs being
 * measured. The per-thread figures go through one listing of the process's task directory, whose
 * empty result stands for a process that cannot be read. Nothing is kept between calls, so each
 * one reads /proc afresh.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include "test_util.h"

namespace agent::bench {
namespace {

// The number after `key` on the first line that starts with it, or -1.
long field_kib(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // atol skips the blanks after the key and stops at the unit, so only the number is left.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

std::vector<std::string> task_dirs(pid_t pid) {
  std::vector<std::string> dirs;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return dirs;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') dirs.push_back(base + "/" + entry->d_name);
  }
  closedir(dir);
  return dirs;
}

}  // namespace

long peak_rss_kib(pid_t pid) {
  return field_kib("/proc/" + std::to_string(pid) + "/status", "VmHWM:");
}

long pss_kib(pid_t pid) {
  return field_kib("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:");
}

int64_t cpu_ns(pid_t pid) {
  std::vector<std::string> tasks = task_dirs(pid);
  if (tasks.empty()) return -1;
  int64_t total = 0;
  for (const std::string& task : tasks) {
    std::ifstream in(task + "/schedstat");
    int64_t on_cpu = 0;
    // A thread that ended after the listing can no longer be read and adds nothing, so the total
    // may fall between two calls.
    if (in >> on_cpu) total += on_cpu;
  }
  return total;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  // The kernel lists children under the thread that created them, so every thread's list is
  // needed.
  for (const std::string& task : task_dirs(pid)) {
    std::ifstream in(task + "/children");
    for (pid_t child; in >> child;) children.push_back(child);
  }
  return children;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // For 4 values and 0.5 the rank is 2, index 1 after sorting. Fraction 0 gives rank 0, which the
  // clamp raises to 1, the smallest value.
  size_t rank = static_cast<size_t>(std::ceil(fraction * values.size()));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

int64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

pid_t spawn_group(const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, int in_fd, int out_fd,
                  int err_fd) {
  try {
    posix_spawn_file_actions_t actions;
    // These calls return their error code instead of setting errno, so the result itself is
    // checked.
    testing::check_spawn_setup(posix_spawn_file_actions_init(&actions),
                               "posix_spawn_file_actions_init");
    const int fds[3] = {in_fd, out_fd, err_fd};
    for (int target = 0; target < 3; ++target) {
      const int rc = fds[target] >= 0
                         ? posix_spawn_file_actions_adddup2(&actions, fds[target], target)
                         : posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
      testing::check_spawn_setup(rc, "posix_spawn_file_actions_add*");
    }
    return testing::spawn_in_own_group(argv, &env, &actions);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), e.what());
    return -1;
  }
}

void kill_group(pid_t pgid) {
  ::kill(-pgid, SIGKILL);
  // A signal may interrupt the wait, which is then repeated; any other error, such as no such
  // child, ends it.
  while (waitpid(pgid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace agent::bench
