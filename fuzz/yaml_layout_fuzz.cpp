// The fast reader of the writer's layout against the general parser, on any text: whatever the
// fast reader takes, the general parser reads as one document with the same tree, down to the
// lines, columns and `plain` flags that error messages and the writer use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/yaml/yaml_layout_reader.h"
#include "internal/yaml/yaml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnelsmith::yaml;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fast = ReadYamlLayout(text);
  if (!fast) return 0;
  const auto general = ReadYamlDocumentsGeneral(text);
  FUZZ_CHECK(general.has_value(), "input:\n" + std::string(text) + "\ngeneral parser: " +
                                      (general ? std::string() : general.error().message()));
  FUZZ_CHECK(!general->more, "input:\n" + std::string(text));
  FUZZ_CHECK(SameReading(*fast, general->first), "input:\n" + std::string(text));
  return 0;
}
