// AgentServer: the local master's node socket. Other agents of the node send
// their status messages to it and the workload's processes their trace texts.
// The accept loop takes connections in; one connection thread serves all of
// them with epoll and hands each receive's bytes to its NodeUnits, which sorts
// them into the TracePool or the StatusBuffer. Descriptors, accept and epoll
// only. Thread-safe; the pool and the status list are borrowed.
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "node_units.h"
#include "status_buffer.h"
#include "trace_pool.h"

namespace agent {

// Serves one connection, whose bytes NodeUnits sorts, until it is to be
// closed (see NodeUnits). Borrows the socket, the pool, the status list and
// the budget; one thread at a time.
class RequestHandler {
 public:
  static constexpr size_t MAX_UNIT = NodeUnits::MAX_UNIT;

  RequestHandler(int fd, TracePool* buffer, StatusBuffer* status_buffer,
                 uint64_t source = 0, TailBudget* tails = nullptr)
      : fd_(fd), units_(buffer, status_buffer, source, tails) {}

  // Receives and sorts units until the connection is to be closed, waiting
  // in each receive.
  void handle();
  // One receive into `data` (MAX_UNIT bytes, shared by the connections of a
  // thread) and the units it completes. False when the connection is to be
  // closed; true also when a non-blocking socket had nothing yet.
  bool receive(char* data);

 private:
  int fd_;
  NodeUnits units_;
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
