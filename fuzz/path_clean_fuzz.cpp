// The cleaning of request paths: for any input the cleaned path is rooted, has no empty, "." or
// ".." segment, keeps a trailing slash, and cleaning it again changes nothing. Splitting a request
// target and decoding escapes never fail loudly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/web/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnelsmith::web;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string clean = CleanPath(path);
  const std::string detail = "input: \"" + std::string(path) + "\"\nclean: \"" + clean + "\"";
  FUZZ_CHECK(clean.starts_with('/'), detail);
  FUZZ_CHECK(CleanPath(clean) == clean, detail);
  FUZZ_CHECK(clean.find("//") == std::string::npos, detail);
  // Segments between slashes: never "." or "..".
  for (size_t start = 1; start <= clean.size();) {
    const size_t end = std::min(clean.find('/', start), clean.size());
    const std::string_view segment = std::string_view(clean).substr(start, end - start);
    FUZZ_CHECK(segment != "." && segment != "..", detail);
    start = end + 1;
  }
  if (path.ends_with('/')) FUZZ_CHECK(clean.ends_with('/'), detail);
  FUZZ_CHECK(PercentDecode(path).size() <= path.size(), detail);

  for (const std::string_view method : {"GET", "CONNECT"}) {
    if (const auto target = ParseTarget(method, path)) {
      FUZZ_CHECK(target->path.size() <= path.size(), detail);
      FUZZ_CHECK(CleanPath(CleanPath(target->path)) == CleanPath(target->path), detail);
      (void)PathMatches(target->path, "/api/services");
    }
  }
  return 0;
}
