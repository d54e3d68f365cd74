#include "internal/base/strings.h"

#include <algorithm>

namespace tunnelsmith::base {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return Lower(x) == Lower(y); });
}

void LowerFirst(std::string& text) {
  if (!text.empty()) text[0] = Lower(text[0]);
}

}  // namespace tunnelsmith::base
