// Fixed-width columns of the tables that list and check print.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tunnelsmith::cmd {

// Appends `text` padded with blanks to `width` characters, counted as code points (an invalid
// byte counts as one); a longer text is appended whole.
void AppendPadded(std::string& out, std::string_view text, size_t width);

}  // namespace tunnelsmith::cmd
