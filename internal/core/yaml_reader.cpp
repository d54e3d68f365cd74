#include "internal/core/yaml_reader.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <string>
#include <unordered_map>

#include "internal/base/json_text.h"
#include "internal/core/utf8.h"

namespace tunnelsmith::core {

using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// A few aliases to aliases describe an exponentially large tree.
constexpr size_t kMaxNodes = 1'000'000;

// "line L, column C: " for a position yaml-cpp knows, 1-based.
std::string Where(const YAML::Mark& mark) {
  if (mark.line < 0) return "";
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

// Tags as written: !!int for the core schema, others as they are.
std::string ShortTag(const std::string& tag) {
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  return tag;
}

class Converter {
 public:
  Result<YamlNode> Convert(const YAML::Node& node) {
    if (++count_ > kMaxNodes) {
      return Fail(fmt::format("yaml: the document expands to more than {} nodes", kMaxNodes));
    }
    YamlNode out;
    const YAML::Mark mark = node.Mark();
    if (mark.line >= 0) {
      out.line = mark.line + 1;
      out.column = mark.column + 1;
    }
    const std::string& tag = node.Tag();
    // "?" marks a plain scalar or an untagged collection, "!" a quoted or block scalar.
    const bool untagged = tag.empty() || tag == "?" || tag == "!";
    const auto core = [&](std::string_view name) {
      return tag.size() == kCoreTagPrefix.size() + name.size() && tag.starts_with(kCoreTagPrefix) &&
             tag.ends_with(name);
    };
    const auto unsupported = [&] {
      return Fail(fmt::format("yaml: {}unsupported tag {}", Where(mark), ShortTag(tag)));
    };

    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (tag == "!" || core("str")) {
          out.kind = YamlKind::kText;
        } else if (!untagged && !core("null")) {
          return unsupported();
        }
        return out;

      case YAML::NodeType::Scalar: {
        out.text = node.Scalar();
        if (!IsValidUtf8(out.text)) return Fail(fmt::format("yaml: {}invalid UTF-8", Where(mark)));
        const YamlKind resolved = ResolvePlain(out.text);
        if (tag == "?") {
          out.kind = resolved;
          out.plain = resolved == YamlKind::kText;
        } else if (tag == "!" || core("str")) {
          out.kind = YamlKind::kText;
        } else if (core("int") || core("float") || core("bool") || core("null")) {
          const YamlKind wanted = core("bool")   ? YamlKind::kBool
                                  : core("null") ? YamlKind::kNull
                                                 : YamlKind::kNumber;
          if (resolved != wanted) {
            return Fail(fmt::format("yaml: {}cannot decode {} {}", Where(mark), ShortTag(tag),
                                    base::JsonString(out.text)));
          }
          out.kind = wanted;
        } else {
          return unsupported();
        }
        if (out.kind == YamlKind::kNull) out.text.clear();
        return out;
      }

      case YAML::NodeType::Sequence:
        if (!untagged && !core("seq")) return unsupported();
        out.kind = YamlKind::kSequence;
        out.items.reserve(node.size());
        for (const YAML::Node& item : node) {
          auto converted = Convert(item);
          if (!converted) return converted;
          out.items.push_back(std::move(*converted));
        }
        return out;

      case YAML::NodeType::Map:
        if (!untagged && !core("map")) return unsupported();
        out.kind = YamlKind::kMapping;
        out.entries.reserve(node.size());
        return Mapping(node, std::move(out));
    }
    return out;
  }

 private:
  Result<YamlNode> Mapping(const YAML::Node& node, YamlNode out) {
    // Keys by their text (null keys apart), with the line where each was defined.
    std::unordered_map<std::string, int> seen;
    seen.reserve(node.size());
    for (const auto& pair : node) {
      auto key = Convert(pair.first);
      if (!key) return Fail(key.error());
      const std::string where = Where(pair.first.Mark());
      if (key->IsCollection())
        return Fail(fmt::format("yaml: {}mapping keys must be scalars", where));
      const std::string identity = key->kind == YamlKind::kNull ? std::string(1, '\0') : key->text;
      if (const auto [it, fresh] = seen.emplace(identity, key->line); !fresh) {
        const std::string shown =
            key->kind == YamlKind::kNull ? "null" : base::JsonString(key->text);
        return Fail(fmt::format("yaml: {}mapping key {} already defined at line {}", where, shown,
                                it->second));
      }
      auto value = Convert(pair.second);
      if (!value) return Fail(value.error());
      out.entries.push_back({std::move(*key), std::move(*value)});
    }
    return out;
  }

  size_t count_ = 0;
};

}  // namespace

Result<YamlNode> ReadYaml(std::string_view text) {
  try {
    const YAML::Node document = YAML::Load(std::string(text));
    return Converter().Convert(document);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}{}", Where(e.mark), e.msg));
  } catch (const std::exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace tunnelsmith::core
