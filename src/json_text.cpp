/*
 * Turns a JSON value into one line of ASCII text by walking it recursively and appending to a
 * single string. Objects and arrays call back into append_value for their members, while keys and
 * string values share append_string, so both get the same escaping. Numbers with a fraction or
 * exponent are laid out by hand from their shortest digits. The escape_operation flag is handed
 * down unchanged through every level.
 */
#include "json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node_socket_format.h"
#include "utf8.h"

namespace agent {
namespace {

constexpr std::string_view kOperation = NODE_SOCKET_OPERATION;

void append_u_escape(std::string& out, unsigned unit) {
  char buf[16];
  snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

void append_code_point(std::string& out, char32_t cp) {
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
  }
  if (cp >= 0x20 && cp <= 0x7E) {
    out += static_cast<char>(cp);
  } else if (cp < 0x10000) {
    append_u_escape(out, cp);
  } else {
    cp -= 0x10000;
    append_u_escape(out, 0xD800 + (cp >> 10));
    append_u_escape(out, 0xDC00 + (cp & 0x3FF));
  }
}

void append_string(std::string& out, std::string_view s, bool escape_operation) {
  out += '"';
  for (size_t pos = 0; pos < s.size();) {
    // Escaping the first byte keeps the text from spelling the operation literally, while a JSON
    // parser still reads the same string. The escape stands for 'o', so the constant must begin
    // with that letter. Only one byte is consumed; the rest is written by later passes.
    if (escape_operation && s.substr(pos, kOperation.size()) == kOperation) {
      append_u_escape(out, 'o');
      ++pos;
      continue;
    }
    Utf8Char c = utf8_next(s, pos);
    append_code_point(out, c.code_point);
    pos += c.length;
  }
  out += '"';
}

// Shortest round-trip digits, laid out the way Python's repr() does: plain
// notation for decimal exponents -4..15 (with ".0" for whole numbers),
// otherwise d.ddde+XX.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no spelling for these
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string_view mantissa = sci.substr(0, e);
  // The sign goes out first so that `digits` holds digits alone; negative zero keeps its sign and
  // becomes -0.0.
  if (mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 1e16 has exponent 16 and becomes 1e+16; 1.5e-7 becomes 1.5e-07, the exponent padded to two
  // digits.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) out += '.' + digits.substr(1);
    snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+',
             std::abs(exponent));
    out += buf;
  } else if (exponent < 0) {
    // For 0.00015 the exponent is -4 and the digits are 15, so three zeros go between the point
    // and the digits.
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    size_t int_len = static_cast<size_t>(exponent) + 1;
    // 1500 has digits 15 and int_len 4, so two zeros and ".0" are added; 12.5 has digits 125 and
    // int_len 2, so the point falls inside them.
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + '.' + digits.substr(int_len);
    }
  }
}

void append_value(std::string& out, const Json& value, bool escape_operation) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_string(out, key, escape_operation);
        out += ": ";
        append_value(out, member, escape_operation);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        append_value(out, value[i], escape_operation);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>(), escape_operation);
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    // Kept apart from the signed case so that values above the int64_t maximum print unchanged.
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    default:  // null, and kinds that never come from JSON text
      out += "null";
      return;
  }
}

}  // namespace

std::string to_json_text(const Json& value, bool escape_operation) {
  std::string out;
  append_value(out, value, escape_operation);
  return out;
}

}  // namespace agent
