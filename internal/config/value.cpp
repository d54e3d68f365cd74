#include "internal/config/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "internal/base/parse_int.h"

namespace tunnelsmith::config {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the longest fixed form of a double is about 330 characters
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

int64_t FloatToInt(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);  // truncates toward zero
}

// "20000.9" -> "20000": [+-]digits "." digits is cut at the point.
std::string_view CutDecimals(std::string_view text) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  const size_t digits_from = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  if (i == digits_from || i == text.size() || text[i] != '.') return text;
  const size_t point = i;
  for (++i; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return text;
  }
  return text.substr(0, point);
}

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) fields.emplace_back(text.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::string ToText(const Value& value) {
  return std::visit(Overloaded{
                        [](std::monostate) { return std::string(); },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](int64_t n) { return std::to_string(n); },
                        [](double d) { return FloatText(d); },
                        [](const std::string& s) { return s; },
                        [](const Value::List&) { return std::string(); },
                        [](const Value::Map&) { return std::string(); },
                    },
                    value.data);
}

int64_t ToInt(const Value& value) {
  return std::visit(Overloaded{
                        [](std::monostate) -> int64_t { return 0; },
                        [](bool b) -> int64_t { return b ? 1 : 0; },
                        [](int64_t n) { return n; },
                        [](double d) { return FloatToInt(d); },
                        [](const std::string& s) -> int64_t {
                          base::Result<int64_t> n = base::ParseInt(CutDecimals(s));
                          return n ? *n : 0;
                        },
                        [](const Value::List&) -> int64_t { return 0; },
                        [](const Value::Map&) -> int64_t { return 0; },
                    },
                    value.data);
}

std::vector<std::string> ToTextList(const Value& value) {
  using Texts = std::vector<std::string>;
  return std::visit(Overloaded{
                        [](std::monostate) { return Texts(); },
                        [](const std::string& s) { return Fields(s); },
                        [](const Value::List& list) {
                          Texts texts;
                          for (const Value& element : list) {
                            if (std::holds_alternative<Value::List>(element.data) ||
                                std::holds_alternative<Value::Map>(element.data)) {
                              return Texts();
                            }
                            texts.push_back(ToText(element));
                          }
                          return texts;
                        },
                        [](const Value::Map&) { return Texts(); },
                        [&value](const auto&) { return Texts{ToText(value)}; },
                    },
                    value.data);
}

}  // namespace tunnelsmith::config
