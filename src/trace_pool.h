// TracePool: the bounded first-in, first-out queue of trace texts between the
// node socket server's connection threads and the trace reporter. When full,
// the oldest trace of the rank (and thread) that holds the most is dropped
// silently, so a rank that floods the node loses its own traces and no other
// rank's newest. Thread-safe: one mutex guards everything; nothing is called
// out under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
  // the element's own rank, else the one whose oldest place is the oldest).
  // A rank keeps its places in the queue when it loses a text: its texts move
  // up through them, and a place it gives to another rank is its newest.
  // Were a place lost with the text, ranks that each announce a lasting call
  // faster than the reporter takes them would keep losing their places at
  // the head, and some would never be taken. A rank's texts leave in order.
  void append(std::string element);

  // The same for each of `elements`, in order, under one lock.
  void append_all(std::vector<std::string> elements);

  // Removes and returns the head's text (its rank's oldest); "" when the
  // pool is empty.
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
  // A place in the queue, in two lists: the pool's arrival order and its
  // rank's, both oldest first. A rank holds as many places as texts, and the
  // place at the head gets the rank's oldest text. Entries are reused.
  struct Entry {
    uint64_t seq = 0;
    Rank* rank = nullptr;
    uint32_t prev = NONE, next = NONE;            // arrival order
    uint32_t rank_prev = NONE, rank_next = NONE;  // the rank's places
  };
  // The rank to lose a text first comes first: the most texts, then the
  // oldest place.
  struct LosesFirst {
    bool operator()(const Rank* a, const Rank* b) const;
  };
  using Losers = std::set<Rank*, LosesFirst>;
  struct Rank {
    std::string key;
    std::deque<std::string> texts;  // oldest first
    uint64_t oldest_seq = 0;
    uint32_t oldest = NONE, newest = NONE;  // places
    Losers::iterator place;                 // in losers_ while it has texts
  };

  // Adds `*element` and leaves there what was dropped, to be destroyed
  // after the lock.
  void append_locked(std::string* element) REQUIRES(mutex_);
  // Gives `rank` (not among the losers) a place at the tail.
  void add_place(Rank* rank) REQUIRES(mutex_);
  // Takes the place `index` out of both lists; `rank` is out of the losers.
  void unlink(Rank* rank, uint32_t index) REQUIRES(mutex_);
  // Puts `rank` back among the losers, or forgets it once it has no text.
  void settle(Rank* rank) REQUIRES(mutex_);
  // Removes the head's place and returns its rank's oldest text.
  std::string take_head() REQUIRES(mutex_);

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
