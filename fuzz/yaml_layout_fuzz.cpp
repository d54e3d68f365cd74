// The fast reader of the writer's layout against the general parser, on any text: whatever the
// fast reader takes, the general parser reads as one document with the same tree, down to the
// lines, columns and `plain` flags that error messages and the writer use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/core/yaml_layout_reader.h"
#include "internal/core/yaml_reader.h"

namespace {

using tunnelsmith::core::YamlNode;

bool SameReading(const YamlNode& a, const YamlNode& b) {
  if (a.kind != b.kind || a.text != b.text || a.plain != b.plain || a.line != b.line ||
      a.column != b.column || a.items.size() != b.items.size() ||
      a.entries.size() != b.entries.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!SameReading(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.entries.size(); ++i) {
    if (!SameReading(a.entries[i].key, b.entries[i].key) ||
        !SameReading(a.entries[i].value, b.entries[i].value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnelsmith::core;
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
