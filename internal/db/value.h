// Value: one value of a statement, bound to its "?" and rendered by the trace. Values always go
// to SQLite as bound parameters; the trace only shows them.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/time.h"

namespace tunnelsmith::db {

class Value {
 public:
  // A list stands for "(?,?,…)", one placeholder per element: the right side of "IN ?".
  using List = std::vector<Value>;

  Value() = default;  // NULL
  Value(std::nullopt_t) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T number) : v_(static_cast<int64_t>(number)) {}
  Value(double number) : v_(number) {}
  Value(base::Time time) : v_(time) {}
  Value(List list) : v_(std::move(list)) {}
  // NULL when absent.
  template <typename T>
  Value(const std::optional<T>& value) {
    if (value) *this = Value(*value);
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  // Pointers into the value, or nullptr when it holds another kind; not on temporaries.
  const int64_t* AsInteger() const& { return std::get_if<int64_t>(&v_); }
  const double* AsReal() const& { return std::get_if<double>(&v_); }
  const std::string* AsText() const& { return std::get_if<std::string>(&v_); }
  const base::Time* AsTime() const& { return std::get_if<base::Time>(&v_); }
  const List* AsList() const& { return std::get_if<List>(&v_); }
  const int64_t* AsInteger() const&& = delete;
  const double* AsReal() const&& = delete;
  const std::string* AsText() const&& = delete;
  const base::Time* AsTime() const&& = delete;
  const List* AsList() const&& = delete;

  // As the trace shows it: a text in double quotes with inner quotes doubled, an integer in
  // decimal, a time as "2025-03-04 05:06:07.25" (Time::TraceText), NULL, a list as "(a,b)".
  void AppendTrace(std::string& out) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, int64_t, double, std::string, base::Time, List> v_;
};

}  // namespace tunnelsmith::db
