#include "uds_client.h"

#include <sys/socket.h>

#include <cerrno>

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

bool UDSClient::write(const std::string& msg) {
  return write_all(client_socket_.get(), msg);
}

}  // namespace agent
