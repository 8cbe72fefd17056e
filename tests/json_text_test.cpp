/*
 * Pins down the exact text that to_json_text writes, byte for byte, and checks that parsing it
 * gives the value back. Most tests walk a table of inputs and expected texts with EXPECT checks,
 * so one failing row does not hide the later ones. Separate tables cover structure and escapes,
 * broken UTF-8 and floats; the last test covers the option that hides a word from a plain text
 * search.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace agent {
namespace {

struct TextCase {
  const char* name;
  Json value;
  std::string text;
};

Json string_value(std::string s) { return Json(std::move(s)); }

TEST(JsonTextTest, WritesTheExactTextForm) {
  // Expected texts are raw literals, so a backslash in them is a character of the output. The
  // surrogate row works out as U+1F600 - 0x10000 = 0xF600, whose upper ten bits give d83d and
  // lower ten de00.
  const std::vector<TextCase> cases = {
      {"rank entry after success",
       Json{{"task_name", "t1"},
            {"rank_info_list",
             Json::array({Json{{"port", 10002}, {"rank", 3}, {"pid", 4711},
                               {"status", 1}, {"msg", ""}}})}},
       R"({"task_name": "t1", "rank_info_list": [{"port": 10002, "rank": 3, "pid": 4711, "status": 1, "msg": ""}]})"},
      {"none as null",
       Json{{"port", nullptr}, {"rank", nullptr}},
       R"({"port": null, "rank": null})"},
      {"members keep insertion order",
       Json{{"z", 1}, {"a", 2}, {"m", 3}},
       R"({"z": 1, "a": 2, "m": 3})"},
      {"every type, nested",
       Json::array({true, false, nullptr, Json::array({1, Json::array({-2})}),
                    Json::object(), Json::array(), "s"}),
       R"([true, false, null, [1, [-2]], {}, [], "s"])"},
      {"largest integers",
       Json::array({std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<uint64_t>::max()}),
       "[-9223372036854775808, 18446744073709551615]"},
      {"short escapes", string_value("\"\\\b\f\n\r\t/"),
       R"("\"\\\b\f\n\r\t/")"},
      {"controls and DEL as \\u escapes", string_value("\x01\x1f\x7f"),
       R"("\u0001\u001f\u007f")"},
      {"e acute", string_value("caf\xc3\xa9"), R"("caf\u00e9")"},
      {"BMP character", string_value("\xe2\x82\xac"), R"("\u20ac")"},
      {"above U+FFFF as a surrogate pair", string_value("\xf0\x9f\x98\x80"),
       R"("\ud83d\ude00")"},
      {"keys are escaped too", Json{{"k\xc3\xa9y", 1}}, R"({"k\u00e9y": 1})"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(to_json_text(c.value), c.text) << c.name;
  }
}

TEST(JsonTextTest, ReplacesEachInvalidUtf8SequenceWithReplacementCharacter) {
  // A cut-off but so far valid prefix becomes one U+FFFD, as with e2 82. Where the second byte can
  // never follow the first, as in ed a0 80, each byte gets its own. The literal "a\xff" "b" is
  // split because b would otherwise be read as a hex digit of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd")"},                          // truncated
      {"\xe2\x82x", R"("\ufffdx")"},                        // cut short
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},          // a surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                    // overlong
      {"\xf0\x9f\x98", R"("\ufffd")"},                      // truncated 4-byte
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x80\xc3\xa9", R"("\ufffd\u00e9")"},                // stray continuation
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(to_json_text(Json(raw)), text) << ::testing::PrintToString(raw);
  }
}

TEST(JsonTextTest, WritesFloatsInShortestRoundTripForm) {
  // The rows sit on both sides of the switch to exponents: 0.0001 and sixteen integer digits stay
  // plain, 1e-05 and 1e16 do not. Whole numbers keep ".0", which makes them parse as floats again.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},         {0.1, "0.1"},
      {-1.25, "-1.25"},     {-0.0, "-0.0"},
      {3.14, "3.14"},       {0.0001, "0.0001"},
      {1e-05, "1e-05"},     {1.5e-07, "1.5e-07"},
      {1e16, "1e+16"},      {1234567890123456.0, "1234567890123456.0"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e100, "1e+100"},    {2.5e-300, "2.5e-300"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(to_json_text(Json(value)), text);
    // Equality cannot tell -0.0 from 0.0, so the sign of zero is held by the text comparison
    // alone.
    EXPECT_EQ(Json::parse(text).get<double>(), value) << text;
  }
}

TEST(JsonTextTest, ParsesBackToTheSameValue) {
  Json value = Json::parse(
      R"({"task_name": "t\u00e9", "rank_info_list": [{"port": "", "rank": 0,)"
      R"( "pid": 1, "status": 2, "msg": "x\ny\ud83d\ude00"}], "f": 0.5,)"
      R"( "n": {"deep": [[[]]]}})");
  std::string text = to_json_text(value);
  // The parsed msg holds a real newline, so this shows that it is written as an escape and the
  // text stays on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(Json::parse(text), value);
}

TEST(JsonTextTest, EscapingOperationKeepsTheValueAndDropsTheWord) {
  // Puts the word inside a longer one, at the start of a string, twice in a row and as a key, so
  // that replacing only the first match or only values would fail.
  Json body = {{"task_name", "cooperation"},
               {"rank_info_list",
                Json::array({Json{{"port", ""}, {"msg", "operation not permitted; operationoperation"}}})},
               {"operation", "x"}};
  std::string text = to_json_text(body, true);
  EXPECT_EQ(text.find("operation"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("co\u006fperation")"), std::string::npos) << text;
  EXPECT_EQ(Json::parse(text), body);
  // Without the option the text is the ordinary form.
  EXPECT_NE(to_json_text(body).find("cooperation"), std::string::npos);
}

}  // namespace
}  // namespace agent
