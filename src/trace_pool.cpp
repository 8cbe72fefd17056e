#include "trace_pool.h"

#include <algorithm>
#include <utility>

namespace agent {
namespace {

// The value of the pair that `key` (";rank:" ...) begins in a trace, with
// *found false when there is none. A trace begins with its operation, so
// every other pair follows a ";".
std::string_view pair_value(std::string_view trace, std::string_view key, bool* found) {
  size_t at = trace.find(key);
  *found = at != std::string_view::npos;
  if (!*found) return {};
  std::string_view value = trace.substr(at + key.size());
  return value.substr(0, value.find(';'));
}

}  // namespace

std::string TracePool::rank_key(std::string_view trace) {
  bool found = false;
  const std::string_view rank = pair_value(trace, ";rank:", &found);
  if (!found) return "";
  const std::string_view thread = pair_value(trace, ";thread:", &found);
  std::string key;
  key.reserve(rank.size() + 1 + std::max<size_t>(thread.size(), 1));
  key.append(rank).append("/").append(found ? thread : "0");
  return key;
}

void TracePool::append(std::string element) {
  // The dropped text is destroyed after the lock is released.
  MutexLock lock(&mutex_);
  append_locked(&element);
}

void TracePool::append_all(std::vector<std::string> elements) {
  MutexLock lock(&mutex_);
  // What is dropped is destroyed with `elements`, after the lock is released.
  for (std::string& element : elements) append_locked(&element);
}

void TracePool::append_locked(std::string* element) {
  if (max_len_ == 0) return;
  std::string key = rank_key(*element);
  auto [it, added] = ranks_.try_emplace(key);
  Rank* rank = &it->second;
  if (added) rank->key = std::move(key);
  std::string dropped;
  if (count_ == max_len_) {
    ++dropped_;
    Rank* loser = *losers_.begin();
    if (!added && rank->texts.size() == loser->texts.size()) {
      // The rank loses its own oldest and keeps its places, and so its
      // turn: the new text waits in them behind its older ones.
      dropped = std::move(rank->texts.front());
      rank->texts.pop_front();
      rank->texts.push_back(std::move(*element));
      *element = std::move(dropped);
      return;
    }
    losers_.erase(loser->place);
    dropped = std::move(loser->texts.front());
    loser->texts.pop_front();
    unlink(loser, loser->newest);
    settle(loser);
  }
  if (!added) losers_.erase(rank->place);
  rank->texts.push_back(std::move(*element));
  add_place(rank);
  settle(rank);
  *element = std::move(dropped);
}

void TracePool::add_place(Rank* rank) {
  uint32_t index;
  if (free_.empty()) {
    index = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  } else {
    index = free_.back();
    free_.pop_back();
  }
  Entry& entry = entries_[index];
  entry.seq = next_seq_++;
  entry.rank = rank;
  entry.prev = tail_;
  entry.next = NONE;
  entry.rank_prev = rank->newest;
  entry.rank_next = NONE;
  (tail_ == NONE ? head_ : entries_[tail_].next) = index;
  tail_ = index;
  if (rank->newest == NONE) {
    rank->oldest = index;
    rank->oldest_seq = entry.seq;
  } else {
    entries_[rank->newest].rank_next = index;
  }
  rank->newest = index;
  ++count_;
}

void TracePool::unlink(Rank* rank, uint32_t index) {
  Entry& entry = entries_[index];
  (entry.prev == NONE ? head_ : entries_[entry.prev].next) = entry.next;
  (entry.next == NONE ? tail_ : entries_[entry.next].prev) = entry.prev;
  (entry.rank_prev == NONE ? rank->oldest : entries_[entry.rank_prev].rank_next) = entry.rank_next;
  (entry.rank_next == NONE ? rank->newest : entries_[entry.rank_next].rank_prev) = entry.rank_prev;
  if (rank->oldest != NONE) rank->oldest_seq = entries_[rank->oldest].seq;
  entry.rank = nullptr;
  free_.push_back(index);
  --count_;
}

void TracePool::settle(Rank* rank) {
  if (rank->texts.empty()) {
    const std::string key = std::move(rank->key);
    ranks_.erase(key);
    return;
  }
  rank->place = losers_.insert(rank).first;
}

bool TracePool::LosesFirst::operator()(const Rank* a, const Rank* b) const {
  if (a->texts.size() != b->texts.size()) return a->texts.size() > b->texts.size();
  return a->oldest_seq < b->oldest_seq;
}

std::string TracePool::take_head() {
  // The head is its rank's oldest place.
  Rank* rank = entries_[head_].rank;
  losers_.erase(rank->place);
  std::string text = std::move(rank->texts.front());
  rank->texts.pop_front();
  unlink(rank, head_);
  settle(rank);
  return text;
}

std::string TracePool::pop() {
  MutexLock lock(&mutex_);
  if (head_ == NONE) return "";
  return take_head();
}

std::vector<std::string> TracePool::take(size_t max_count) {
  MutexLock lock(&mutex_);
  std::vector<std::string> texts;
  texts.reserve(std::min(max_count, count_));
  while (texts.size() < max_count && head_ != NONE) texts.push_back(take_head());
  return texts;
}

size_t TracePool::size() const {
  MutexLock lock(&mutex_);
  return count_;
}

uint64_t TracePool::dropped() const {
  MutexLock lock(&mutex_);
  return dropped_;
}

void TracePool::fit_to_peers(size_t peers) {
  if (min_len_ == 0) return;  // a pool that keeps nothing stays so
  MutexLock lock(&mutex_);
  max_len_ = std::max(max_len_, 2 * peers);
}

size_t TracePool::capacity() const {
  MutexLock lock(&mutex_);
  return max_len_;
}

}  // namespace agent
