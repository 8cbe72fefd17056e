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
  std::string dropped;
  if (count_ == max_len_) {
    dropped = remove((*losers_.begin())->oldest);
    ++dropped_;
  }
  std::string key = rank_key(*element);
  auto [it, added] = ranks_.try_emplace(key);
  Rank* rank = &it->second;
  if (added) rank->key = std::move(key);

  uint32_t index;
  if (free_.empty()) {
    index = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  } else {
    index = free_.back();
    free_.pop_back();
  }
  Entry& entry = entries_[index];
  entry.text.swap(*element);
  entry.seq = next_seq_++;
  entry.rank = rank;
  entry.prev = tail_;
  entry.next = NONE;
  entry.rank_next = NONE;
  (tail_ == NONE ? head_ : entries_[tail_].next) = index;
  tail_ = index;
  ++count_;

  *element = std::move(dropped);

  // The rank's place among the losers changes with its count: out first,
  // in a node that goes back in.
  Losers::node_type node;
  // A new rank holds one text, the newest: it goes last.
  Losers::iterator hint = losers_.end();
  if (!added) {
    hint = std::next(rank->place);
    node = losers_.extract(rank->place);
  }
  if (rank->count == 0) {
    rank->oldest = index;
    rank->oldest_seq = entry.seq;
  } else {
    entries_[rank->newest].rank_next = index;
  }
  rank->newest = index;
  ++rank->count;
  if (node.empty()) {
    rank->place = losers_.insert(hint, rank);
  } else {
    replace(rank, std::move(node), hint);
  }
}

bool TracePool::LosesFirst::operator()(const Rank* a, const Rank* b) const {
  if (a->count != b->count) return a->count > b->count;
  return a->oldest_seq < b->oldest_seq;
}

void TracePool::replace(Rank* rank, Losers::node_type node, Losers::iterator hint) {
  rank->place = losers_.insert(hint, std::move(node));
}

std::string TracePool::remove(uint32_t index) {
  Entry& entry = entries_[index];
  (entry.prev == NONE ? head_ : entries_[entry.prev].next) = entry.next;
  (entry.next == NONE ? tail_ : entries_[entry.next].prev) = entry.prev;
  --count_;

  Rank* rank = entry.rank;
  const Losers::iterator hint = std::next(rank->place);
  Losers::node_type node = losers_.extract(rank->place);
  --rank->count;
  if (rank->count == 0) {
    const std::string key = std::move(rank->key);
    ranks_.erase(key);
  } else {
    rank->oldest = entry.rank_next;
    rank->oldest_seq = entries_[rank->oldest].seq;
    replace(rank, std::move(node), hint);
  }
  entry.rank = nullptr;
  free_.push_back(index);
  return std::move(entry.text);
}

std::string TracePool::pop() {
  MutexLock lock(&mutex_);
  if (head_ == NONE) return "";
  return remove(head_);
}

std::vector<std::string> TracePool::take(size_t max_count) {
  MutexLock lock(&mutex_);
  std::vector<std::string> texts;
  texts.reserve(std::min(max_count, count_));
  while (texts.size() < max_count && head_ != NONE) texts.push_back(remove(head_));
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
