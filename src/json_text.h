// The JSON text form that the quorvin server and the local master receive:
// ", " and ": " separators, no line breaks, pure ASCII with lowercase \uXXXX
// escapes. Written by hand because no JSON library produces this text to the
// byte. Stateless and thread-safe.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace agent {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 inside strings is written as U+FFFD. With `escape_operation`
// the "o" of every "operation" inside a string is written as \u006f, as a
// status sent over the node socket needs (node_socket_format.h).
std::string to_json_text(const Json& value, bool escape_operation = false);

}  // namespace agent
