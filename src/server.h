// AgentServer: the local master's node socket. Other agents of the node send
// their status messages to it and the workload's processes their trace texts.
// The accept loop takes connections in; one connection thread serves all of
// them with epoll, sorting each received unit into the TracePool or the
// StatusBuffer. Thread-safe; the pool and the status list are borrowed.
//
// One thread for every connection would cost a stack and a start each: at a
// node of 768 ranks (1,535 connections, an agent's and a program's per rank)
// that is 1,535 threads for peers that mostly sit idle; one thread with a
// shared receive buffer costs a few hundred bytes per connection.
//
// Shutdown sequence. The agent never joins the accept loop or the connection
// thread, and never stops the server:
//   1. The owner keeps the TracePool and the StatusBuffer alive for the rest of
//      the process (the connection thread may append to them until exit).
//   2. Before the process may end, wait_for_connections_closed() waits until
//      every peer has closed its connection.
//   3. Destroying the AgentServer removes the socket file and frees nothing the
//      threads use: the listening socket and the connections live in state
//      shared with the accept loop and the connection thread, and go away
//      with the last of them.
// stop() exists for tests and benchmarks, which need a server that ends: stop
// it, join the accept loop, close the clients, wait for the connections to
// close, and only then free the pool and the status list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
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
// messages and bytes for the whole node; within the bound every status of
// every connection is kept. To make room, the connection with the most
// messages waiting loses its oldest, so a peer flooding the node socket loses
// its own and crowds out no agent's status. Thread-safe: one mutex guards the
// list.
class StatusBuffer {
 public:
  static constexpr size_t MAX_MESSAGES = 1024;
  static constexpr size_t MAX_BYTES = 4 << 20;

  // Appends `message` from `source` (a connection; 0 for all others), first
  // dropping what it takes to stay within the bounds, as above. Returns how
  // many messages were dropped.
  size_t append(std::string message, uint64_t source = 0);
  // Moves the newest message to `*message`; false when the list is empty.
  bool pop_back(std::string* message);
  size_t size() const;

 private:
  struct Entry {
    std::string message;
    uint64_t source;
    uint64_t seq;
  };
  using Messages = std::list<Entry>;
  // Drops the oldest message of the source with the most waiting (of those
  // with as many, the one whose oldest is the oldest).
  void drop_one() REQUIRES(mutex_);

  mutable Mutex mutex_;
  Messages messages_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
  uint64_t next_seq_ GUARDED_BY(mutex_) = 0;
  // Each source's messages in the list, oldest first; only sources with one.
  std::unordered_map<uint64_t, std::deque<Messages::iterator>> by_source_ GUARDED_BY(mutex_);
};

// The bytes that a node's connections hold in the unfinished tails of the
// marked form, against one budget for them all: each may hold up to a unit,
// and the node socket admits 4096 connections. Thread-safe.
class TailBudget {
 public:
  // 64 tails of a whole unit at once; a tracing library's tail between two
  // receives is a few hundred bytes.
  static constexpr size_t NODE_BYTES = 64 << 20;

  explicit TailBudget(size_t bytes = NODE_BYTES) : limit_(bytes) {}
  // Adds `bytes`; false, and nothing added, when the total would pass the
  // budget.
  bool charge(size_t bytes);
  void release(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Serves one connection until the peer closes it, it sends a unit that is
// not valid UTF-8, or, unmarked, a unit that is empty after trimming, or,
// marked, more than MAX_UNIT bytes without a mark, or a tail that the
// node's TailBudget has no room for (the two forms: see
// node_socket_format.h). Borrows the socket, the pool, the status list and
// the budget (none: a tail is bounded by MAX_UNIT alone); one thread at a
// time.
class RequestHandler {
 public:
  static constexpr size_t MAX_UNIT = NODE_SOCKET_UNIT_BYTES;

  RequestHandler(int fd, TracePool* buffer, StatusBuffer* status_buffer,
                 uint64_t source = 0, TailBudget* tails = nullptr);
  ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Receives and sorts units until the connection is to be closed, waiting
  // in each receive.
  void handle();
  // One receive into `data` (MAX_UNIT bytes, shared by the connections of a
  // thread) and the unit it brings. False when the connection is to be
  // closed; true also when a non-blocking socket had nothing yet.
  bool receive(char* data);

 private:
  // False when the connection is to be closed.
  bool handle_unit(std::string_view data);
  // Marked form: handles every piece that `received` completes and keeps
  // the unfinished tail in `pending_`.
  bool handle_marked(std::string_view received);
  // Adds `more` to the tail, charging its room to the budget first; false
  // when the connection is to be closed.
  bool grow_pending(std::string_view more);
  // Gives the tail's room back, to the heap and to the budget.
  void free_pending();
  void append_traces(std::string_view text);

  int fd_;
  uint64_t source_;  // this connection, for the status list's limits
  size_t dropped_ = 0;  // status messages dropped to make room for this one's
  bool first_ = true;  // no receive yet: the first byte tells the form
  bool marked_ = false;
  // Marked form: what arrived after the last mark, MAX_UNIT bytes at most.
  // Empty between whole pieces, which is most of the time.
  std::string pending_;
  size_t charged_ = 0;  // room of pending_ charged to tails_
  TailBudget* tails_;
  TracePool* buffer_;
  StatusBuffer* status_buffer_;
};

struct ServerState;  // what the accept loop and connection threads share

class AgentServer {
 public:
  // A bound against a runaway local peer, far above a node's needs: 768
  // ranks hold 1,535 connections. A peer beyond it is accepted, told why in
  // one line (NODE_SOCKET_REFUSAL) and closed; the first such refusal is
  // logged.
  static constexpr size_t MAX_CONNECTIONS = 4096;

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
  // Connections are served by a detached thread named "conn", started while
  // any is open; beyond MAX_CONNECTIONS open ones, a new connection is
  // refused. Returns only after stop(). The server must exist when start() is
  // called and may be destroyed while it runs.
  void start();

  // For tests and benchmarks: makes start() return. Open connections are
  // served on until their peers close them; new ones are no longer accepted.
  void stop();

  // Blocks until no connection is open.
  void wait_for_connections_closed();
  // The same with a bound; false when connections are still open at the end.
  bool wait_for_connections_closed(std::chrono::milliseconds timeout);

  size_t open_connections() const;
  // Bytes held in the connections' unfinished tails, at most
  // TailBudget::NODE_BYTES.
  size_t tail_bytes() const;
  const std::string& server_path() const { return server_path_; }

 private:
  AgentServer(std::string server_path, std::shared_ptr<ServerState> state)
      : server_path_(std::move(server_path)), state_(std::move(state)) {}

  const std::string server_path_;
  const std::shared_ptr<ServerState> state_;
};

}  // namespace agent
