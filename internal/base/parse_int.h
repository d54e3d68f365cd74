// The one integer syntax of the command line and the configuration: integer flags and integer
// settings read from text both go through ParseInt.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace tunnelsmith::base {

// Reads the whole of `text` as a signed 64-bit integer: an optional + or -, then decimal digits;
// or 0x/0X, 0o/0O or 0b/0B followed by hexadecimal, octal or binary digits; or a leading 0
// followed by octal digits ("010" is 8). Single underscores may stand between digits and right
// after a base prefix ("1_000", "0x_ff"). Nothing else is allowed, not even blanks.
// Errors (kind kInvalid), with the text quoted by Quote:
//   parsing "abc": invalid syntax
//   parsing "9223372036854775808": value out of range
Result<int64_t> ParseInt(std::string_view text);

}  // namespace tunnelsmith::base
