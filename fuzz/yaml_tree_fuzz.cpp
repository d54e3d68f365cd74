// The writer on trees the reader would rarely produce: texts of any printable or control
// character, keys of every scalar kind and length, deep nesting, empty collections. What it
// emits must parse back to the same tree.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "fuzz/fuzz_check.h"
#include "internal/yaml/yaml_reader.h"
#include "internal/yaml/yaml_writer.h"

namespace {

using tunnelsmith::yaml::ResolvePlain;
using tunnelsmith::yaml::YamlEntry;
using tunnelsmith::yaml::YamlKind;
using tunnelsmith::yaml::YamlNode;

// Characters beyond ASCII that YAML treats specially (line and paragraph separators, the byte
// order mark, NEL, no-break space) or that take 2, 3 and 4 bytes in UTF-8.
constexpr const char* kWide[] = {"\u0085", "\u00a0", "\u00e9",     "\u2028", "\u2029",
                                 "\ufeff", "\u20ac", "\U0001f600", "\ufffe", "\u0378"};

std::string Text(FuzzedDataProvider& in) {
  const std::string raw = in.ConsumeRandomLengthString(160);
  std::string out;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += kWide[byte % std::size(kWide)];
    }
  }
  return out;
}

YamlNode Scalar(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return YamlNode::Null();
    case 1:
      return YamlNode::Bool(in.ConsumeBool());
    case 2: {
      // A number as someone may have written it; texts that do not read as one are skipped.
      std::string written = in.ConsumeRandomLengthString(24);
      if (ResolvePlain(written) != YamlKind::kNumber)
        written = std::to_string(in.ConsumeIntegral<int64_t>());
      return YamlNode::Number(std::move(written));
    }
    default: {
      YamlNode text = YamlNode::Text(Text(in));
      text.plain = in.ConsumeBool();
      return text;
    }
  }
}

YamlNode Node(FuzzedDataProvider& in, int depth) {
  const int choice = depth >= 8 ? 0 : in.ConsumeIntegralInRange(0, 3);
  if (choice <= 1) return Scalar(in);
  const int count = in.ConsumeIntegralInRange(0, 5);
  if (choice == 2) {
    YamlNode sequence = YamlNode::Sequence();
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
      sequence.items.push_back(Node(in, depth + 1));
    }
    return sequence;
  }
  // Keys are unique by text, and there is at most one null key, as the reader demands.
  YamlNode mapping = YamlNode::Mapping();
  std::set<std::pair<bool, std::string>> seen;
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    YamlNode key = Scalar(in);
    if (!seen.insert({key.kind == YamlKind::kNull, key.text}).second) continue;
    mapping.entries.push_back(YamlEntry{std::move(key), Node(in, depth + 1)});
  }
  return mapping;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const YamlNode tree = Node(in, 0);
  const auto written = tunnelsmith::yaml::WriteYaml(tree);
  FUZZ_CHECK(written.has_value(), written ? std::string() : written.error().message());
  const auto reread = tunnelsmith::yaml::ReadYaml(*written);
  FUZZ_CHECK(reread.has_value(), "written:\n" + *written + "\nerror: " +
                                     (reread ? std::string() : reread.error().message()));
  FUZZ_CHECK(*reread == tree, "written:\n" + *written);
  return 0;
}
