// The JSON text writer: whatever value it is given, the text is printable
// ASCII, reads back as the same value with invalid UTF-8 replaced by U+FFFD,
// and writes every string exactly as an independent JSON library does with
// ASCII-only output and the same replacement.
#include "fuzz_util.h"

#include <nlohmann/json.hpp>

namespace {

using agent::Json;
using agent::fuzz::check;

void check_string_form(const std::string& s) {
  std::string ours = agent::to_json_text(Json(s));
  std::string theirs = Json(s).dump(-1, ' ', /*ensure_ascii=*/true,
                                    Json::error_handler_t::replace);
  if (ours != theirs) {
    agent::fuzz::fail("a string is written unlike the reference writer",
                      ours + " vs " + theirs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json value = agent::fuzz::value_from_input(data, size);
  const std::string text = agent::to_json_text(value);
  check(agent::fuzz::is_printable_ascii(text), "text is not printable ASCII",
        text);

  Json back = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(!back.is_discarded(), "text does not parse", text);
  check(back == agent::fuzz::written_form(value),
        "text reads back as another value", text);

  agent::fuzz::for_each_string(value, check_string_form);
  return 0;
}
