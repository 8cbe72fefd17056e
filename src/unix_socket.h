// Unix-domain stream socket helpers shared by the node socket's server and
// its clients. A path too long for a socket address is never truncated
// (that would bind or connect somewhere else): it is reached through an open
// descriptor of its directory instead.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "io.h"

namespace agent {

class UnixAddress {
 public:
  // False, with the reason, when even the detour cannot express `path`.
  bool resolve(const std::string& path, std::string* error);

  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t length() const { return length_; }

 private:
  sockaddr_un addr_{};
  socklen_t length_ = 0;
  UniqueFd directory_;  // keeps the /proc/self/fd detour valid
};

// A new AF_UNIX stream socket (close-on-exec), or an invalid fd with errno set.
UniqueFd unix_stream_socket();

// Whether the listener that accepted the connection `fd` runs in this
// process's network namespace, the node as the agents know it. A socket file
// on a tree shared by nodes that live on one host (containers, network
// namespaces) may be another node's. True when it cannot be told.
bool peer_on_this_node(int fd);

}  // namespace agent
