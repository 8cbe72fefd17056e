// A client connection to the node socket. Owns its socket; one thread writes.
#pragma once

#include <memory>
#include <string>

#include "io.h"

namespace agent {

class UDSClient {
 public:
  // A connected client, or null with the reason in `error`.
  static std::unique_ptr<UDSClient> connect(const std::string& path,
                                            std::string* error);
  // Connects to `path`, retrying once a second without limit until the node
  // socket accepts. Unbounded on purpose: the local master binds it first
  // thing, and an agent whose master never comes is ended by its launcher.
  static std::unique_ptr<UDSClient> connect_when_listening(const std::string& path);

  // Sends all bytes of `msg` with nothing added. False on any failure,
  // including a peer that has gone away; never raises SIGPIPE.
  bool write(const std::string& msg);

  const std::string& path() const { return path_; }

 private:
  UDSClient(std::string path, UniqueFd socket)
      : path_(std::move(path)), client_socket_(std::move(socket)) {}

  std::string path_;
  UniqueFd client_socket_;
};

}  // namespace agent
