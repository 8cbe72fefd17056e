/*
 * Wraps descriptor system calls so that ownership, interrupted calls and partial writes are dealt
 * with in one place. A descriptor changes owner through release() and reset(), which leaves the
 * source empty. The descriptor limit works as a pair: raising it saves the old limit before
 * setting a flag, and restoring does nothing until that flag is set.
 */
#include "io.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace agent {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // close(2) is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + errno_text(err) + ": '" +
         path + "'";
}

static bool is_socket(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool write_all(int fd, std::string_view data) {
  // Asked once, before the loop: send() works on sockets alone, so pipes and files go through
  // write().
  const bool socket = is_socket(fd);
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                       : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long read_some(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

namespace {
// Written once, before the flag that makes a child read it.
rlimit launcher_limit;
std::atomic<bool> limit_raised{false};
}  // namespace

unsigned long raise_descriptor_limit(unsigned long wanted) {
  rlimit now;
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
  if (now.rlim_cur >= wanted) return now.rlim_cur;
  rlimit raised = now;
  // Capped at the hard limit: 65536 wanted under a hard limit of 4096 gives 4096.
  raised.rlim_cur = now.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, now.rlim_max);
  // After a successful raise the saved limit stays: a second call reads the raised limit, which
  // must not replace the launcher's.
  if (!limit_raised.load()) launcher_limit = now;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return now.rlim_cur;
  limit_raised.store(true);
  return raised.rlim_cur;
}

void restore_descriptor_limit() {
  if (limit_raised.load()) ::setrlimit(RLIMIT_NOFILE, &launcher_limit);
}

}  // namespace agent
