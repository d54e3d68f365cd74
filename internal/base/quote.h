// Quoting of outside text inside messages, so that a stray control character or a broken byte in
// a command-line word can never garble or forge a line of output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tunnelsmith::base {

// `text` in double quotes: \" and \\, the escapes \a \b \f \n \r \t \v, other control
// characters and bytes that are not valid UTF-8 as \xNN, and invisible or separating
// characters beyond ASCII (C1 controls, non-breaking and other special spaces, line and
// paragraph separators, format characters, private use) as \uNNNN. Everything else stays as is:
// Quote("a\"b") == "\"a\\\"b\"".
std::string Quote(std::string_view text);

// The first character of `text` (one UTF-8 sequence, or one byte when it is not valid) in single
// quotes with the same escapes, except that ' is escaped and " is not: QuoteChar("x9") == "'x'".
std::string QuoteChar(std::string_view text);

}  // namespace tunnelsmith::base
