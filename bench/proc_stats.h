// Figures of running processes read from /proc, and small helpers the
// benchmark programs share: starting a program in a process group of its own
// and simple statistics. Functions only; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace agent::bench {

// Peak resident set size (VmHWM of /proc/PID/status) in KiB; -1 when the
// process cannot be read.
long peak_rss_kib(pid_t pid);

// Proportional set size (Pss of /proc/PID/smaps_rollup) in KiB: every shared
// page counts divided by the number of processes mapping it. -1 when the
// process cannot be read.
long pss_kib(pid_t pid);

// CPU time of all live threads of the process in nanoseconds: the sum of the
// first field of /proc/PID/task/*/schedstat. -1 when the process is gone.
int64_t cpu_ns(pid_t pid);

// Direct children of the process (from /proc/PID/task/*/children).
std::vector<pid_t> children_of(pid_t pid);

// Value at `fraction` (0..1) of the sorted values, by nearest rank.
double percentile(std::vector<double> values, double fraction);

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns();

// Starts `argv` (argv[0] a path) in a process group of its own, with default
// signal handling, `env` as its environment, and standard input, output and
// error from `in_fd`, `out_fd`, `err_fd` (-1: /dev/null). Returns the process
// id, or -1 with the reason on standard error.
pid_t spawn_group(const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, int in_fd = -1,
                  int out_fd = -1, int err_fd = -1);

// Kills the process group led by `pgid` with SIGKILL and reaps its leader.
void kill_group(pid_t pgid);

}  // namespace agent::bench
