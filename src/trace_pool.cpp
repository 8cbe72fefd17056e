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
  const uint64_t seq = next_seq_++;
  std::string dropped;
  if (pool_.size() == max_len_) {
    Entry& oldest = pool_.front();
    // A trace still kept beside waits there; one taken beside has gone.
    if (oldest.taken) {
      --taken_queued_;
    } else if (!kept_beside(oldest)) {
      ++dropped_;
    }
    dropped = std::move(oldest.text);
    pool_.pop_front();
  }
  const uint32_t slot = slot_for(*element);
  if (slot != NO_SLOT) keep_beside(slot, *element, seq);
  pool_.push_back({std::move(*element), seq, slot});
  *element = std::move(dropped);
}

bool TracePool::kept_beside(const Entry& entry) const {
  if (entry.slot == NO_SLOT) return false;
  const Slot& slot = slots_[entry.slot];
  return std::find(slot.seqs.begin(), slot.seqs.begin() + slot.count, entry.seq) !=
         slot.seqs.begin() + slot.count;
}

uint32_t TracePool::slot_for(std::string_view trace) {
  if (trace.size() > MAX_RANK_TRACE) return NO_SLOT;
  std::string key = rank_key(trace);
  if (key.empty()) return NO_SLOT;
  auto it = slot_of_.find(key);
  if (it != slot_of_.end()) return it->second;
  if (slots_.size() == MAX_RANK_SLOTS) return NO_SLOT;
  slots_.emplace_back();
  const auto slot = static_cast<uint32_t>(slots_.size() - 1);
  slot_of_.emplace(std::move(key), slot);
  return slot;
}

void TracePool::keep_beside(uint32_t index, std::string_view trace, uint64_t seq) {
  Slot& slot = slots_[index];
  if (slot.count == RANK_DEPTH) {
    // The oldest is no longer kept beside: lost unless still queued.
    if (queued(slot.seqs[0]) == nullptr) ++dropped_;
    forget_beside(index, slot.seqs[0]);
  }
  // assign() reuses the room of the text pushed out: a flooding rank's
  // traces are copied, not allocated.
  slot.texts[slot.count].assign(trace);
  slot.seqs[slot.count] = seq;
  ++slot.count;
}

void TracePool::forget_beside(uint32_t index, uint64_t seq) {
  Slot& slot = slots_[index];
  for (size_t i = 0; i < slot.count; ++i) {
    if (slot.seqs[i] != seq) continue;
    for (size_t j = i + 1; j < slot.count; ++j) {
      std::swap(slot.texts[j - 1], slot.texts[j]);
      slot.seqs[j - 1] = slot.seqs[j];
    }
    --slot.count;
    return;
  }
}

TracePool::Entry* TracePool::queued(uint64_t seq) {
  if (pool_.empty() || seq < pool_.front().seq) return nullptr;
  return &pool_[seq - pool_.front().seq];
}

bool TracePool::take_queued(std::string* text, uint64_t* seq) {
  while (!pool_.empty()) {
    Entry& head = pool_.front();
    const bool taken = head.taken;
    if (taken) {
      --taken_queued_;
    } else {
      if (head.slot != NO_SLOT) forget_beside(head.slot, head.seq);
      *text = std::move(head.text);
      *seq = head.seq;
    }
    pool_.pop_front();
    if (!taken) return true;
  }
  return false;
}

std::string TracePool::pop() {
  MutexLock lock(&mutex_);
  std::string text;
  uint64_t seq = 0;
  if (take_queued(&text, &seq)) return text;
  // The queue is empty: what is kept beside has left it.
  Slot* oldest = nullptr;
  for (Slot& slot : slots_) {
    if (slot.count > 0 && (oldest == nullptr || slot.seqs[0] < oldest->seqs[0])) oldest = &slot;
  }
  if (oldest == nullptr) return "";
  text = std::move(oldest->texts[0]);
  forget_beside(static_cast<uint32_t>(oldest - slots_.data()), oldest->seqs[0]);
  return text;
}

std::vector<std::string> TracePool::take(size_t max_queued) {
  MutexLock lock(&mutex_);
  std::vector<std::pair<uint64_t, std::string>> taken;  // with its place in the arrival order
  std::string text;
  uint64_t seq = 0;
  while (taken.size() < max_queued && take_queued(&text, &seq)) {
    taken.emplace_back(seq, std::move(text));
  }
  mark_queued_beside();
  for (Slot& slot : slots_) {
    for (size_t i = 0; i < slot.count; ++i) {
      taken.emplace_back(slot.seqs[i], std::move(slot.texts[i]));
    }
    slot.count = 0;
  }
  std::sort(taken.begin(), taken.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> texts;
  texts.reserve(taken.size());
  for (auto& [_, t] : taken) texts.push_back(std::move(t));
  return texts;
}

void TracePool::mark_queued_beside() {
  for (Entry& entry : pool_) {
    if (entry.taken || entry.slot == NO_SLOT) continue;
    const Slot& slot = slots_[entry.slot];
    if (slot.count == 0 || entry.seq > slot.seqs[slot.count - 1]) continue;
    if (!kept_beside(entry)) ++dropped_;
    entry.taken = true;
    std::string().swap(entry.text);
    ++taken_queued_;
  }
}

size_t TracePool::size() const {
  MutexLock lock(&mutex_);
  size_t waiting = pool_.size() - taken_queued_;
  const uint64_t first_queued = pool_.empty() ? next_seq_ : pool_.front().seq;
  for (const Slot& slot : slots_) {
    for (size_t i = 0; i < slot.count; ++i) waiting += slot.seqs[i] < first_queued;
  }
  return waiting;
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
