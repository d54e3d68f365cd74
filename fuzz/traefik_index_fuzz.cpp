// The index of the Traefik file against the tree, on any text: whatever the index accepts is one
// document that the writer writes back byte for byte, and a change spliced into it (the first
// router and service dropped, a new pair set) is what the same change to the tree writes, and is
// accepted again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/routes/traefik_file_index.h"
#include "internal/yaml/natural_order.h"
#include "internal/yaml/yaml_reader.h"

namespace {

using namespace tunnelsmith;
using yaml::YamlEntry;
using yaml::YamlNode;

YamlNode Router(const std::string& name) {
  return YamlNode::Mapping(
      {{YamlNode::Text("rule"), YamlNode::Text("Host(`" + name + ".example.com`)")},
       {YamlNode::Text("service"), YamlNode::Text(name)},
       {YamlNode::Text("tls"),
        YamlNode::Mapping({{YamlNode::Text("certResolver"), YamlNode::Text("letsencrypt")}})}});
}

YamlNode Service() {
  YamlNode server = YamlNode::Mapping({{YamlNode::Text("url"), YamlNode::Text("http://h:1")}});
  return YamlNode::Mapping(
      {{YamlNode::Text("loadBalancer"),
        YamlNode::Mapping({{YamlNode::Text("servers"), YamlNode::Sequence({server})}})}});
}

// Sets `name` in a mapping kept in natural order, as the tree path's sort leaves it.
void SetSorted(YamlNode& mapping, const std::string& name, YamlNode value) {
  mapping.Erase(name);
  auto at = mapping.entries.begin();
  while (at != mapping.entries.end() && yaml::NaturalLess(at->key.text, name)) ++at;
  mapping.entries.insert(at, YamlEntry{YamlNode::Text(name), std::move(value)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto index = routes::TraefikFileIndex::Scan(text);
  if (!index) return 0;
  const std::string input = "input:\n" + std::string(text);
  auto read = yaml::ReadYamlDocumentsGeneral(text);
  FUZZ_CHECK(read.has_value() && !read->more, input);
  auto written = yaml::WriteYaml(read->first);
  FUZZ_CHECK(written.has_value() && *written == text, input);
  FUZZ_CHECK(index->Entries().has_value(), input);

  // Drop the first router's name (when there is one), set "fuzz-new".
  YamlNode tree = read->first;
  YamlNode& http = *tree.Find("http");
  YamlNode& routers = *http.Find("routers");
  YamlNode& services = *http.Find("services");
  routes::SpliceChange change;
  if (!index->routers.entries.empty()) {
    const std::string first(index->routers.entries.front().name);
    change.dropHTTP.push_back(index->routers.entries.front().name);
    routers.Erase(first);
    services.Erase(first);
  }
  if (routers.kind == yaml::YamlKind::kNull) routers = YamlNode::Mapping();
  if (services.kind == yaml::YamlKind::kNull) services = YamlNode::Mapping();
  change.routers.push_back({YamlNode::Text("fuzz-new"), Router("fuzz-new")});
  change.services.push_back({YamlNode::Text("fuzz-new"), Service()});
  SetSorted(routers, "fuzz-new", Router("fuzz-new"));
  SetSorted(services, "fuzz-new", Service());
  auto spliced = routes::Splice(*index, change);
  auto expected = yaml::WriteYaml(tree);
  FUZZ_CHECK(spliced.has_value() && expected.has_value() && *spliced == *expected,
             input + "\nspliced:\n" + (spliced ? *spliced : "") + "\ntree:\n" +
                 (expected ? *expected : ""));
  FUZZ_CHECK(routes::TraefikFileIndex::Scan(*spliced) != nullptr, input);
  return 0;
}
