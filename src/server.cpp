#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "io.h"
#include "log.h"
#include "node_socket_format.h"
#include "unix_socket.h"
#include "utf8.h"
#include "utils.h"

namespace agent {
namespace {

constexpr int LISTEN_BACKLOG = 5;
constexpr std::string_view OPERATION = NODE_SOCKET_OPERATION;
// A pause after the process ran out of descriptors or memory, so that the
// accept loop does not spin while the listening socket stays readable.
constexpr int ACCEPT_RETRY_MS = 100;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// Warnings about what peers sent; peers that keep reconnecting must not
// flood the log.
RateLimit& peer_warnings() {
  static RateLimit limit(10, 60);
  return limit;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The words of the usual decoder's complaint, e.g. "'utf-8' codec can't
// decode byte 0xff in position 0: invalid start byte".
std::string describe_invalid_utf8(std::string_view text) {
  size_t pos = 0;
  Utf8Char c{0, 0, true};
  for (; pos < text.size(); pos += c.length) {
    c = utf8_next(text, pos);
    if (!c.valid) break;
  }
  const unsigned char b0 = static_cast<unsigned char>(text[pos]);
  const char* reason = "invalid continuation byte";
  if (b0 < 0xC2 || b0 > 0xF4) {
    reason = "invalid start byte";
  } else if (pos + c.length >= text.size()) {
    reason = "unexpected end of data";
  }
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02x", b0);
  return std::string("'utf-8' codec can't decode byte ") + byte +
         " in position " + std::to_string(pos) + ": " + reason;
}

}  // namespace

// ---------------------------------------------------------------------------

bool StatusBuffer::append(std::string message, uint64_t source) {
  MutexLock lock(&mutex_);
  if (messages_.size() >= MAX_MESSAGES || bytes_ + message.size() > MAX_BYTES) return false;
  if (source != 0 && waiting_[source] >= MAX_PER_SOURCE) return false;
  if (source != 0) ++waiting_[source];
  bytes_ += message.size();
  messages_.push_back({std::move(message), source});
  return true;
}

bool StatusBuffer::pop_back(std::string* message) {
  MutexLock lock(&mutex_);
  if (messages_.empty()) return false;
  Entry& last = messages_.back();
  bytes_ -= last.message.size();
  if (last.source != 0 && --waiting_[last.source] == 0) waiting_.erase(last.source);
  *message = std::move(last.message);
  messages_.pop_back();
  return true;
}

size_t StatusBuffer::size() const {
  MutexLock lock(&mutex_);
  return messages_.size();
}

// ---------------------------------------------------------------------------

RequestHandler::RequestHandler(int fd, TracePool* buffer,
                               StatusBuffer* status_buffer, uint64_t source)
    : fd_(fd),
      source_(source),
      buffer_(buffer),
      status_buffer_(status_buffer),
      // Not zeroed: pages are only touched as far as receives fill them.
      data_(std::make_unique_for_overwrite<char[]>(MAX_UNIT + 1)) {}

void RequestHandler::handle() {
  size_t held = 0;  // marked form: the unfinished tail at the front of data_
  for (bool first = true;; first = false) {
    const size_t room = marked_ ? MAX_UNIT + 1 - held : MAX_UNIT;
    long n = read_some(fd_, data_.get() + held, room);
    if (n < 0) {
      LOG_WARNING("Node socket receive failed: %s", errno_text(errno));
      break;
    }
    if (first) marked_ = n > 0 && data_[0] == NODE_SOCKET_MARK;
    if (!marked_) {
      if (!handle_unit(std::string_view(data_.get(), static_cast<size_t>(n)))) break;
      continue;
    }
    if (n == 0) {
      if (!trim_ascii(std::string_view(data_.get(), held)).empty()) {
        if (peer_warnings().allow()) {
          LOG_WARNING("Node socket connection closed in the middle of a trace: %s bytes dropped",
                      held);
        }
      }
      break;
    }
    if (!handle_marked(static_cast<size_t>(n), &held)) break;
  }
  if (dropped_ > 0) LOG_WARNING("Dropped %s status messages of a node connection", dropped_);
}

bool RequestHandler::handle_marked(size_t received, size_t* held) {
  char* const data = data_.get();
  const size_t end = *held + received;
  size_t start = 0;
  // Bytes held from before hold no mark.
  for (size_t pos = *held; pos < end; ++pos) {
    if (data[pos] != NODE_SOCKET_MARK) continue;
    std::string_view piece(data + start, pos - start);
    start = pos + 1;
    if (trim_ascii(piece).empty()) continue;
    if (!handle_unit(piece)) return false;
  }
  *held = end - start;
  if (*held > MAX_UNIT) {
    if (peer_warnings().allow()) {
      LOG_WARNING("Node socket connection closed: more than %s bytes without a mark", MAX_UNIT);
    }
    return false;
  }
  if (start > 0) std::memmove(data, data + start, *held);
  return true;
}

bool RequestHandler::handle_unit(std::string_view data) {
  std::string_view text = trim_ascii(data);
  if (!is_valid_utf8(text)) {
    // Standard error, not the log: the peer's fault must be seen even when
    // the log is not read, as an uncaught decoding error would be.
    // Rate-limited: peers that keep reconnecting must not flood it.
    static RateLimit limit(10, 60);
    long held_back = 0;
    if (limit.allow(&held_back)) {
      write_all(STDERR_FILENO,
                "Node socket connection closed: " + describe_invalid_utf8(text) +
                    (held_back > 0 ? " (" + std::to_string(held_back) + " more not shown)" : "") +
                    "\n");
    }
    return false;
  }
  if (text.empty()) return false;
  LOG_DEBUG("Original data: %s", log_excerpt(text, 4096));
  if (text.find(OPERATION) == std::string_view::npos) {
    // Said once per connection: a flood must not flood the log as well.
    if (!status_buffer_->append(std::string(text), source_) && dropped_++ == 0) {
      LOG_WARNING("Dropping status messages of a node connection: it has too many waiting "
                  "or the status list is full");
    }
    return true;
  }
  append_traces(trim_unicode_space(text));
  return true;
}

void RequestHandler::append_traces(std::string_view text) {
  while (!text.empty()) {
    size_t next = text.find(OPERATION);
    std::string_view piece = text.substr(0, next);
    text = next == std::string_view::npos
               ? std::string_view()
               : text.substr(next + OPERATION.size());
    if (piece.empty()) continue;
    std::string trace;
    trace.reserve(OPERATION.size() + piece.size());
    trace.append(OPERATION).append(piece);
    LOG_DEBUG("Recevied trace: [%s]", log_excerpt(trace, 1024));
    buffer_->append(std::move(trace));
  }
}

// ---------------------------------------------------------------------------

// Each of the accept loop and the connection threads holds a reference, so
// this outlives the AgentServer for as long as any of them runs.
struct ServerState {
  UniqueFd listener;  // non-blocking
  UniqueFd wake;      // eventfd, readable once stop() was called
  TracePool* buffer = nullptr;
  StatusBuffer* status_buffer = nullptr;

  mutable Mutex mutex;
  CondVar closed;  // signalled whenever a connection ends
  size_t open_connections GUARDED_BY(mutex) = 0;
  uint64_t last_source = 0;        // accept loop only

  void connection_opened() {
    MutexLock lock(&mutex);
    ++open_connections;
  }

  size_t open_connections_now() const {
    MutexLock lock(&mutex);
    return open_connections;
  }

  void connection_closed() {
    MutexLock lock(&mutex);
    --open_connections;
    closed.notify_all();
  }
};

namespace {

void serve_connection(const std::shared_ptr<ServerState>& state, int fd,
                      uint64_t source) {
  set_thread_name("conn");
  {
    UniqueFd connection(fd);
    // Running out of memory ends this connection, not the process.
    try {
      RequestHandler handler(fd, state->buffer, state->status_buffer, source);
      handler.handle();
    } catch (const std::bad_alloc&) {
      LOG_ERROR("Node socket connection closed: out of memory");
    }
  }
  state->connection_closed();
}

// Waits up to `ms` for stop(); the accept loop's only pause.
void pause_unless_stopped(const ServerState& state, int ms) {
  pollfd wake = {state.wake.get(), POLLIN, 0};
  ::poll(&wake, 1, ms);
}

void accept_one(const std::shared_ptr<ServerState>& state) {
  UniqueFd connection(
      ::accept4(state->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection.valid()) {
    int err = errno;
    if (err == EAGAIN || err == EINTR || err == ECONNABORTED) return;
    LOG_WARNING("Node socket accept failed: %s", errno_text(err));
    pause_unless_stopped(*state, ACCEPT_RETRY_MS);
    return;
  }
  if (state->open_connections_now() >= AgentServer::MAX_CONNECTIONS) {
    LOG_WARNING("Node socket connection refused: %s connections are open",
                AgentServer::MAX_CONNECTIONS);
    return;
  }
  state->connection_opened();
  try {
    std::thread(serve_connection, state, connection.get(), ++state->last_source).detach();
    connection.release();  // the thread owns it now
  } catch (const std::exception& e) {
    LOG_ERROR("Cannot start a node socket connection thread: %s", e.what());
    state->connection_closed();
  }
}

}  // namespace

std::unique_ptr<AgentServer> AgentServer::create(const std::string& server_path,
                                                 TracePool* buffer,
                                                 StatusBuffer* status_buffer,
                                                 std::string* error) {
  UnixAddress address;
  if (!address.resolve(server_path, error)) return nullptr;
  auto state = std::make_shared<ServerState>();
  state->buffer = buffer;
  state->status_buffer = status_buffer;
  state->listener = unix_stream_socket();
  state->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!state->listener.valid() || !state->wake.valid()) {
    *error = "cannot create the node socket: " + errno_text(errno);
    return nullptr;
  }
  if (::bind(state->listener.get(), address.addr(), address.length()) != 0) {
    *error = os_error_text(errno, server_path);
    return nullptr;
  }
  // The mode is set before listen(): no peer gets in while it is wider.
  if (::chmod(server_path.c_str(), NODE_SOCKET_MODE) != 0 ||
      ::listen(state->listener.get(), LISTEN_BACKLOG) != 0 ||
      ::fcntl(state->listener.get(), F_SETFL, O_NONBLOCK) != 0) {
    *error = os_error_text(errno, server_path);
    ::unlink(server_path.c_str());
    return nullptr;
  }
  LOG_INFO("Create uds server");
  return std::unique_ptr<AgentServer>(
      new AgentServer(server_path, std::move(state)));
}

AgentServer::~AgentServer() { remove_socket_file(); }

void AgentServer::remove_socket_file() const { delete_file(server_path_); }

void AgentServer::start() {
  std::shared_ptr<ServerState> state = state_;  // may outlive *this
  set_thread_name("accept");
  for (;;) {
    pollfd fds[2] = {{state->listener.get(), POLLIN, 0},
                     {state->wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Like a failed accept: the node's peers still need the server.
      LOG_WARNING("Node socket poll failed: %s", errno_text(errno));
      pause_unless_stopped(*state, ACCEPT_RETRY_MS);
      continue;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) accept_one(state);
  }
}

void AgentServer::stop() {
  uint64_t one = 1;
  write_all(state_->wake.get(),
            std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
}

void AgentServer::wait_for_connections_closed() {
  MutexLock lock(&state_->mutex);
  while (state_->open_connections != 0) state_->closed.wait(&state_->mutex);
}

bool AgentServer::wait_for_connections_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&state_->mutex);
  while (state_->open_connections != 0) {
    if (!state_->closed.wait_until(&state_->mutex, deadline)) break;
  }
  return state_->open_connections == 0;
}

size_t AgentServer::open_connections() const {
  MutexLock lock(&state_->mutex);
  return state_->open_connections;
}

}  // namespace agent
