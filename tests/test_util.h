// Helpers shared by the tests: temporary directories, scoped environment
// changes, and running a program with its output captured and a time bound.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Runs `argv` (argv[0] a path) with stdin from /dev/null, waits at most
// `timeout_s`, then kills its process group. `env` replaces the environment.
ProcessResult run_process(const std::vector<std::string>& argv, double timeout_s,
                          const std::vector<std::string>* env = nullptr);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace agent::testing
