// Helpers shared by the tests: temporary directories, scoped environment
// changes, and running a program with its output captured and a time bound.
#pragma once

#include <netinet/in.h>
#include <spawn.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io.h"

namespace agent::testing {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or unsets, for none) one environment variable and restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sends everything written to `fd` (1 or 2) to a file until destroyed.
class CapturedFd {
 public:
  explicit CapturedFd(int fd);
  ~CapturedFd();
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  std::string text() const;

 private:
  int fd_;
  int saved_;
  TempDir dir_;
};

struct ProcessResult {
  bool timed_out = false;  // still running at the bound; it was then killed
  int exit_status = -1;    // when it exited
  int signal = 0;          // when a signal ended it
  std::string out, err;
};

// `argv` with the emulator in front where it names a program of the tests'
// own machine in a cross build; `argv` unchanged elsewhere.
std::vector<std::string> with_emulator(const std::vector<std::string>& argv);

// Throws std::runtime_error naming `call` when a posix_spawn set-up call
// returned an error: a file action or attribute lost there would start the
// program with other descriptors or signals than the test means.
void check_spawn_setup(int rc, const char* call);

// Starts `argv` (argv[0] a path) in a process group of its own, as a
// launcher would: empty signal mask, default handling of every signal.
// Destroys `actions` either way; `env`, when given, replaces the environment.
// Throws std::runtime_error when the program cannot be started.
pid_t spawn_in_own_group(const std::vector<std::string>& argv,
                         const std::vector<std::string>* env,
                         posix_spawn_file_actions_t* actions);

// Whether posix_spawn reports a program that cannot be started as its own
// error. Under qemu-user it does not: the emulator runs glibc's
// CLONE_VM | CLONE_VFORK child as a forked copy, so the child's error never
// reaches the parent, which sees a child that exits with status 127.
bool spawn_reports_start_errors();

// Runs `argv` (argv[0] a path) with stdin from /dev/null, waits at most
// `timeout_s`, then kills its process group. `env` replaces the environment.
ProcessResult run_process(const std::vector<std::string>& argv, double timeout_s,
                          const std::vector<std::string>* env = nullptr);

// A program running in the background in a process group of its own, with
// default handling of every signal, an empty signal mask, stdin from
// /dev/null and its output in files. Destroying it kills the whole group (so
// nothing it started outlives the test) and reaps the program.
class BackgroundProcess {
 public:
  // Throws std::runtime_error when the program cannot be started. `env`
  // replaces the environment.
  explicit BackgroundProcess(const std::vector<std::string>& argv,
                             const std::vector<std::string>* env = nullptr);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Sends `sig` to the program only.
  void signal(int sig) const;
  // Waits up to `timeout_s` for the program to end and reaps it. Filled
  // exit_status or signal when it ended, timed_out otherwise; out and err
  // hold its output so far.
  ProcessResult wait(double timeout_s);
  bool running() const { return !reaped_; }

 private:
  TempDir dir_;
  int pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
};

// How long the main thread of process `pid` asked to sleep, when it is in a
// relative nanosleep or clock_nanosleep right now; none when it is doing
// anything else. Needs the right to trace `pid` (a child of the test).
std::optional<double> requested_sleep_seconds(int pid);

// Checks `condition` every 20 ms until it holds or `timeout_s` has passed;
// returns its last value.
bool wait_until(const std::function<bool()>& condition, double timeout_s);

// A stream connection to the Unix socket at `path`, invalid on failure. With
// `send_timeout_s` above 0 the connect and every blocked write give up after
// that long instead of waiting for a peer that stopped reading.
UniqueFd connect_unix(const std::string& path, int send_timeout_s = 0);

// Ends the sending side of `fd` and waits up to `timeout_s` for the peer to
// close the connection; true when it did: a peer that reads until the end has
// then taken in everything sent.
bool finish_sending(int fd, double timeout_s);

bool contains(const std::string& text, const std::string& part);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// The IPv4 socket address of `address` (host byte order, e.g. INADDR_LOOPBACK)
// and `port` (0: any).
sockaddr_in ipv4_address(uint32_t address, int port);

// A loopback port that nobody listens on: connections to it are refused.
int closed_port();

}  // namespace agent::testing
