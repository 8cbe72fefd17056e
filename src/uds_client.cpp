/*
 * Delivers messages over a Unix stream socket and reconnects when a write fails. A write first
 * asks the peer's verdict on the current connection, then sends; on failure it pauses, replaces
 * the socket through the same connect function that made the first one, and starts the message
 * again from its first byte. The last error text travels along the loop into the log.
 */
#include "uds_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <thread>

#include "log.h"
#include "unix_socket.h"

namespace agent {
namespace {

constexpr size_t MAX_VERDICT_BYTES = 512;

// Bounds connect() too: on a Unix socket it waits while the listen queue
// is full.
bool set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  // The remainder becomes microseconds: 1500 ms gives 1 s and 500000 us.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

std::unique_ptr<UDSClient> UDSClient::connect(const std::string& path,
                                              std::string* error, Retry retry) {
  // Must outlive the ::connect() call below, because a long path is reached through the directory
  // descriptor this object holds open.
  UnixAddress address;
  if (!address.resolve(path, error)) return nullptr;
  UniqueFd socket = unix_stream_socket();
  if (!socket.valid() || !set_send_timeout(socket.get(), retry.send_timeout)) {
    *error = errno_text(errno);
    return nullptr;
  }
  if (::connect(socket.get(), address.addr(), address.length()) != 0) {
    *error = os_error_text(errno, path);
    return nullptr;
  }
  return std::unique_ptr<UDSClient>(new UDSClient(path, std::move(socket), retry));
}

std::unique_ptr<UDSClient> UDSClient::connect_when_listening(const std::string& path,
                                                             Retry retry) {
  for (;;) {
    std::string error;
    std::unique_ptr<UDSClient> client = connect(path, &error, retry);
    if (client) return client;
    LOG_DEBUG("Node socket not ready: %s", error);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

bool UDSClient::write(const std::string& msg) {
  std::string error;
  for (int attempt = 1;; ++attempt) {
    // An invalid socket: the last reconnection failed, and `error` says why.
    if (client_socket_.valid() && write_once(msg, &error)) {
      if (attempt > 1) LOG_INFO("Node socket write went through at attempt %s", attempt);
      return true;
    }
    // Checked after the write, so one write is tried even with attempts at 0, and no pause follows
    // the last one.
    if (attempt >= retry_.attempts) break;
    LOG_WARNING("Node socket write failed (%s); writing again on a new connection "
                "(attempt %s of %s)", error, attempt + 1, retry_.attempts);
    std::this_thread::sleep_for(retry_.pause);
    std::unique_ptr<UDSClient> fresh = connect(path_, &error, retry_);
    // A failed reconnection leaves an invalid socket; the next round then skips the write but
    // still counts as an attempt.
    client_socket_ = fresh ? std::move(fresh->client_socket_) : UniqueFd();
  }
  LOG_ERROR("Node socket write given up after %s attempts: %s", retry_.attempts, error);
  return false;
}

bool UDSClient::write_once(const std::string& msg, std::string* error) {
  // Asked before sending, so that a refusal already waiting is reported in the peer's words and
  // nothing is written to that connection.
  if (std::string verdict = peer_verdict(); !verdict.empty()) {
    *error = verdict;
    return false;
  }
  if (write_all(client_socket_.get(), msg)) return true;
  // Saved at once, because the system calls in peer_verdict() may overwrite errno.
  const int err = errno;
  std::string verdict = peer_verdict();
  if (!verdict.empty()) {
    *error = verdict;
  } else if (err == EAGAIN || err == EWOULDBLOCK) {
    *error = "the node socket stayed full for " +
             std::to_string(retry_.send_timeout.count()) + " ms";
  } else {
    *error = errno_text(err);
  }
  return false;
}

std::string UDSClient::peer_verdict() const {
  pollfd p = {client_socket_.get(), POLLIN | POLLRDHUP, 0};
  // The zero timeout makes this a mere look: nothing pending, or a failed poll, counts as a
  // connection that still stands.
  if (::poll(&p, 1, 0) != 1) return "";
  char text[MAX_VERDICT_BYTES];
  // This consumes the text, so a refusal is reported by one call only; a later call finds what
  // follows it, such as the close.
  const ssize_t n = ::recv(client_socket_.get(), text, sizeof text, MSG_DONTWAIT);
  if (n > 0) {
    std::string_view said(text, static_cast<size_t>(n));
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.remove_suffix(1);
    return "the local master refused the connection: " + log_excerpt(said, MAX_VERDICT_BYTES);
  }
  if (n == 0 || (p.revents & (POLLHUP | POLLRDHUP)) != 0) {
    return "the local master closed the connection";
  }
  return "";
}

}  // namespace agent
