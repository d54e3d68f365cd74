// The Traefik file reader and writer on any text: reading never crashes, and what the writer
// emits for a tree that was read parses back to the same tree and writes out byte for byte the
// same again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/yaml/yaml_reader.h"
#include "internal/yaml/yaml_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnelsmith::yaml;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = ReadYaml(text);
  if (!tree) {
    FUZZ_CHECK(tree.error().message().starts_with("yaml: "), tree.error().message());
    return 0;
  }
  const auto written = WriteYaml(*tree);
  FUZZ_CHECK(written.has_value(), "input:\n" + std::string(text) + "\nerror: " +
                                      (written ? std::string() : written.error().message()));
  const auto reread = ReadYaml(*written);
  FUZZ_CHECK(reread.has_value(), "written:\n" + *written + "\nerror: " +
                                     (reread ? std::string() : reread.error().message()));
  FUZZ_CHECK(*reread == *tree, "input:\n" + std::string(text) + "\nwritten:\n" + *written);
  const auto again = WriteYaml(*reread);
  FUZZ_CHECK(again.has_value() && *again == *written,
             "written:\n" + *written + "\nagain:\n" + again.value_or("(error)"));
  return 0;
}
