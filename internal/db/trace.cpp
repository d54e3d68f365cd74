#include "internal/db/trace.h"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "internal/base/output.h"

namespace tunnelsmith::db::trace {
namespace {

std::atomic<Sink> g_sink{Sink::kStdout};
std::mutex g_stderr_mutex;

void WriteStderr(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_stderr_mutex);
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Rows(int64_t rows) { return rows == kNoRows ? "-" : std::to_string(rows); }

}  // namespace

void AppendSql(std::string& out, std::string_view sql, std::span<const Value> values) {
  out.reserve(out.size() + sql.size() + values.size() * 8);
  // The records of a batch share their times, so a time is rendered once for a run of equal ones.
  const base::Time* rendered = nullptr;
  std::string time_text;
  size_t next = 0;
  for (char c : sql) {
    if (c != '?' || next == values.size()) {
      out += c;
      continue;
    }
    const Value& value = values[next++];
    if (const base::Time* t = value.AsTime(); t != nullptr && !t->IsZero()) {
      if (rendered == nullptr || !(*rendered == *t)) {
        time_text = t->TraceText();
        rendered = t;
      }
      out += '"';
      out += time_text;
      out += '"';
    } else {
      value.AppendTrace(out);
    }
  }
}

std::string RenderSql(std::string_view sql, std::span<const Value> values) {
  std::string out;
  AppendSql(out, sql, values);
  return out;
}

std::string Location(const std::source_location& location) {
  std::string_view file = location.file_name();
  if (file.empty()) return "";
  constexpr std::string_view kRoot = TUNNELSMITH_SOURCE_ROOT;
  if (file.starts_with(kRoot)) file.remove_prefix(kRoot.size());
  return fmt::format("{}:{}", file, location.line());
}

void AppendBody(std::string& out, const Entry& e) {
  const std::string where = Location(e.location);
  auto it = std::back_inserter(out);
  if (e.error != nullptr) {
    fmt::format_to(
        it, "\x1b[31;1m{} \x1b[35;1m{}\n\x1b[0m\x1b[33m[{:.3f}ms] \x1b[34;1m[rows:{}]\x1b[0m ",
        where, e.error->message(), e.milliseconds, Rows(e.rows));
    AppendSql(out, e.sql, e.values);
  } else if (e.milliseconds > kSlowMilliseconds) {
    fmt::format_to(it,
                   "\x1b[32m{} \x1b[33mSLOW SQL >= {}ms\n\x1b[0m\x1b[31;1m[{:.3f}ms] "
                   "\x1b[33m[rows:{}]\x1b[35m ",
                   where, kSlowMilliseconds, e.milliseconds, Rows(e.rows));
    AppendSql(out, e.sql, e.values);
    out += "\x1b[0m";
  } else {
    fmt::format_to(it, "\x1b[32m{}\n\x1b[0m\x1b[33m[{:.3f}ms] \x1b[34;1m[rows:{}]\x1b[0m ", where,
                   e.milliseconds, Rows(e.rows));
    AppendSql(out, e.sql, e.values);
  }
}

std::string Body(const Entry& entry) {
  std::string out;
  AppendBody(out, entry);
  return out;
}

void SetSink(Sink sink) { g_sink = sink; }

void Write(const Entry& entry) {
  const Sink sink = g_sink;
  if (sink == Sink::kOff) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text = "\r\n";
  text.append(stamp, n);
  AppendBody(text, entry);
  if (text.back() != '\n') text += '\n';
  if (sink == Sink::kStderr) {
    WriteStderr(text);
  } else {
    base::WriteStdout(text);
  }
}

}  // namespace tunnelsmith::db::trace
