// The parser's own reports on standard error: each one whole, in a single write, without the
// logger's time prefix.
#pragma once

#include <string_view>

namespace tunnelsmith::cli {

void WriteStderr(std::string_view text);

}  // namespace tunnelsmith::cli
