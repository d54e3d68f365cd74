// The string helpers every layer shares: ASCII case folding, as DNS, HTTP header names, setting
// words and command names compare (bytes outside A-Z are left as they are).
#pragma once

#include <string>
#include <string_view>

namespace tunnelsmith::base {

// `text` with A-Z turned into a-z.
std::string AsciiLower(std::string_view text);

// Whether `a` and `b` are equal when A-Z and a-z are taken for the same.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Turns the first character of `text` into lower case (A-Z only): a system's message such as
// "No such file or directory" as the end of one of ours.
void LowerFirst(std::string& text);

// The escape that JSON and C both give a control character: \b, \f, \n, \r or \t; empty for
// any other character.
constexpr std::string_view ShortEscape(char32_t c) {
  switch (c) {
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace tunnelsmith::base
