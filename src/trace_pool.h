// TracePool: the bounded first-in, first-out queue of trace texts between the
// node socket server's connection threads and the trace reporter. When full,
// the oldest trace of the rank (and thread) that holds the most is dropped
// silently, so a rank that floods the node loses its own traces and no other
// rank's newest. Thread-safe: one mutex guards everything; nothing is called
// out under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mutex.h"

namespace agent {

class TracePool {
 public:
  // An empty pool that holds at most `max_len` texts (none when 0).
  explicit TracePool(size_t max_len) : min_len_(max_len), max_len_(max_len) {}
  TracePool(const TracePool&) = delete;
  TracePool& operator=(const TracePool&) = delete;

  // Adds `element` at the tail; when the pool is full, first drops the
  // oldest text of the rank holding the most (of those that hold as many,
  // the one whose oldest text is the oldest). Texts of one rank, or without
  // a rank, therefore leave a full pool oldest first.
  void append(std::string element);

  // The same for each of `elements`, in order, under one lock.
  void append_all(std::vector<std::string> elements);

  // Removes and returns the head (the oldest); "" when the pool is empty.
  std::string pop();

  // Removes and returns up to `max_count` texts from the head, oldest first.
  std::vector<std::string> take(size_t max_count);

  size_t size() const;
  // Texts dropped to make room.
  uint64_t dropped() const;

  // Sizes the bound to `peers` node connections: at least twice as many
  // texts, and never less than the bound given at construction. The bound
  // only grows: ranks that have gone may still have traces on the way, and
  // the number of connections is bounded by the node socket server.
  void fit_to_peers(size_t peers);
  size_t capacity() const;

  // The text that names a trace's rank ("3/0": rank 3, thread 0); empty
  // when the trace has no rank.
  static std::string rank_key(std::string_view trace);

 private:
  static constexpr uint32_t NONE = UINT32_MAX;
  struct Rank;
  // A text in the pool, in two lists: the pool's arrival order and its
  // rank's, both oldest first. Entries live in `entries_` and are reused.
  struct Entry {
    std::string text;
    uint64_t seq = 0;
    Rank* rank = nullptr;
    uint32_t prev = NONE, next = NONE;  // arrival order
    uint32_t rank_next = NONE;          // the rank's next newer text
  };
  // The rank to lose a text first comes first: the most texts, then the
  // oldest of them.
  struct LosesFirst {
    bool operator()(const Rank* a, const Rank* b) const;
  };
  using Losers = std::set<Rank*, LosesFirst>;
  struct Rank {
    std::string key;
    size_t count = 0;
    uint64_t oldest_seq = 0;
    uint32_t oldest = NONE, newest = NONE;
    Losers::iterator place;  // in losers_ while count > 0
  };

  // Adds `*element` and leaves there what was dropped, to be destroyed
  // after the lock.
  void append_locked(std::string* element) REQUIRES(mutex_);
  // Removes the entry `index`, the oldest of its rank, and returns its text.
  std::string remove(uint32_t index) REQUIRES(mutex_);
  // Puts `rank` back among the losers after its count or oldest changed.
  // A flooding rank mostly keeps its place: the hint makes that cheap.
  void replace(Rank* rank, Losers::node_type node, Losers::iterator hint) REQUIRES(mutex_);

  const size_t min_len_;
  mutable Mutex mutex_;
  size_t max_len_ GUARDED_BY(mutex_);
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
  std::vector<uint32_t> free_ GUARDED_BY(mutex_);  // indices of unused entries
  uint32_t head_ GUARDED_BY(mutex_) = NONE;
  uint32_t tail_ GUARDED_BY(mutex_) = NONE;
  size_t count_ GUARDED_BY(mutex_) = 0;
  // Only ranks with a text in the pool: the memory is the pool's, however
  // many ranks and threads come and go.
  std::unordered_map<std::string, Rank> ranks_ GUARDED_BY(mutex_);
  Losers losers_ GUARDED_BY(mutex_);
  uint64_t next_seq_ GUARDED_BY(mutex_) = 1;
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
};

}  // namespace agent
