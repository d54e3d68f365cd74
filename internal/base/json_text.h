// JSON string literals as this system writes them everywhere (replies, records, request bodies):
// the standard escapes, "<", ">" and "&" as \u003c, \u003e and \u0026, the separators U+2028 and
// U+2029 escaped, and bytes that are not valid UTF-8 replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tunnelsmith::base {

// Appends `text` to `out` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// `text` as a quoted JSON string.
std::string JsonString(std::string_view text);

}  // namespace tunnelsmith::base
