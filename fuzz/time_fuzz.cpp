// The tolerant reader of stored time texts: any text reads without failing, and whatever reads
// as a time reads back to the same instant and offset from each of the forms the system writes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tunnelsmith::base::Time;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Time t = Time::Parse(text);
  const std::string stored = t.StoredText();
  const std::string rfc3339 = t.Rfc3339();
  const std::string detail =
      "input: \"" + std::string(text) + "\"\nstored: " + stored + "\nrfc3339: " + rfc3339;
  FUZZ_CHECK(Time::Parse(stored) == t, detail);
  FUZZ_CHECK(Time::Parse(rfc3339) == t, detail);
  const std::string trace = t.TraceText();
  FUZZ_CHECK(trace.size() >= 19, detail + "\ntrace: " + trace);
  return 0;
}
