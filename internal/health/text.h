// Texts of health details: what outside programs and peers said, cut to one tidy line, so that a
// detail can never break the `check` table, a log line or the audit entry it lands in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/quote.h"

namespace tunnelsmith::health {

// `text` on one line: control characters become blanks, runs of blanks one blank, blanks at
// either end go; longer than `max` bytes, it is cut at a character boundary and ends in "…".
std::string Clip(std::string_view text, size_t max = 300);

// The first and the last line of `text` that hold more than blanks, clipped; "" when none.
std::string FirstLine(std::string_view text);
std::string LastLine(std::string_view text);

// Whether `domain` can stand in a URL and a Host header as it is: letters, digits, "-", "_" and
// "." (and bytes of non-ASCII characters), not empty, no more than 253 bytes.
bool IsHostName(std::string_view domain);

using base::Quote;

}  // namespace tunnelsmith::health
