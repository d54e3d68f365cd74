#include "internal/health/text.h"

#include <algorithm>
#include <vector>

#include "internal/base/utf8.h"

namespace tunnelsmith::health {

std::string Clip(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max + 3));
  bool blank = false;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = base::DecodeUtf8(text, i);
    const bool space =
        c < 0x20 || c == 0x7F || c == ' ' || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029;
    if (space) {
      blank = !out.empty();
      continue;
    }
    const std::string_view piece =
        c == base::kInvalidUtf8 ? std::string_view("\xEF\xBF\xBD") : text.substr(start, i - start);
    if (out.size() + (blank ? 1 : 0) + piece.size() > max) {
      out += "…";
      return out;
    }
    if (blank) out += ' ';
    blank = false;
    out += piece;
  }
  return out;
}

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string FirstLine(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    if (std::string clipped = Clip(line); !clipped.empty()) return clipped;
  }
  return "";
}

std::string LastLine(std::string_view text) {
  const auto lines = Lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (std::string clipped = Clip(*it); !clipped.empty()) return clipped;
  }
  return "";
}

bool IsHostName(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  for (char c : domain) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                    u == '-' || u == '_' || u == '.' || u >= 0x80;
    if (!ok) return false;
  }
  return true;
}

}  // namespace tunnelsmith::health
