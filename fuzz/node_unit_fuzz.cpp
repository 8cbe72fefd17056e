// What a node connection sends, unit by unit, through the connection handler
// and the trace parser. The input is cut into units at "\x1e\x1e"; each unit
// goes as one packet of a sequenced-packet socket pair, so that every receive
// of the handler is exactly one unit, as peers' single writes are on the real
// node socket. Checked: status messages are the units as sent, trimmed, in
// order; traces each begin with the one "operation" they hold and together
// are their units minus that word; handling stops at the first unit that is
// empty or not UTF-8; every parsed trace is a map of clean pairs that writes
// out and reads back unchanged.
#include <sys/socket.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "io.h"
#include "relay.h"
#include "server.h"

namespace {

using agent::Json;
using agent::fuzz::check;

constexpr std::string_view kOperation = "operation";
constexpr std::string_view kUnitSeparator = "\x1e\x1e";
// Units and bytes stay well below what a socket pair queues unread.
constexpr size_t kMaxUnits = 32;
constexpr size_t kMaxInput = 64 * 1024;

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string without_operation(std::string_view s) {
  std::string out;
  for (size_t at; (at = s.find(kOperation)) != std::string_view::npos;) {
    out.append(s.substr(0, at));
    s.remove_prefix(at + kOperation.size());
  }
  return out.append(s);
}

// Sends each unit as one packet; returns how many went out before the queue
// would have blocked.
size_t send_units(int fd, const std::vector<std::string_view>& units) {
  size_t sent = 0;
  for (std::string_view unit : units) {
    long n = ::send(fd, unit.data(), unit.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != static_cast<long>(unit.size())) break;
    ++sent;
  }
  ::shutdown(fd, SHUT_WR);
  return sent;
}

// What the handler must have made of the units: the status messages, and the
// text of all trace units with "operation" taken out.
struct Expected {
  std::vector<std::string> statuses;
  std::string trace_text;
};

Expected expected_from(const std::vector<std::string_view>& units,
                       size_t sent) {
  Expected expected;
  for (size_t i = 0; i < sent; ++i) {
    std::string_view text = trim_ascii_space(units[i]);
    if (text.empty() || !agent::is_valid_utf8(text)) break;
    if (text.find(kOperation) == std::string_view::npos) {
      expected.statuses.emplace_back(text);
    } else {
      expected.trace_text += without_operation(agent::trim_unicode_space(text));
    }
  }
  return expected;
}

void check_trace_map(const std::string& trace) {
  Json map = agent::NodeRelay::parse_trace(trace);
  check(map.is_object(), "trace map is not an object", trace);
  for (const auto& [key, value] : map.items()) {
    check(value.is_string(), "trace value is not a string", trace);
    const std::string& v = value.get_ref<const std::string&>();
    check(key.find_first_of(";:") == std::string::npos &&
              v.find_first_of(";:") == std::string::npos,
          "trace pair holds a separator", trace);
    check(trace.find(key + ":" + v) != std::string::npos,
          "trace pair is not in the trace", trace);
  }
  std::string text = agent::to_json_text(map);
  Json back = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(back == map, "trace map does not read back unchanged", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> units =
      agent::fuzz::split_input(input, kUnitSeparator, kMaxUnits);

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0,
        "socketpair failed");
  agent::UniqueFd server_end(fds[0]), peer_end(fds[1]);
  const size_t sent = send_units(peer_end.get(), units);

  agent::TracePool pool(kMaxInput);  // never full: every trace is kept
  agent::StatusBuffer statuses;
  agent::RequestHandler(server_end.get(), &pool, &statuses).handle();

  const Expected expected = expected_from(units, sent);
  std::vector<std::string> got_statuses(statuses.size());
  for (size_t i = got_statuses.size(); i > 0; --i) {
    statuses.pop_back(&got_statuses[i - 1]);
  }
  check(got_statuses == expected.statuses,
        "status messages are not the trimmed units in order");

  std::string trace_text;
  while (pool.size() > 0) {
    std::string trace = pool.pop();
    check(trace.size() > kOperation.size() && trace.rfind(kOperation, 0) == 0 &&
              trace.find(kOperation, 1) == std::string::npos,
          "trace does not begin with its one \"operation\"", trace);
    trace_text += trace.substr(kOperation.size());
    check_trace_map(trace);
  }
  check(trace_text == expected.trace_text,
        "traces are not their units split at \"operation\"");
  return 0;
}
