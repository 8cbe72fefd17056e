// UTF-8 decoding shared by the JSON text writer and the node socket server.
// Invalid input is decoded the way Unicode recommends: each maximal invalid
// subpart becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent {

struct Utf8Char {
  char32_t code_point;  // U+FFFD for an invalid sequence
  size_t length;        // bytes taken from the input, at least 1
  bool valid;
};

// Decodes the character that starts at `pos` (pos < text.size()).
Utf8Char utf8_next(std::string_view text, size_t pos);

bool is_valid_utf8(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);

// White space as Unicode defines it (what Python's str.isspace() accepts).
bool is_unicode_space(char32_t code_point);

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace agent
