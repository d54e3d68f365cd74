// Serving one file over HTTP with conditional requests (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range) and byte ranges, the file streamed from disk. The
// modification time at whole seconds is the only validator: no entity tag is produced. Parsing
// and the decisions are pure functions of their inputs.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/web/http.h"

namespace tunnelsmith::web {

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(std::time_t t);

// Reads an HTTP date in any of its three forms: "Mon, 02 Jan 2006 15:04:05 GMT",
// "Monday, 02-Jan-06 15:04:05 GMT" and "Mon Jan  2 15:04:05 2006". nullopt when it is none.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
  kInvalid,    // "invalid range": the header is malformed
  kNoOverlap,  // "invalid range: failed to overlap": no range touches the file
};

// The reply text of a range error.
std::string_view RangeErrorText(RangeError e);

// The ranges a Range header asks for in a file of `size` bytes, each cut to the file. An empty
// header, one holding only empty elements, or one in a unit other than "bytes" (compared without
// regard to case) gives no ranges. Ranges that start at or after
// the end are dropped (only when all are dropped is that kNoOverlap); a suffix range longer than
// the file means the whole file; a suffix of zero bytes overlaps nothing.
std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                             uint64_t size);

// What the conditional headers of a request decide before any content is chosen.
struct ConditionalDecision {
  enum class Outcome { kProceed, kNotModified, kPreconditionFailed };
  Outcome outcome = Outcome::kProceed;
  // With kProceed: the Range header to honour, "" when absent or voided by If-Range.
  std::string range;
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range, in that
// order, against a file last modified at `modified` (seconds since the epoch; nullopt when the
// time is unknown, which disables the date conditions).
ConditionalDecision EvaluateConditions(std::string_view method, const Header& header,
                                       std::optional<std::time_t> modified);

// Serves the file at `path` into `w` as the whole file, one range (206 with Content-Range) or
// several (206 multipart/byteranges), honouring the conditional headers. Headers already in `w`
// stay; its Content-Type describes the file. The file is opened here and streamed by the
// connection layer. Open failures become plain-text errors: 404 when the file does not exist
// or is not a regular file, 403 when access is denied, 500 otherwise.
void ServeFile(Response& w, const Request& r, const std::string& path);

}  // namespace tunnelsmith::web
