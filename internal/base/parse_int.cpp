#include "internal/base/parse_int.h"

#include <limits>
#include <string>

#include "internal/base/quote.h"

namespace tunnelsmith::base {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return Fail("parsing " + Quote(text) + ": " + std::string(reason), ErrorKind::kInvalid);
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");

  unsigned base = 10;
  // An underscore may follow a digit or a base prefix, and must be followed by a digit.
  bool after_digit = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char prefix = static_cast<char>(s[1] | 0x20);
    base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 8;
    s.remove_prefix(base == 8 && prefix != 'o' ? 1 : 2);
    if (s.empty()) return fail("invalid syntax");  // "0x", "0o", "0b"
    after_digit = true;
  }

  uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : s) {
    if (c == '_') {
      if (!after_digit) return fail("invalid syntax");
      after_digit = false;
      continue;
    }
    const auto digit = static_cast<unsigned>(DigitValue(c));
    if (digit >= base) return fail("invalid syntax");
    after_digit = true;
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base) overflow = true;
    if (!overflow) magnitude = magnitude * base + digit;
  }
  if (!after_digit) return fail("invalid syntax");

  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  if (overflow || magnitude > (negative ? kLimit : kLimit - 1)) return fail("value out of range");
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace tunnelsmith::base
