// StatusBuffer: the status list of the local master, status messages as the
// node's connections received them, waiting for the status reporter. Owns its
// messages. Thread-safe: one mutex guards the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>

#include "mutex.h"

namespace agent {

// Connection threads append at the end; the status reporter takes from the
// end, newest first. Bounded in messages and bytes for the whole node; within
// the bound every status of every connection is kept. To make room, the
// connection with the most messages waiting loses its oldest, so a peer
// flooding the node socket loses its own and crowds out no agent's status.
class StatusBuffer {
 public:
  static constexpr size_t MAX_MESSAGES = 1024;
  static constexpr size_t MAX_BYTES = 4 << 20;

  // Appends `message` from `source` (a connection; 0 for all others), first
  // dropping what it takes to stay within the bounds, as above; `message`
  // itself is always kept. Returns how many older messages were dropped.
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

}  // namespace agent
