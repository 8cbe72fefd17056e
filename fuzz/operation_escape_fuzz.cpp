// The node socket's escaping: a status written with "operation" escaped never
// holds that word, so the local master cannot take it for traces, and still
// reads back as the value written (invalid UTF-8 replaced by U+FFFD).
#include "fuzz_util.h"

#include <nlohmann/json.hpp>

using agent::Json;
using agent::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json value = agent::fuzz::value_from_input(data, size);
  const std::string text =
      agent::to_json_text(value, /*escape_operation=*/true);
  check(text.find("operation") == std::string::npos,
        "escaped text holds \"operation\"", text);
  check(agent::fuzz::is_printable_ascii(text), "text is not printable ASCII",
        text);

  Json back = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(!back.is_discarded(), "text does not parse", text);
  check(back == agent::fuzz::written_form(value),
        "escaped text reads back as another value", text);
  return 0;
}
