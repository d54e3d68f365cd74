// The natural order of Traefik names is a strict total order on any bytes: irreflexive,
// asymmetric, transitive, and two different texts are always ordered one way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/yaml/natural_order.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tunnelsmith::yaml::NaturalLess;
  // Three names, separated by line feeds in the input.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view names[3];
  for (std::string_view& name : names) {
    const size_t end = rest.find('\n');
    name = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const auto& [a, b, c] = names;
  const std::string detail =
      "a: \"" + std::string(a) + "\"\nb: \"" + std::string(b) + "\"\nc: \"" + std::string(c) + "\"";
  FUZZ_CHECK(!NaturalLess(a, a), detail);
  const bool ab = NaturalLess(a, b);
  const bool ba = NaturalLess(b, a);
  FUZZ_CHECK(!(ab && ba), detail);
  FUZZ_CHECK(ab || ba || a == b, detail);
  const bool bc = NaturalLess(b, c);
  FUZZ_CHECK(!(ab && bc) || NaturalLess(a, c), detail);
  const bool cb = NaturalLess(c, b);
  FUZZ_CHECK(!(ba && cb) || NaturalLess(c, a), detail);
  return 0;
}
