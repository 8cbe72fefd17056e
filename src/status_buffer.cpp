/*
 * Keeps messages in one list in arrival order, plus an index of iterators into it by source, so
 * that the newest message and a source's oldest are both reached without walking the list. Adding
 * or removing a message updates the list, the index and the byte total together under one mutex.
 */
#include "status_buffer.h"

#include <iterator>
#include <utility>

namespace agent {

size_t StatusBuffer::append(std::string message, uint64_t source) {
  MutexLock lock(&mutex_);
  size_t dropped = 0;
  // A message larger than MAX_BYTES empties the list, which ends the loop, and is then stored
  // alone.
  while (!messages_.empty() &&
         (messages_.size() >= MAX_MESSAGES || bytes_ + message.size() > MAX_BYTES)) {
    drop_one();
    ++dropped;
  }
  bytes_ += message.size();
  messages_.push_back({std::move(message), source, next_seq_++});
  by_source_[source].push_back(std::prev(messages_.end()));
  return dropped;
}

void StatusBuffer::drop_one() {
  auto loser = by_source_.end();
  for (auto it = by_source_.begin(); it != by_source_.end(); ++it) {
    // With two sources holding 3 messages each, whose oldest have seq 5 and 9, the one with 5
    // loses.
    if (loser == by_source_.end() || it->second.size() > loser->second.size() ||
        (it->second.size() == loser->second.size() &&
         it->second.front()->seq < loser->second.front()->seq)) {
      loser = it;
    }
  }
  Messages::iterator oldest = loser->second.front();
  loser->second.pop_front();
  if (loser->second.empty()) by_source_.erase(loser);
  bytes_ -= oldest->message.size();
  messages_.erase(oldest);
}

bool StatusBuffer::pop_back(std::string* message) {
  MutexLock lock(&mutex_);
  if (messages_.empty()) return false;
  Entry& last = messages_.back();
  // The newest message is the newest of its source too.
  auto source = by_source_.find(last.source);
  source->second.pop_back();
  if (source->second.empty()) by_source_.erase(source);
  bytes_ -= last.message.size();
  *message = std::move(last.message);
  messages_.pop_back();
  return true;
}

size_t StatusBuffer::size() const {
  MutexLock lock(&mutex_);
  return messages_.size();
}

}  // namespace agent
