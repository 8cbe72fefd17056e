// A client connection to the node socket. Owns its socket; one thread writes.
// A status that cannot be written is written again on a new connection, a
// bounded number of times, and every failure is logged.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "io.h"

namespace agent {

// How hard UDSClient::write() tries. Fixed pauses, as every retry of the agent.
struct UDSRetry {
  int attempts = 30;  // writes, the first one included
  std::chrono::milliseconds pause{1000};
  // A local master that takes nothing for this long counts as gone.
  std::chrono::milliseconds send_timeout{5000};
};

class UDSClient {
 public:
  using Retry = UDSRetry;

  // A connected client, or null with the reason in `error`.
  static std::unique_ptr<UDSClient> connect(const std::string& path,
                                            std::string* error, Retry retry = {});
  // Connects to `path`, retrying once a second without limit until the node
  // socket accepts. Unbounded on purpose: the local master binds it first
  // thing, and an agent whose master never comes is ended by its launcher.
  static std::unique_ptr<UDSClient> connect_when_listening(const std::string& path,
                                                           Retry retry = {});

  // Sends all bytes of `msg` with nothing added. When the local master has
  // refused or closed the connection, or the write fails or times out, logs
  // why and sends `msg` again on a new connection, up to Retry::attempts
  // writes in all. False once every attempt failed; never raises SIGPIPE.
  bool write(const std::string& msg);

  const std::string& path() const { return path_; }
  // The connection, for a look at its peer; invalid after a failed
  // reconnection.
  int socket() const { return client_socket_.get(); }

 private:
  UDSClient(std::string path, UniqueFd socket, Retry retry)
      : path_(std::move(path)), client_socket_(std::move(socket)), retry_(retry) {}

  // One write on the current, valid connection; false with the reason in
  // `error`.
  bool write_once(const std::string& msg, std::string* error);
  // What the local master said or did to this connection, "" when it still
  // stands: it writes to a connection only to refuse it, and then closes it.
  std::string peer_verdict() const;

  std::string path_;
  UniqueFd client_socket_;  // invalid after a failed reconnection
  const Retry retry_;
};

}  // namespace agent
