// TracePool: the bounded first-in, first-out queue of trace texts between the
// node socket server's connection threads and the trace reporter. When full it
// keeps the newest texts: the oldest one is dropped silently on each append.
// The bound grows with the node: a collective of every rank must find room
// for each rank's trace. Thread-safe: one mutex guards the queue and the bound;
// nothing is called out under it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "mutex.h"

namespace agent {

class TracePool {
 public:
  // An empty pool that holds at most `max_len` texts (none when 0).
  explicit TracePool(size_t max_len) : min_len_(max_len), max_len_(max_len) {}
  TracePool(const TracePool&) = delete;
  TracePool& operator=(const TracePool&) = delete;

  // Adds `element` at the tail, first dropping the head when full.
  void append(std::string element);

  // The same for each of `elements`, in order, under one lock.
  void append_all(std::vector<std::string> elements);

  // Removes and returns the head (the oldest); "" when the pool is empty.
  std::string pop();

  size_t size() const;

  // Sizes the bound to `peers` node connections: at least twice as many
  // texts, and never less than the bound given at construction. The bound
  // only grows: ranks that have gone may still have traces on the way, and
  // the number of connections is bounded by the node socket server.
  void fit_to_peers(size_t peers);
  size_t capacity() const;

 private:
  const size_t min_len_;
  mutable Mutex mutex_;
  size_t max_len_ GUARDED_BY(mutex_);
  std::deque<std::string> pool_ GUARDED_BY(mutex_);
};

}  // namespace agent
