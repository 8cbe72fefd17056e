// TracePool: the bounded first-in, first-out queue of trace texts between the
// node socket server's connection threads and the trace reporter. When full it
// keeps the newest texts: the oldest one is dropped silently on each append.
// Thread-safe: one mutex guards the queue; nothing is called out under it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "mutex.h"

namespace agent {

class TracePool {
 public:
  // An empty pool that holds at most `max_len` texts (none when 0).
  explicit TracePool(size_t max_len) : max_len_(max_len) {}
  TracePool(const TracePool&) = delete;
  TracePool& operator=(const TracePool&) = delete;

  // Adds `element` at the tail, first dropping the head when full.
  void append(std::string element);

  // Removes and returns the head (the oldest); "" when the pool is empty.
  std::string pop();

  size_t size() const;

 private:
  const size_t max_len_;
  mutable Mutex mutex_;
  std::deque<std::string> pool_ GUARDED_BY(mutex_);
};

}  // namespace agent
