// The Range header and the HTTP dates of conditional requests: every range handed out lies
// inside the file and is not empty; a date that reads back is written and read to the same
// second; evaluating any conditional headers never fails loudly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/web/http.h"
#include "internal/web/static_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnelsmith::web;
  FuzzedDataProvider in(data, size);
  const uint64_t fileSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 1000)
                                             : in.ConsumeIntegral<uint64_t>();
  const std::string date = in.ConsumeRandomLengthString(64);
  const std::string range = in.ConsumeRemainingBytesAsString();
  const std::string detail = "size: " + std::to_string(fileSize) + "\nrange: \"" + range + "\"";

  if (const auto ranges = ParseRange(range, fileSize)) {
    for (const ByteRange& r : *ranges) {
      FUZZ_CHECK(r.length > 0, detail);
      FUZZ_CHECK(r.start < fileSize, detail);
      FUZZ_CHECK(r.length <= fileSize - r.start, detail);
    }
  } else {
    FUZZ_CHECK(!RangeErrorText(ranges.error()).empty(), detail);
  }

  if (const auto t = ParseHttpDate(date)) {
    const std::string written = FormatHttpDate(*t);
    const auto reread = ParseHttpDate(written);
    FUZZ_CHECK(reread && *reread == *t, "date: \"" + date + "\"\nwritten: \"" + written + "\"");
  }

  Header header;
  header.Set("If-Range", date);
  header.Set("If-None-Match", date);
  header.Set("If-Modified-Since", date);
  header.Set("Range", range);
  const auto decision =
      EvaluateConditions("GET", header, static_cast<std::time_t>(fileSize % 4102444800));
  if (decision.outcome == ConditionalDecision::Outcome::kProceed) {
    FUZZ_CHECK(decision.range.empty() || decision.range == range, detail);
  }
  return 0;
}
