// Helpers shared by the fuzz targets: cutting an input into pieces, building
// a JSON value (strings of raw bytes included) from an input, what a value
// looks like once written and read back, and the failure report. Header only;
// every target is one process with one thread.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_text.h"
#include "utf8.h"

namespace agent::fuzz {

// Stops the run with a message; libFuzzer saves the input as a crash.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty()) {
    const int shown = static_cast<int>(std::min<size_t>(detail.size(), 2000));
    std::fprintf(stderr, "  %.*s%s\n", shown, detail.data(),
                 detail.size() > 2000 ? " ..." : "");
  }
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// `input` cut at every `separator`; once `max_pieces` - 1 cuts are made the
// rest is the last piece.
inline std::vector<std::string_view> split_input(std::string_view input,
                                                 std::string_view separator,
                                                 size_t max_pieces) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < max_pieces) {
    size_t at = input.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(input.substr(0, at));
    input.remove_prefix(at + separator.size());
  }
  pieces.push_back(input);
  return pieces;
}

// The JSON text form is printable ASCII only: no line breaks, no raw bytes.
inline bool is_printable_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// What `value` becomes once written as JSON text and parsed again: invalid
// UTF-8 turns into U+FFFD, keys that become equal that way collapse into the
// first one's place with the last one's value (as a JSON reader keeps them),
// and numbers JSON cannot spell become null.
inline Json written_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return to_valid_utf8(value.get_ref<const std::string&>());
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>()) ? value : Json(nullptr);
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& element : value) out.push_back(written_form(element));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, member] : value.items()) {
        out[to_valid_utf8(key)] = written_form(member);
      }
      return out;
    }
    default:
      return value;
  }
}

// Calls `visit` with every string and every object key inside `value`.
template <typename Visit>
void for_each_string(const Json& value, Visit&& visit) {
  if (value.is_string()) visit(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      visit(key);
      for_each_string(member, visit);
    }
  }
  if (value.is_array()) {
    for (const Json& element : value) for_each_string(element, visit);
  }
}

constexpr int kMaxValueDepth = 32;

// A value of any kind; strings and keys are raw bytes, so invalid UTF-8 and
// control characters reach the writer. Doubles come from raw bits: infinities,
// NaN, subnormals and negative zero included.
inline Json build_value(FuzzedDataProvider& in, int depth = 0) {
  const int last_kind = depth >= kMaxValueDepth ? 5 : 7;
  switch (in.ConsumeIntegralInRange<int>(0, last_kind)) {
    case 0:
      return nullptr;
    case 1:
      return in.ConsumeBool();
    case 2:
      return in.ConsumeIntegral<int64_t>();
    case 3:
      return in.ConsumeIntegral<uint64_t>();
    case 4: {
      uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 5:
      return in.ConsumeRandomLengthString(64);
    case 6: {
      Json array = Json::array();
      for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) {
        array.push_back(build_value(in, depth + 1));
      }
      return array;
    }
    default: {
      Json object = Json::object();
      for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) {
        std::string key = in.ConsumeRandomLengthString(32);
        object[key] = build_value(in, depth + 1);
      }
      return object;
    }
  }
}

// The value an input stands for: after a first byte with its low bit clear
// the rest is JSON text (nesting beyond kMaxValueDepth dropped), otherwise
// the rest drives build_value. Null for JSON text that does not parse.
inline Json value_from_input(const uint8_t* data, size_t size) {
  if (size == 0) return nullptr;
  if ((data[0] & 1) == 0) {
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    Json value = Json::parse(
        text,
        [](int depth, Json::parse_event_t, Json&) {
          return depth <= kMaxValueDepth;
        },
        /*allow_exceptions=*/false);
    return value.is_discarded() ? Json(nullptr) : value;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  return build_value(in);
}

}  // namespace agent::fuzz
