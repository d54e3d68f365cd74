#include "tests/support/traefik_schema.h"

#include <yaml-cpp/yaml.h>

#include <regex>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::testing {
namespace {

using nlohmann::json;

bool HasType(const json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  return false;
}

void Check(const json& root, const json& schema, const json& value, const std::string& path,
           std::vector<std::string>& errors) {
  if (schema.contains("$ref")) {
    const std::string ref = schema["$ref"];
    return Check(root, root.at(json::json_pointer(ref.substr(1))), value, path, errors);
  }
  if (schema.contains("type") && !HasType(value, schema["type"])) {
    errors.push_back(path + ": not of type " + schema["type"].get<std::string>());
    return;
  }
  if (value.is_string()) {
    const std::string text = value;
    if (schema.contains("minLength") && text.size() < schema["minLength"].get<size_t>()) {
      errors.push_back(path + ": shorter than " + schema["minLength"].dump());
    }
    if (schema.contains("pattern") &&
        !std::regex_search(text, std::regex(schema["pattern"].get<std::string>()))) {
      errors.push_back(path + ": " + value.dump() + " does not match " + schema["pattern"].dump());
    }
  }
  if (value.is_number() && schema.contains("minimum") &&
      value.get<double>() < schema["minimum"].get<double>()) {
    errors.push_back(path + ": below " + schema["minimum"].dump());
  }
  if (value.is_object()) {
    if (schema.contains("minProperties") && value.size() < schema["minProperties"].get<size_t>()) {
      errors.push_back(path + ": fewer than " + schema["minProperties"].dump() + " members");
    }
    if (schema.contains("maxProperties") && value.size() > schema["maxProperties"].get<size_t>()) {
      errors.push_back(path + ": more than " + schema["maxProperties"].dump() + " members");
    }
  }
  if (value.is_array()) {
    if (schema.contains("minItems") && value.size() < schema["minItems"].get<size_t>()) {
      errors.push_back(path + ": fewer than " + schema["minItems"].dump() + " items");
    }
    if (schema.contains("items")) {
      for (size_t i = 0; i < value.size(); ++i) {
        Check(root, schema["items"], value[i], path + "[" + std::to_string(i) + "]", errors);
      }
    }
  }
  if (value.is_object()) {
    for (const auto& name : schema.value("required", json::array())) {
      if (!value.contains(name.get<std::string>())) {
        errors.push_back(path + ": missing " + name.get<std::string>());
      }
    }
    const json properties = schema.value("properties", json::object());
    for (const auto& [key, member] : value.items()) {
      const std::string at = path + "." + key;
      if (properties.contains(key)) {
        Check(root, properties[key], member, at, errors);
      } else if (schema.contains("additionalProperties")) {
        const json& extra = schema["additionalProperties"];
        if (extra.is_boolean()) {
          if (!extra.get<bool>()) errors.push_back(at + ": not allowed");
        } else {
          Check(root, extra, member, at, errors);
        }
      }
    }
  }
}

json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json object = json::object();
      for (const auto& entry : node) object[entry.first.as<std::string>()] = ToJson(entry.second);
      return object;
    }
    case YAML::NodeType::Sequence: {
      json array = json::array();
      for (const auto& item : node) array.push_back(ToJson(item));
      return array;
    }
    case YAML::NodeType::Scalar: {
      // A plain scalar is typed as Traefik's YAML reader types it; a quoted one stays a text.
      const std::string text = node.as<std::string>();
      if (node.Tag() == "?") {
        if (text == "true" || text == "false") return text == "true";
        if (std::regex_match(text, std::regex("-?[0-9]+"))) return std::stoll(text);
      }
      return text;
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::vector<std::string> SchemaErrors(const json& schema, const json& document) {
  std::vector<std::string> errors;
  Check(schema, schema, document, "$", errors);
  return errors;
}

std::vector<std::string> TraefikSchemaErrors(const json& document) {
  static const json schema =
      json::parse(ReadFile(TestsDir() + "/fixtures/traefik/dynamic.schema.json"));
  std::vector<std::string> errors = SchemaErrors(schema, document);
  if (!errors.empty()) return errors;
  for (const char* kind : {"http", "tcp"}) {
    if (!document.contains(kind)) continue;
    const json& section = document[kind];
    for (const auto& [name, router] : section["routers"].items()) {
      if (!section["services"].contains(router["service"].get<std::string>())) {
        errors.push_back(std::string("$.") + kind + ".routers." + name +
                         ".service: names no service");
      }
      for (const auto& middleware : router.value("middlewares", json::array())) {
        if (!section.contains("middlewares") ||
            !section["middlewares"].contains(middleware.get<std::string>())) {
          errors.push_back(std::string("$.") + kind + ".routers." + name + ".middlewares: " +
                           middleware.dump() + " names no middleware");
        }
      }
    }
  }
  return errors;
}

json YamlToJson(const std::string& yaml) { return ToJson(YAML::Load(yaml)); }

}  // namespace tunnelsmith::testing
