/*
 * Decodes, checks, repairs and trims UTF-8 on top of one decoder that reads a single character at
 * a position and reports how many bytes it used, also for malformed input. That length is at least
 * 1, so the loops here move forward on bad bytes as well. Positions handed to the decoder must lie
 * inside the text.
 */
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace agent {
namespace {

bool in(unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// The first position from `pos` on that may start a multi-byte character,
// skipping ASCII eight bytes at a time: the node socket receives mostly
// ASCII, and validating it byte by byte was a good part of its intake cost.
size_t skip_ascii_words(std::string_view text, size_t pos) {
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  for (uint64_t word; pos + sizeof word <= text.size(); pos += sizeof word) {
    // Copied because the position may not be aligned for a 64-bit read.
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  // Up to seven ASCII bytes may still precede the next multi-byte character, or the end; the
  // caller decodes those singly.
  return pos;
}

}  // namespace

Utf8Char utf8_next(std::string_view text, size_t pos) {
  const unsigned char b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  // C0 and C1 are left out, as they could only begin overlong forms of ASCII.
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    // A smaller second byte would encode a value below U+0800, which belongs in two bytes; F0 has
    // the same limit for values below U+10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= text.size()) return {0xFFFD, i, false};
    const unsigned char b = static_cast<unsigned char>(text[pos + i]);
    bool ok = i == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    // The offending byte is not counted, so it is decoded afresh: E2 82 41 gives one U+FFFD of
    // length 2, then "A".
    if (!ok) return {0xFFFD, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i, true};
}

bool is_valid_utf8(std::string_view text) {
  for (size_t pos = skip_ascii_words(text, 0); pos < text.size();) {
    Utf8Char c = utf8_next(text, pos);
    if (!c.valid) return false;
    pos = skip_ascii_words(text, pos + c.length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    Utf8Char c = utf8_next(text, pos);
    if (c.valid) {
      out.append(text.substr(pos, c.length));
    } else {
      append_utf8(out, 0xFFFD);
    }
    pos += c.length;
  }
  return out;
}

// The value is not checked here, so the caller must pass a code point that UTF-8 allows.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    Utf8Char c = utf8_next(text, begin);
    // Malformed bytes decode as U+FFFD, which is no space, so they end the trimming at the front.
    if (!is_unicode_space(c.code_point)) break;
    begin += c.length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Walks back over continuation bytes to a lead byte, since decoding only runs forward: for a
    // final U+3000 (E3 80 80) it steps back two bytes to E3.
    size_t start = end - 1;
    while (start > begin &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!is_unicode_space(utf8_next(text, start).code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace agent
