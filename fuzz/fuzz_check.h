// What the fuzz targets share: a check that reports the failed property with the input's own
// values and aborts, so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tunnelsmith::fuzz {

[[noreturn]] inline void Violated(const char* property, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n%.*s\n", property, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace tunnelsmith::fuzz

#define FUZZ_CHECK(condition, detail)                                      \
  do {                                                                     \
    if (!(condition)) ::tunnelsmith::fuzz::Violated(#condition, (detail)); \
  } while (false)
