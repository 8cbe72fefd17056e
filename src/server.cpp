#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>
#include <utility>

#include "io.h"
#include "log.h"
#include "mutex.h"
#include "node_socket_format.h"
#include "unix_socket.h"
#include "utils.h"

namespace agent {
namespace {

// The ranks of a node start together and connect at once.
constexpr int LISTEN_BACKLOG = SOMAXCONN;
constexpr unsigned long DESCRIPTORS_OF_OUR_OWN = 64;
// A pause after the process ran out of descriptors or memory, so that the
// accept loop does not spin while the listening socket stays readable.
constexpr int ACCEPT_RETRY_MS = 100;

}  // namespace

void RequestHandler::handle() {
  // Not zeroed: pages are only touched as far as receives fill them.
  std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(MAX_UNIT);
  while (receive(data.get())) {
  }
}

bool RequestHandler::receive(char* data) {
  long n = read_some(fd_, data, MAX_UNIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    LOG_WARNING("Node socket receive failed: %s", errno_text(errno));
    return false;
  }
  return units_.take(std::string_view(data, static_cast<size_t>(n)));
}

// ---------------------------------------------------------------------------

// A connection as the connection thread keeps it.
struct Connection {
  Connection(UniqueFd socket, ServerState* state, uint64_t source);
  UniqueFd fd;  // non-blocking
  RequestHandler handler;
};

// Each of the accept loop and the connection thread holds a reference, so
// this outlives the AgentServer for as long as either runs.
struct ServerState {
  UniqueFd listener;  // non-blocking
  UniqueFd wake;      // eventfd, readable once stop() was called
  UniqueFd arrived;   // eventfd, readable while `incoming` may hold connections
  TracePool* buffer = nullptr;
  StatusBuffer* status_buffer = nullptr;
  TailBudget tails;  // of every connection

  mutable Mutex mutex;
  CondVar closed;  // signalled whenever a connection ends
  size_t open_connections GUARDED_BY(mutex) = 0;
  struct Accepted {
    UniqueFd fd;
    uint64_t source;
  };
  // Accepted, not yet taken by the connection thread.
  std::vector<Accepted> incoming GUARDED_BY(mutex);
  bool serving GUARDED_BY(mutex) = false;  // a connection thread runs
  uint64_t last_source = 0;     // accept loop only
  bool refusal_logged = false;  // accept loop only

  size_t open_connections_now() const {
    MutexLock lock(&mutex);
    return open_connections;
  }

  void connection_closed() {
    MutexLock lock(&mutex);
    --open_connections;
    closed.notify_all();
  }

  // No connection thread could be had: what was handed over is closed, as
  // if its peers had closed it.
  void drop_incoming() {
    MutexLock lock(&mutex);
    serving = false;
    open_connections -= incoming.size();
    incoming.clear();
    closed.notify_all();
  }
};

Connection::Connection(UniqueFd socket, ServerState* state, uint64_t source)
    : fd(std::move(socket)),
      handler(fd.get(), state->buffer, state->status_buffer, source, &state->tails) {}

namespace {

// Waits up to `ms` for stop(); the accept loop's only pause.
void pause_unless_stopped(const ServerState& state, int ms) {
  pollfd wake = {state.wake.get(), POLLIN, 0};
  ::poll(&wake, 1, ms);
}

void signal_event(int fd) {
  uint64_t one = 1;
  write_all(fd, std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
}

void drain_event(int fd) {
  uint64_t count;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// Tells the peer why and lets it go. Logged once: a runaway peer that keeps
// connecting must not fill the log as well.
void refuse(ServerState* state, UniqueFd connection) {
  const std::string reason = std::string(NODE_SOCKET_REFUSAL) +
                             std::to_string(AgentServer::MAX_CONNECTIONS) +
                             " connections are open\n";
  ::send(connection.get(), reason.data(), reason.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (state->refusal_logged) return;
  state->refusal_logged = true;
  LOG_WARNING("Node socket connection refused: %s connections are open; "
              "further refusals are not logged", AgentServer::MAX_CONNECTIONS);
}

void serve_connections(std::shared_ptr<ServerState> state);

// Hands an accepted connection to the connection thread, starting one when
// none runs.
void hand_over(const std::shared_ptr<ServerState>& state, UniqueFd connection) {
  bool start = false;
  {
    MutexLock lock(&state->mutex);
    ++state->open_connections;
    state->incoming.push_back({std::move(connection), ++state->last_source});
    start = !state->serving;
    state->serving = true;
  }
  state->buffer->fit_to_peers(state->open_connections_now());
  signal_event(state->arrived.get());
  if (!start) return;
  try {
    std::thread(serve_connections, state).detach();
  } catch (const std::exception& e) {
    LOG_ERROR("Cannot start the node socket connection thread: %s", e.what());
    state->drop_incoming();
  }
}

using Connections = std::unordered_map<int, std::unique_ptr<Connection>>;

// Moves what the accept loop handed over into `connections`, watched by
// `epoll`. False, and the thread no longer counted as serving, when no
// connection is open at all.
bool take_incoming(ServerState* state, int epoll, Connections* connections) {
  std::vector<ServerState::Accepted> incoming;
  {
    MutexLock lock(&state->mutex);
    if (state->incoming.empty() && connections->empty()) {
      state->serving = false;
      return false;
    }
    incoming.swap(state->incoming);
  }
  for (ServerState::Accepted& accepted : incoming) {
    const int fd = accepted.fd.get();
    auto connection = std::make_unique<Connection>(std::move(accepted.fd), state, accepted.source);
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      LOG_ERROR("Node socket connection closed: cannot watch it: %s", errno_text(errno));
      connection.reset();
      state->connection_closed();
      continue;
    }
    connections->emplace(fd, std::move(connection));
  }
  return true;
}

// One receive on the connection `fd`, closing it when it is done.
void serve_one(ServerState* state, Connections* connections, int fd, char* data) {
  auto it = connections->find(fd);
  if (it == connections->end()) return;
  bool keep = false;
  // Running out of memory ends this connection, not the process.
  try {
    keep = it->second->handler.receive(data);
  } catch (const std::bad_alloc&) {
    LOG_ERROR("Node socket connection closed: out of memory");
  }
  if (keep) return;
  connections->erase(it);  // closing the socket also ends its watch
  state->connection_closed();
}

// The connection thread: serves every open connection, one receive per
// readable connection in turn, until none is left; the accept loop starts
// another for the next one.
void serve_connections(std::shared_ptr<ServerState> state) {
  set_thread_name("conn");
  constexpr int MAX_EVENTS = 64;
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event arrived = {};
  arrived.events = EPOLLIN;
  arrived.data.fd = state->arrived.get();
  if (!epoll.valid() ||
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, state->arrived.get(), &arrived) != 0) {
    LOG_ERROR("Cannot serve node socket connections: %s", errno_text(errno));
    state->drop_incoming();
    return;
  }
  // One receive buffer for every connection. Not zeroed: pages are only
  // touched as far as receives fill them.
  std::unique_ptr<char[]> data =
      std::make_unique_for_overwrite<char[]>(RequestHandler::MAX_UNIT);
  Connections connections;
  epoll_event events[MAX_EVENTS];
  while (take_incoming(state.get(), epoll.get(), &connections)) {
    const int n = ::epoll_wait(epoll.get(), events, MAX_EVENTS, -1);
    if (n < 0 && errno != EINTR) {
      LOG_WARNING("Node socket wait failed: %s", errno_text(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_RETRY_MS));
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == state->arrived.get()) {
        drain_event(state->arrived.get());
      } else {
        serve_one(state.get(), &connections, events[i].data.fd, data.get());
      }
    }
  }
}

void accept_one(const std::shared_ptr<ServerState>& state) {
  UniqueFd connection(::accept4(state->listener.get(), nullptr, nullptr,
                                SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!connection.valid()) {
    int err = errno;
    if (err == EAGAIN || err == EINTR || err == ECONNABORTED) return;
    LOG_WARNING("Node socket accept failed: %s", errno_text(err));
    pause_unless_stopped(*state, ACCEPT_RETRY_MS);
    return;
  }
  if (state->open_connections_now() >= AgentServer::MAX_CONNECTIONS) {
    refuse(state.get(), std::move(connection));
    return;
  }
  hand_over(state, std::move(connection));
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
  state->arrived.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->listener.valid() || !state->wake.valid() || !state->arrived.valid()) {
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
  // A descriptor for every peer the bound lets in, and a few of our own.
  const unsigned long limit = raise_descriptor_limit(MAX_CONNECTIONS + DESCRIPTORS_OF_OUR_OWN);
  if (limit < MAX_CONNECTIONS + DESCRIPTORS_OF_OUR_OWN) {
    LOG_WARNING("Node socket: this process may open only %s descriptors", limit);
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

void AgentServer::stop() { signal_event(state_->wake.get()); }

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

size_t AgentServer::tail_bytes() const { return state_->tails.used(); }

size_t AgentServer::open_connections() const {
  MutexLock lock(&state_->mutex);
  return state_->open_connections;
}

}  // namespace agent
