#include "internal/config/formats.h"

#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "internal/base/parse_int.h"
#include "internal/base/strings.h"

namespace tunnelsmith::config {
namespace {

using base::Fail;
using base::Result;

Result<Value> RequireMap(Value value, std::string_view format) {
  if (!value.AsMap()) return Fail(std::string(format) + ": the top level is not a mapping");
  return value;
}

// --- YAML ---------------------------------------------------------------------------------

std::optional<double> ParseFloat(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

// The type of a plain scalar under YAML 1.2's core schema, with the integer forms of the command
// line (0o, 0b, a leading 0 for octal) and underscores between digits.
Value ResolvePlain(const std::string& text) {
  for (const char* word : {"", "~", "null", "Null", "NULL"}) {
    if (text == word) return {};
  }
  for (const char* word : {"true", "True", "TRUE"}) {
    if (text == word) return {true};
  }
  for (const char* word : {"false", "False", "FALSE"}) {
    if (text == word) return {false};
  }
  const char first = text[0];
  if (!(first >= '0' && first <= '9') && first != '+' && first != '-' && first != '.') {
    return {text};
  }
  std::string plain;
  for (char c : text) {
    if (c != '_') plain += c;
  }
  if (base::Result<int64_t> n = base::ParseInt(plain)) return {*n};
  static const std::regex kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(plain, kFloat)) {
    if (std::optional<double> d = ParseFloat(plain)) return {*d};
  }
  for (const char* word : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (text == word) return {std::numeric_limits<double>::infinity()};
  }
  for (const char* word : {"-.inf", "-.Inf", "-.INF"}) {
    if (text == word) return {-std::numeric_limits<double>::infinity()};
  }
  for (const char* word : {".nan", ".NaN", ".NAN"}) {
    if (text == word) return {std::numeric_limits<double>::quiet_NaN()};
  }
  return {text};
}

Result<Value> FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value{};
    case YAML::NodeType::Scalar: {
      // "?" marks a plain scalar; quoted ones carry "!", explicit tags their full name.
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value{node.Scalar()};
      return ResolvePlain(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      Value::List list;
      for (const YAML::Node& element : node) {
        Result<Value> v = FromYaml(element);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return Value{std::move(list)};
    }
    case YAML::NodeType::Map: {
      Value::Map map;
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) return Fail("yaml: a mapping key is not a scalar");
        Result<Value> v = FromYaml(entry.second);
        if (!v) return v;
        map.insert_or_assign(base::AsciiLower(entry.first.Scalar()), std::move(*v));
      }
      return Value{std::move(map)};
    }
  }
  return Value{};
}

// --- JSON ---------------------------------------------------------------------------------

Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return {j.get<bool>()};
    case nlohmann::json::value_t::number_integer:
      return {j.get<int64_t>()};
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return {static_cast<int64_t>(u)};
      }
      return {static_cast<double>(u)};
    }
    case nlohmann::json::value_t::number_float:
      return {j.get<double>()};
    case nlohmann::json::value_t::string:
      return {j.get<std::string>()};
    case nlohmann::json::value_t::array: {
      Value::List list;
      for (const nlohmann::json& element : j) list.push_back(FromJson(element));
      return {std::move(list)};
    }
    case nlohmann::json::value_t::object: {
      Value::Map map;
      for (const auto& [key, element] : j.items()) {
        map.insert_or_assign(base::AsciiLower(key), FromJson(element));
      }
      return {std::move(map)};
    }
    default:
      return {};
  }
}

// --- TOML ---------------------------------------------------------------------------------

Value FromToml(const toml::node& node) {
  if (const toml::table* table = node.as_table()) {
    Value::Map map;
    for (const auto& [key, element] : *table) {
      map.insert_or_assign(base::AsciiLower(key.str()), FromToml(element));
    }
    return {std::move(map)};
  }
  if (const toml::array* array = node.as_array()) {
    Value::List list;
    for (const toml::node& element : *array) list.push_back(FromToml(element));
    return {std::move(list)};
  }
  if (const auto* s = node.as_string()) return {s->get()};
  if (node.is_integer()) return {node.as_integer()->get()};
  if (node.is_floating_point()) return {node.as_floating_point()->get()};
  if (node.is_boolean()) return {node.as_boolean()->get()};
  std::ostringstream text;  // dates and times
  node.visit([&text](const auto& v) { text << v; });
  return {text.str()};
}

// --- dotenv -------------------------------------------------------------------------------

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The value after "=": quoted, or plain up to a " #" comment.
Result<std::string> DotenvValue(std::string_view raw) {
  if (raw.empty()) return std::string();
  const char quote = raw[0];
  if (quote != '"' && quote != '\'') {
    for (size_t i = 1; i < raw.size(); ++i) {
      if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
        return std::string(Trim(raw.substr(0, i)));
      }
    }
    return std::string(raw);
  }
  std::string value;
  size_t i = 1;
  for (; i < raw.size() && raw[i] != quote; ++i) {
    if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
    } else {
      value += raw[i];
    }
  }
  if (i == raw.size()) return Fail("dotenv: unterminated quote");
  const std::string_view after = Trim(raw.substr(i + 1));
  if (!after.empty() && after[0] != '#') return Fail("dotenv: text after the closing quote");
  return value;
}

}  // namespace

Result<Value> ParseYaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  if (root.IsNull()) return Value{Value::Map{}};
  Result<Value> value = FromYaml(root);
  if (!value) return value;
  return RequireMap(std::move(*value), "yaml");
}

Result<Value> ParseJson(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("json: syntax error");
  return RequireMap(FromJson(j), "json");
}

Result<Value> ParseToml(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    return FromToml(toml::parse(text));
  } catch (const toml::parse_error& e) {
    return Fail(std::string("toml: ") + std::string(e.description()));
  }
#else
  toml::parse_result result = toml::parse(text);
  if (!result) return Fail("toml: " + std::string(result.error().description()));
  return FromToml(result.table());
#endif
}

Result<Value> ParseDotenv(std::string_view text) {
  Value::Map map;
  size_t line_number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    const size_t eq = line.find('=');
    const std::string_view key = Trim(line.substr(0, eq));
    if (eq == std::string_view::npos || key.empty() ||
        key.find_first_of(" \t") != std::string_view::npos) {
      return Fail("dotenv: line " + std::to_string(line_number) + " is not KEY=VALUE");
    }
    Result<std::string> value = DotenvValue(Trim(line.substr(eq + 1)));
    if (!value) return Fail(value.error().message() + " on line " + std::to_string(line_number));
    map.insert_or_assign(base::AsciiLower(key), Value{std::move(*value)});
  }
  return Value{std::move(map)};
}

}  // namespace tunnelsmith::config
