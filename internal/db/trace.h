// The statement trace: every statement the store sends is echoed to standard output as one
// entry once it has completed, with the source position of the code that issued it, the time
// it took, the rows it counted and its SQL with the values written in.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/db/value.h"

namespace tunnelsmith::db::trace {

// Entries slower than this are shown as slow.
inline constexpr int kSlowMilliseconds = 200;
// `rows` value shown as "-": statements that count no rows (the schema checks).
inline constexpr int64_t kNoRows = -1;

struct Entry {
  std::source_location location{};
  double milliseconds = 0;  // from the start of the operation (begin and commit included)
  int64_t rows = kNoRows;
  std::string_view sql{};           // with "?" placeholders
  std::span<const Value> values{};  // one per "?", in order
  const base::Error* error = nullptr;
};

// `sql` with each "?" replaced in order by its value as Value::AppendTrace shows it. A "?"
// without a value stays as it is.
std::string RenderSql(std::string_view sql, std::span<const Value> values);

// "internal/core/port_pool.cpp:42": the file relative to the source tree, or as compiled when it
// lies elsewhere; empty when unknown.
std::string Location(const std::source_location& location);

// The entry's text after the time stamp: the normal, slow or error form with its colour codes.
std::string Body(const Entry& entry);

// Where entries go: standard output (the default), standard error (commands whose standard
// output holds one JSON document), or nowhere (database.trace false).
enum class Sink { kStdout, kStderr, kOff };
void SetSink(Sink sink);

// Writes "\r\n", the local date and time ("2024/01/31 13:45:00 "), the body and a line feed to
// the sink in one write, so entries of concurrent statements never mix.
void Write(const Entry& entry);

}  // namespace tunnelsmith::db::trace
