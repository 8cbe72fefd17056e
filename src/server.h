// AgentServer: the local master's node socket. Other agents of the node send
// their status messages to it and the workload's processes their trace texts;
// one thread per connection sorts each received unit into the TracePool or the
// StatusBuffer. Thread-safe; the pool and the status list are borrowed.
//
// Shutdown sequence. The agent never joins the accept loop or the connection
// threads, and never stops the server:
//   1. The owner keeps the TracePool and the StatusBuffer alive for the rest of
//      the process (connection threads may append to them until exit).
//   2. Before the process may end, wait_for_connections_closed() waits until
//      every peer has closed its connection.
//   3. Destroying the AgentServer removes the socket file and frees nothing the
//      threads use: the listening socket and the connection count live in
//      state shared with the accept loop and every connection thread, and go
//      away with the last of them.
// stop() exists for tests and benchmarks, which need a server that ends: stop
// it, join the accept loop, close the clients, wait for the connections to
// close, and only then free the pool and the status list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mutex.h"
#include "node_socket_format.h"
#include "trace_pool.h"

namespace agent {

// The status list: status messages as received. Connection threads append at
// the end; the status reporter takes from the end, newest first. Bounded in
// messages and bytes, and per source, so that one peer flooding the node
// socket neither exhausts memory nor crowds out the other agents' statuses.
// Thread-safe: one mutex guards the list.
class StatusBuffer {
 public:
  static constexpr size_t MAX_MESSAGES = 1024;
  static constexpr size_t MAX_BYTES = 4 << 20;
  // An agent sends one status, two at most; a peer with this many waiting
  // is not an agent.
  static constexpr size_t MAX_PER_SOURCE = 4;

  // Appends `message` from `source` (a connection; 0: no per-source limit).
  // False, and nothing kept, when a limit would be passed.
  bool append(std::string message, uint64_t source = 0);
  // Moves the newest message to `*message`; false when the list is empty.
  bool pop_back(std::string* message);
  size_t size() const;

 private:
  struct Entry {
    std::string message;
    uint64_t source;
  };
  mutable Mutex mutex_;
  std::vector<Entry> messages_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<uint64_t, size_t> waiting_ GUARDED_BY(mutex_);  // per source
};

// Serves one connection until the peer closes it, it sends a unit that is
// not valid UTF-8, or, unmarked, a unit that is empty after trimming, or,
// marked, more than MAX_UNIT bytes without a mark (the two forms: see
// node_socket_format.h). Borrows the socket, the pool and the status list;
// one thread only.
class RequestHandler {
 public:
  static constexpr size_t MAX_UNIT = NODE_SOCKET_UNIT_BYTES;

  RequestHandler(int fd, TracePool* buffer, StatusBuffer* status_buffer,
                 uint64_t source = 0);
  void handle();

 private:
  // False when the connection is to be closed.
  bool handle_unit(std::string_view data);
  // Marked form: the `received` bytes after the `held` ones at the front of
  // the buffer arrived; handles every piece that is complete and moves the
  // unfinished tail to the front, its length to `held`.
  bool handle_marked(size_t received, size_t* held);
  void append_traces(std::string_view text);

  int fd_;
  uint64_t source_;  // this connection, for the status list's limits
  size_t dropped_ = 0;  // status messages the full list refused
  bool marked_ = false;
  TracePool* buffer_;
  StatusBuffer* status_buffer_;
  // MAX_UNIT + 1 bytes, reused for every receive; in the marked form it
  // holds the unfinished tail too, of MAX_UNIT bytes at most.
  std::unique_ptr<char[]> data_;
};

struct ServerState;  // what the accept loop and connection threads share

class AgentServer {
 public:
  // Every agent of a node and every process of its program may connect; each
  // connection holds a receive buffer of up to MAX_UNIT bytes.
  static constexpr size_t MAX_CONNECTIONS = 512;

  // Binds a socket at `server_path` (a path longer than a socket address holds
  // is reached through its directory), sets the file's mode to 0600 and
  // listens. Peers can connect from here on; they wait until start() runs.
  // Null with the reason in `error` when the socket cannot be set up.
  static std::unique_ptr<AgentServer> create(const std::string& server_path,
                                             TracePool* buffer,
                                             StatusBuffer* status_buffer,
                                             std::string* error);

  // Removes the socket file. Running threads go on (see the top of the file).
  ~AgentServer();
  // The same without ending the server: no new peer can find it.
  void remove_socket_file() const;
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // The accept loop; call it on a thread of its own, which it names "accept".
  // Each connection is handled on a new detached thread named "conn"; beyond
  // MAX_CONNECTIONS open ones, a new connection is closed at once. Returns
  // only after stop(). The server must exist when start() is called and may be
  // destroyed while it runs.
  void start();

  // For tests and benchmarks: makes start() return. Open connections are
  // served on until their peers close them; new ones are no longer accepted.
  void stop();

  // Blocks until no connection is open.
  void wait_for_connections_closed();
  // The same with a bound; false when connections are still open at the end.
  bool wait_for_connections_closed(std::chrono::milliseconds timeout);

  size_t open_connections() const;
  const std::string& server_path() const { return server_path_; }

 private:
  AgentServer(std::string server_path, std::shared_ptr<ServerState> state)
      : server_path_(std::move(server_path)), state_(std::move(state)) {}

  const std::string server_path_;
  const std::shared_ptr<ServerState> state_;
};

}  // namespace agent
