#include "internal/db/value.h"

#include <fmt/format.h>

namespace tunnelsmith::db {

void Value::AppendTrace(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "NULL";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '"';
          for (char c : v) {
            if (c == '"') out += '"';
            out += c;
          }
          out += '"';
        } else if constexpr (std::is_same_v<T, base::Time>) {
          out += '"';
          out += v.TraceText();
          out += '"';
        } else {
          out += '(';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            v[i].AppendTrace(out);
          }
          out += ')';
        }
      },
      v_);
}

}  // namespace tunnelsmith::db
