// Validation of UTF-8 as the node socket server applies it to every unit.
#include "utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent {
namespace {

// ASCII runs are skipped a word at a time: a character that is not ASCII
// must be looked at wherever it falls, at any offset into or after a run.
TEST(Utf8Test, ValidityDoesNotDependOnWhereASequenceFallsAmongAscii) {
  struct Case {
    std::string sequence;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"\xc3\xa9", true},              // U+00E9
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xf0\x9d\x84\x9e", true},      // U+1D11E
      {"\xff", false},                 // never a start byte
      {"\xc3(", false},                // continuation byte missing
      {"\xe2\x82", false},             // cut short (at the end when no tail follows)
      {"\xed\xa0\x80", false},         // a surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\x80", false},                 // continuation byte alone
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after = 0; after <= 9; ++after) {
        const std::string text =
            std::string(before, 'a') + c.sequence + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid)
            << "sequence " << ::testing::PrintToString(c.sequence) << " after " << before
            << " and before " << after << " ASCII bytes";
        // A bad byte behind a valid character and more ASCII is still seen.
        if (c.valid) {
          EXPECT_FALSE(is_valid_utf8(text + "\xfe")) << text;
        }
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
}

}  // namespace
}  // namespace agent
