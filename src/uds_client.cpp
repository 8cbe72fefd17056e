#include "uds_client.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "log.h"
#include "unix_socket.h"

namespace agent {

std::unique_ptr<UDSClient> UDSClient::connect(const std::string& path,
                                              std::string* error) {
  UnixAddress address;
  if (!address.resolve(path, error)) return nullptr;
  UniqueFd socket = unix_stream_socket();
  if (!socket.valid()) {
    *error = errno_text(errno);
    return nullptr;
  }
  if (::connect(socket.get(), address.addr(), address.length()) != 0) {
    *error = os_error_text(errno, path);
    return nullptr;
  }
  return std::unique_ptr<UDSClient>(new UDSClient(path, std::move(socket)));
}

std::unique_ptr<UDSClient> UDSClient::connect_when_listening(const std::string& path) {
  for (;;) {
    std::string error;
    std::unique_ptr<UDSClient> client = connect(path, &error);
    if (client) return client;
    LOG_DEBUG("Node socket not ready: %s", error);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

bool UDSClient::write(const std::string& msg) {
  return write_all(client_socket_.get(), msg);
}

}  // namespace agent
