#include "node_units.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "io.h"
#include "log.h"
#include "utf8.h"
#include "utils.h"

namespace agent {
namespace {

constexpr std::string_view OPERATION = NODE_SOCKET_OPERATION;
// Room a connection's unfinished tail keeps between pieces.
constexpr size_t MAX_IDLE_PENDING = 4096;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// Warnings about what peers sent; peers that keep reconnecting must not
// flood the log.
RateLimit& peer_warnings() {
  static RateLimit limit(10, 60);
  return limit;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The words of the usual decoder's complaint, e.g. "'utf-8' codec can't
// decode byte 0xff in position 0: invalid start byte".
std::string describe_invalid_utf8(std::string_view text) {
  size_t pos = 0;
  Utf8Char c{0, 0, true};
  for (; pos < text.size(); pos += c.length) {
    c = utf8_next(text, pos);
    if (!c.valid) break;
  }
  const unsigned char b0 = static_cast<unsigned char>(text[pos]);
  const char* reason = "invalid continuation byte";
  if (b0 < 0xC2 || b0 > 0xF4) {
    reason = "invalid start byte";
  } else if (pos + c.length >= text.size()) {
    reason = "unexpected end of data";
  }
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02x", b0);
  return std::string("'utf-8' codec can't decode byte ") + byte +
         " in position " + std::to_string(pos) + ": " + reason;
}

}  // namespace

bool TailBudget::charge(size_t bytes) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

// ---------------------------------------------------------------------------

NodeUnits::NodeUnits(TracePool* pool, StatusBuffer* statuses, uint64_t source,
                     TailBudget* tails)
    : source_(source), tails_(tails), pool_(pool), statuses_(statuses) {}

NodeUnits::~NodeUnits() {
  if (tails_ != nullptr) tails_->release(charged_);
  if (dropped_ > 0) {
    LOG_WARNING("Dropped %s older status messages to make room for those of a node connection",
                dropped_);
  }
}

bool NodeUnits::take(std::string_view received) {
  if (first_) marked_ = !received.empty() && received[0] == NODE_SOCKET_MARK;
  first_ = false;
  if (!marked_) return handle_unit(received);
  if (!received.empty()) return handle_marked(received);
  if (!trim_ascii(pending_).empty() && peer_warnings().allow()) {
    LOG_WARNING("Node socket connection closed in the middle of a trace: %s bytes dropped",
                pending_.size());
  }
  return false;
}

bool NodeUnits::handle_marked(std::string_view received) {
  for (size_t mark; (mark = received.find(NODE_SOCKET_MARK)) != std::string_view::npos;) {
    std::string_view piece = received.substr(0, mark);
    received.remove_prefix(mark + 1);
    if (!pending_.empty()) {
      if (!grow_pending(piece)) return false;
      piece = pending_;
    }
    const bool keep = trim_ascii(piece).empty() || handle_unit(piece);
    // A long tail's room is given back: the connection holds little between
    // pieces.
    if (pending_.capacity() > MAX_IDLE_PENDING) {
      free_pending();
    } else {
      pending_.clear();
    }
    if (!keep) return false;
  }
  return grow_pending(received);
}

bool NodeUnits::grow_pending(std::string_view more) {
  const size_t needed = pending_.size() + more.size();
  if (needed > MAX_UNIT) {
    if (peer_warnings().allow()) {
      LOG_WARNING("Node socket connection closed: more than %s bytes without a mark", MAX_UNIT);
    }
    return false;
  }
  if (needed > charged_) {
    // The room doubles, as a string's own would, within a unit.
    const size_t room = std::min(std::max(needed, 2 * charged_), MAX_UNIT);
    if (tails_ != nullptr && !tails_->charge(room - charged_)) {
      // A node of peers that each stop inside a long trace must not take
      // the master's memory; one line for a run of such ends.
      static RateLimit limit(1, 60);
      long held_back = 0;
      if (limit.allow(&held_back)) {
        LOG_WARNING("Node socket connection closed: the node's connections hold %s bytes of "
                    "unfinished traces, the most they may%s",
                    tails_->used(),
                    held_back > 0 ? " (" + std::to_string(held_back) + " more closed)" : "");
      }
      return false;
    }
    pending_.reserve(room);
    charged_ = room;
  }
  pending_.append(more);
  return true;
}

void NodeUnits::free_pending() {
  std::string().swap(pending_);
  if (tails_ != nullptr) tails_->release(charged_);
  charged_ = 0;
}

bool NodeUnits::handle_unit(std::string_view data) {
  std::string_view text = trim_ascii(data);
  if (!is_valid_utf8(text)) {
    // Standard error, not the log: the peer's fault must be seen even when
    // the log is not read, as an uncaught decoding error would be.
    // Rate-limited: peers that keep reconnecting must not flood it.
    static RateLimit limit(10, 60);
    long held_back = 0;
    if (limit.allow(&held_back)) {
      write_all(STDERR_FILENO,
                "Node socket connection closed: " + describe_invalid_utf8(text) +
                    (held_back > 0 ? " (" + std::to_string(held_back) + " more not shown)" : "") +
                    "\n");
    }
    return false;
  }
  if (text.empty()) return false;
  // The excerpt is only made when it is logged: the traces' hot path.
  if (log_enabled(LogLevel::DEBUG)) LOG_DEBUG("Original data: %s", log_excerpt(text, 4096));
  if (text.find(OPERATION) == std::string_view::npos) {
    // Said once per connection: a flood must not flood the log as well.
    const size_t dropped = statuses_->append(std::string(text), source_);
    if (dropped > 0 && dropped_ == 0) {
      LOG_WARNING("The status list is full: dropping the oldest status messages of the node "
                  "connection with the most waiting");
    }
    dropped_ += dropped;
    return true;
  }
  append_traces(trim_unicode_space(text));
  return true;
}

void NodeUnits::append_traces(std::string_view text) {
  const bool debug = log_enabled(LogLevel::DEBUG);
  std::vector<std::string> traces;
  while (!text.empty()) {
    size_t next = text.find(OPERATION);
    std::string_view piece = text.substr(0, next);
    text = next == std::string_view::npos
               ? std::string_view()
               : text.substr(next + OPERATION.size());
    if (piece.empty()) continue;
    std::string trace;
    trace.reserve(OPERATION.size() + piece.size());
    trace.append(OPERATION).append(piece);
    if (debug) LOG_DEBUG("Recevied trace: [%s]", log_excerpt(trace, 1024));
    traces.push_back(std::move(trace));
  }
  // One lock for the unit's traces, not one each.
  pool_->append_all(std::move(traces));
}

}  // namespace agent
