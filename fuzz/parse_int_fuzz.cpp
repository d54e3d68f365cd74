// ParseInt against a second, deliberately different reading of the documented syntax: the
// underscores are checked and removed first, then the digits are summed in 128 bits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/parse_int.h"

namespace {

// 128 bits hold any digit string's value up to the overflow check (to g++, an extension).
__extension__ typedef unsigned __int128 Wide;

enum class Outcome { kValue, kSyntax, kRange };

struct Expected {
  Outcome outcome;
  int64_t value = 0;
};

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Expected Reference(std::string_view s) {
  const Expected syntax{Outcome::kSyntax};
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Whether an underscore may come next: right after a base prefix or a digit.
  bool prefix = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16, s.remove_prefix(2), prefix = true;
    else if (p == 'o' || p == 'O')
      base = 8, s.remove_prefix(2), prefix = true;
    else if (p == 'b' || p == 'B')
      base = 2, s.remove_prefix(2), prefix = true;
    else
      base = 8, s.remove_prefix(1), prefix = true;  // the leading 0 is itself a digit
    if (s.empty()) return syntax;
  }
  std::string digits;
  char last = prefix ? '0' : '^';
  for (const char c : s) {
    if (c == '_') {
      if (last != '0') return syntax;
      last = '_';
      continue;
    }
    const int d = Digit(c);
    if (d < 0 || d >= base) return syntax;
    digits += c;
    last = '0';
  }
  if (last != '0') return syntax;
  if (digits.empty()) return prefix ? Expected{Outcome::kValue, 0} : syntax;
  Wide magnitude = 0;
  for (const char c : digits) {
    magnitude = magnitude * base + Digit(c);
    if (magnitude > (static_cast<Wide>(1) << 64)) return {Outcome::kRange};
  }
  const Wide limit = static_cast<Wide>(1) << 63;
  if (magnitude > (negative ? limit : limit - 1)) return {Outcome::kRange};
  const auto m = static_cast<uint64_t>(magnitude);
  return {Outcome::kValue, negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = tunnelsmith::base::ParseInt(text);
  const Expected want = Reference(text);
  const std::string detail = "input: \"" + std::string(text) + "\"";
  switch (want.outcome) {
    case Outcome::kValue:
      FUZZ_CHECK(got.has_value(), detail);
      FUZZ_CHECK(*got == want.value, detail);
      break;
    case Outcome::kSyntax:
      FUZZ_CHECK(!got.has_value(), detail);
      FUZZ_CHECK(got.error().message().ends_with(": invalid syntax"), detail);
      break;
    case Outcome::kRange:
      FUZZ_CHECK(!got.has_value(), detail);
      FUZZ_CHECK(got.error().message().ends_with(": value out of range"), detail);
      break;
  }
  return 0;
}
