// Low-level I/O helpers: a move-only file descriptor owner and EINTR-safe
// reads and writes. Every descriptor the agent opens is owned by a UniqueFd.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "<strerror text>" for an errno value, e.g. "No such file or directory".
std::string errno_text(int err);

// "[Errno 2] No such file or directory: '/path'": the form the rest of the
// job's tooling prints for a failed file operation.
std::string os_error_text(int err, const std::string& path);

// Writes all of `data`, retrying on EINTR and looping over partial writes.
// Sockets are written with MSG_NOSIGNAL so a closed peer gives false, never
// SIGPIPE. Returns false (errno set) on any failure.
bool write_all(int fd, std::string_view data);

// One read(2), retried on EINTR. Returns the count, 0 at end, -1 on error.
long read_some(int fd, char* buf, size_t len);

// Raises this process's soft limit on open descriptors to `wanted`, or to the
// hard limit when that is lower; the limit the launcher gave is kept for the
// processes the agent starts (restore_descriptor_limit). The limit reached,
// 0 when it cannot be read.
unsigned long raise_descriptor_limit(unsigned long wanted);
// Gives back the launcher's limit after raise_descriptor_limit(); called in a
// child between fork and exec (async-signal-safe).
void restore_descriptor_limit();

}  // namespace agent
