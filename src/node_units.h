// NodeUnits: the bytes one node connection sends, cut into whole units (see
// node_socket_format.h) and sorted into the TracePool or the StatusBuffer.
// No socket: the server hands over each receive's bytes. Borrows the pool,
// the status list and the TailBudget; one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "node_socket_format.h"
#include "status_buffer.h"
#include "trace_pool.h"

namespace agent {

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
  // Only a sum: no other memory is published through it, so relaxed.
  std::atomic<size_t> used_{0};
};

// A connection is to be closed when its peer closes it, or it sends a unit
// that is not valid UTF-8, or, unmarked, a unit that is empty after trimming,
// or, marked, more than MAX_UNIT bytes without a mark, or a tail that the
// node's TailBudget has no room for (none given: a tail is bounded by
// MAX_UNIT alone).
class NodeUnits {
 public:
  static constexpr size_t MAX_UNIT = NODE_SOCKET_UNIT_BYTES;

  NodeUnits(TracePool* pool, StatusBuffer* statuses, uint64_t source = 0,
            TailBudget* tails = nullptr);
  ~NodeUnits();
  NodeUnits(const NodeUnits&) = delete;
  NodeUnits& operator=(const NodeUnits&) = delete;

  // Sorts what the bytes of one receive complete; empty `received` is the
  // peer's end. False when the connection is to be closed.
  bool take(std::string_view received);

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

  uint64_t source_;  // this connection, for the status list's limits
  size_t dropped_ = 0;  // status messages dropped to make room for this one's
  bool first_ = true;  // nothing received yet: the first byte tells the form
  bool marked_ = false;
  // Marked form: what arrived after the last mark, MAX_UNIT bytes at most.
  // Empty between whole pieces, which is most of the time.
  std::string pending_;
  size_t charged_ = 0;  // room of pending_ charged to tails_
  TailBudget* tails_;
  TracePool* pool_;
  StatusBuffer* statuses_;
};

}  // namespace agent
