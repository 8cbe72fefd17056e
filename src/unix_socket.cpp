/*
 * Builds Unix socket addresses, creates the sockets and compares network namespaces. An address
 * built for a long path depends on a descriptor that its object owns, so the object must live
 * until the bind or connect is done.
 */
#include "unix_socket.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace agent {

bool UnixAddress::resolve(const std::string& path, std::string* error) {
  addr_ = {};
  addr_.sun_family = AF_UNIX;
  std::string target = path;
  // The terminating NUL needs room too: with the 108 bytes of Linux, 107 characters fit directly.
  if (path.size() >= sizeof addr_.sun_path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (dir.empty()) dir = "/";
    directory_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory_.valid()) {
      *error = os_error_text(errno, dir);
      return false;
    }
    // Without a slash, npos + 1 wraps to 0 and the whole path is taken as the file name.
    target = "/proc/self/fd/" + std::to_string(directory_.get()) + "/" +
             path.substr(slash + 1);
  }
  if (target.size() >= sizeof addr_.sun_path) {
    *error = "socket path too long: '" + path + "'";
    return false;
  }
  std::memcpy(addr_.sun_path, target.c_str(), target.size() + 1);
  length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
  return true;
}

bool peer_on_this_node(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0) {
    return true;
  }
  struct stat own, theirs;
  if (::stat("/proc/self/ns/net", &own) != 0 ||
      ::stat(("/proc/" + std::to_string(peer.pid) + "/ns/net").c_str(), &theirs) != 0) {
    return true;
  }
  // Two processes share a namespace exactly when these links lead to the same inode on the same
  // device.
  return own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
}

UniqueFd unix_stream_socket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

}  // namespace agent
