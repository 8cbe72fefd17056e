#include "trace_pool.h"

#include <algorithm>
#include <utility>

namespace agent {

void TracePool::append(std::string element) {
  // The dropped text is destroyed after the lock is released.
  std::string dropped;
  MutexLock lock(&mutex_);
  if (max_len_ == 0) return;
  if (pool_.size() == max_len_) {
    dropped = std::move(pool_.front());
    pool_.pop_front();
  }
  pool_.push_back(std::move(element));
}

void TracePool::append_all(std::vector<std::string> elements) {
  MutexLock lock(&mutex_);
  if (max_len_ == 0) return;
  for (std::string& element : elements) {
    if (pool_.size() < max_len_) {
      pool_.push_back(std::move(element));
      continue;
    }
    std::string oldest = std::move(pool_.front());
    pool_.pop_front();
    pool_.push_back(std::move(element));
    // Destroyed with `elements`, after the lock is released.
    element = std::move(oldest);
  }
}

std::string TracePool::pop() {
  MutexLock lock(&mutex_);
  if (pool_.empty()) return "";
  std::string head = std::move(pool_.front());
  pool_.pop_front();
  return head;
}

size_t TracePool::size() const {
  MutexLock lock(&mutex_);
  return pool_.size();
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
