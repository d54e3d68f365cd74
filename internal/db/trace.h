// The statement trace: every statement the store sends is echoed to standard output as one
// entry once it has completed, with the source position of the code that issued it, the time
// it took, the rows it counted and its SQL with the values written in.
#pragma once

#include <chrono>
#include <cstddef>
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
Sink CurrentSink();

// Writes "\r\n", the local date and time ("2024/01/31 13:45:00 "), the body and a line feed to
// the sink in one write, so entries of concurrent statements never mix. Until StartQueue the
// entry is written before Write returns; after it, Write only queues it.
void Write(const Entry& entry);

// The queue of StartQueue holds at most this many bytes of entries.
inline constexpr size_t kQueueBytes = 256 * 1024;

// From now on entries go through a queue of at most `capacity` bytes to one writer thread, so a
// statement never waits for the output (serve: nobody may be reading it). While the output takes
// what is written, entries appear whole and in order, as they would without the queue. When the
// queue is full an entry is dropped and counted; once the output takes entries again, the line
//   "\r\n2024/01/31 13:45:00 [trace] N entries dropped while the output was not read\n"
// stands where they would have been. The writer may also hold one batch of up to `capacity`
// bytes that it is writing. Calling it again changes nothing.
void StartQueue(size_t capacity = kQueueBytes);

// Waits up to `limit` for the writer to write everything queued and end; from then on entries
// are written at once again. Returns false when the output did not take it all in time: the
// writer then stays blocked, and what it holds is lost when the process ends.
bool StopQueue(std::chrono::milliseconds limit);

// How many entries the queue dropped since the process started.
uint64_t DroppedEntries();

}  // namespace tunnelsmith::db::trace
