#include "internal/base/quote.h"

#include "internal/base/strings.h"
#include "internal/base/utf8.h"

#include <fmt/format.h>

#include <cstdint>

namespace tunnelsmith::base {
namespace {

char32_t Decode(std::string_view seq) {
  const auto b = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(seq[i]));
  };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Characters beyond ASCII that do not show as themselves on a terminal.
bool Invisible(char32_t c) {
  return (c >= 0x80 && c <= 0xA0) || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
         (c >= 0xE000 && c <= 0xF8FF) || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF || c >= 0xF0000;
}

// Appends one character (or one broken byte) of `text` at `i` and returns its length.
size_t AppendEscaped(std::string& out, std::string_view text, size_t i, char quote) {
  const size_t n = Utf8SequenceLength(text.substr(i));
  if (n == 0) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    return 1;
  }
  const std::string_view seq = text.substr(i, n);
  const char32_t c = Decode(seq);
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else if (c < 0x80) {
    if (const std::string_view escape = ShortEscape(c); !escape.empty()) {
      out += escape;
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\v') {
      out += "\\v";
    } else {
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
    }
  } else if (Invisible(c)) {
    out += c > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<uint32_t>(c))
                      : fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
  } else {
    out += seq;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) i += AppendEscaped(out, text, i, '"');
  out += '"';
  return out;
}

std::string QuoteChar(std::string_view text) {
  std::string out = "'";
  if (!text.empty()) AppendEscaped(out, text, 0, '\'');
  out += '\'';
  return out;
}

}  // namespace tunnelsmith::base
