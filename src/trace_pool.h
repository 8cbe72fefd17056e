// TracePool: the bounded first-in, first-out queue of trace texts between the
// node socket server's connection threads and the trace reporter. When full it
// keeps the newest texts: the oldest one is dropped silently on each append.
// The bound grows with the node: a collective of every rank must find room
// for each rank's trace.
// Beside the queue it keeps the newest traces of each rank (and thread) that
// no take has had yet, so that a rank flooding the node cannot push another
// rank's current call out before the reporter sees it. Thread-safe: one mutex
// guards everything; nothing is called out under it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mutex.h"

namespace agent {

class TracePool {
 public:
  // Ranks (and threads of a rank) whose newest traces are kept beside the
  // queue. A node admits at most 4096 peers (AgentServer::MAX_CONNECTIONS),
  // so its ranks fit with room for a few threads each; a rank beyond the
  // bound is kept by the queue's rules only.
  static constexpr size_t MAX_RANK_SLOTS = 4096;
  // The newest traces of one rank kept beside: a call that lasts is
  // announced again about once a second, as often as the reporter posts, so
  // two may fall between two posts.
  static constexpr size_t RANK_DEPTH = 2;
  // A longer trace is not kept beside (the tracing library's are a few
  // hundred bytes): the slots hold at most 16 MiB.
  static constexpr size_t MAX_RANK_TRACE = 2048;

  // An empty pool that holds at most `max_len` texts (none when 0).
  explicit TracePool(size_t max_len) : min_len_(max_len), max_len_(max_len) {}
  TracePool(const TracePool&) = delete;
  TracePool& operator=(const TracePool&) = delete;

  // Adds `element` at the tail, first dropping the head when full.
  void append(std::string element);

  // The same for each of `elements`, in order, under one lock.
  void append_all(std::vector<std::string> elements);

  // Removes and returns the head (the oldest); once the queue is empty, the
  // oldest trace kept beside it; "" when nothing waits.
  std::string pop();

  // Up to `max_queued` texts from the head of the queue and every trace kept
  // beside that is not among them, in the order they arrived. Each text is taken
  // once: a trace kept beside and still queued leaves the queue with it, and
  // the older queued traces of its rank are dropped, so that no trace of a
  // rank comes out after a newer one.
  std::vector<std::string> take(size_t max_queued);

  // The texts waiting, each counted once.
  size_t size() const;
  // Texts that left without being taken: pushed out of a full queue and not
  // kept beside, or pushed out beside once no longer queued.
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
  static constexpr uint32_t NO_SLOT = UINT32_MAX;
  struct Entry {
    std::string text;
    uint64_t seq;
    uint32_t slot;       // the rank's slot, or NO_SLOT
    bool taken = false;  // taken beside: skipped when it leaves the queue
  };
  // One rank's traces not yet taken, oldest first.
  struct Slot {
    std::array<std::string, RANK_DEPTH> texts;
    std::array<uint64_t, RANK_DEPTH> seqs{};
    size_t count = 0;
  };

  // Appends `*element` and leaves there what was dropped, to be destroyed
  // after the lock.
  void append_locked(std::string* element) REQUIRES(mutex_);
  bool kept_beside(const Entry& entry) const REQUIRES(mutex_);
  uint32_t slot_for(std::string_view trace) REQUIRES(mutex_);
  void keep_beside(uint32_t slot, std::string_view trace, uint64_t seq) REQUIRES(mutex_);
  void forget_beside(uint32_t slot, uint64_t seq) REQUIRES(mutex_);
  // The queued entry of `seq`; null when it has left the queue.
  Entry* queued(uint64_t seq) REQUIRES(mutex_);
  // Before the traces kept beside are taken: their queued entries leave the
  // queue with them, not copied, and so do the queued traces of their ranks
  // that are older, counted as dropped. The service takes a rank's newest
  // arrival for its state, so a rank's older trace must not arrive after it.
  void mark_queued_beside() REQUIRES(mutex_);
  // Moves the oldest queued text not taken yet to `*text`, its number to
  // `*seq`; false when none.
  bool take_queued(std::string* text, uint64_t* seq) REQUIRES(mutex_);

  const size_t min_len_;
  mutable Mutex mutex_;
  size_t max_len_ GUARDED_BY(mutex_);
  // Sequence numbers are consecutive along the queue.
  std::deque<Entry> pool_ GUARDED_BY(mutex_);
  size_t taken_queued_ GUARDED_BY(mutex_) = 0;  // entries of pool_ taken beside
  std::vector<Slot> slots_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, uint32_t> slot_of_ GUARDED_BY(mutex_);
  uint64_t next_seq_ GUARDED_BY(mutex_) = 1;
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
};

}  // namespace agent
