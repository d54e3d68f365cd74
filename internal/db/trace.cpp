#include "internal/db/trace.h"

#include <fmt/format.h>

#include <ctime>

#include "internal/base/output.h"

namespace tunnelsmith::db::trace {
namespace {

std::string Rows(int64_t rows) { return rows == kNoRows ? "-" : std::to_string(rows); }

}  // namespace

std::string RenderSql(std::string_view sql, std::span<const Value> values) {
  std::string out;
  out.reserve(sql.size() + values.size() * 8);
  size_t next = 0;
  for (char c : sql) {
    if (c == '?' && next < values.size()) {
      values[next++].AppendTrace(out);
    } else {
      out += c;
    }
  }
  return out;
}

std::string Location(const std::source_location& location) {
  std::string_view file = location.file_name();
  if (file.empty()) return "";
  constexpr std::string_view kRoot = TUNNELSMITH_SOURCE_ROOT;
  if (file.starts_with(kRoot)) file.remove_prefix(kRoot.size());
  return fmt::format("{}:{}", file, location.line());
}

std::string Body(const Entry& e) {
  const std::string where = Location(e.location);
  const std::string sql = RenderSql(e.sql, e.values);
  if (e.error != nullptr) {
    return fmt::format(
        "\x1b[31;1m{} \x1b[35;1m{}\n\x1b[0m\x1b[33m[{:.3f}ms] \x1b[34;1m[rows:{}]\x1b[0m {}", where,
        e.error->message(), e.milliseconds, Rows(e.rows), sql);
  }
  if (e.milliseconds > kSlowMilliseconds) {
    return fmt::format(
        "\x1b[32m{} \x1b[33mSLOW SQL >= {}ms\n\x1b[0m\x1b[31;1m[{:.3f}ms] "
        "\x1b[33m[rows:{}]\x1b[35m {}\x1b[0m",
        where, kSlowMilliseconds, e.milliseconds, Rows(e.rows), sql);
  }
  return fmt::format("\x1b[32m{}\n\x1b[0m\x1b[33m[{:.3f}ms] \x1b[34;1m[rows:{}]\x1b[0m {}", where,
                     e.milliseconds, Rows(e.rows), sql);
}

void Write(const Entry& entry) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text = "\r\n";
  text.append(stamp, n);
  text += Body(entry);
  if (text.back() != '\n') text += '\n';
  base::WriteStdout(text);
}

}  // namespace tunnelsmith::db::trace
