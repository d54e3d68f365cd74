#include "internal/core/desired_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "internal/base/domain.h"
#include "internal/base/json_text.h"
#include "internal/base/parse_int.h"
#include "internal/core/deploy.h"
#include "internal/yaml/yaml_reader.h"
#include "internal/yaml/yaml_writer.h"

namespace tunnelsmith::core {
namespace {

using yaml::YamlKind;
using yaml::YamlNode;

constexpr std::string_view kIncusSource = "incus";
constexpr std::string_view kServiceKeys = "name, container, domain, port, access";

// A whole number in 1..65535 written in decimal; nothing otherwise.
std::optional<int64_t> PortOf(std::string_view text) {
  int64_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

class Checker {
 public:
  explicit Checker(DesiredState& state) : state_(state) {}

  void Problem(const std::string& source, int line, std::string message) {
    state_.Problems.push_back({.Source = source, .Line = line, .Message = std::move(message)});
  }

  // The deployment's own checks, each reported at the line of the part it is about.
  void CheckService(const DesiredService& s, std::string_view prefix) {
    const base::Status valid = ValidateRequest({.ServiceName = s.Name,
                                                .ContainerName = s.Container,
                                                .Domain = s.Domain,
                                                .LocalPort = s.Port});
    if (valid) return;
    const std::string& message = valid.error().message();
    int line = s.DomainLine;
    if (message.starts_with("invalid service name")) line = s.Line;
    if (message.starts_with("invalid container name")) line = s.ContainerLine;
    if (message.starts_with("invalid local port")) line = s.PortLine;
    Problem(s.Source, line, fmt::format("{}{}", prefix, message));
  }

  // A name listed twice, and two services on one host.
  void CheckTogether() {
    std::map<std::string, const DesiredService*> names;
    std::map<std::string, const DesiredService*> hosts;
    for (const DesiredService& s : state_.Services) {
      if (auto [at, added] = names.emplace(s.Name, &s); !added) {
        Problem(s.Source, s.Line,
                fmt::format("service {} is declared twice (first {})", s.Name, Where(*at->second)));
        continue;
      }
      if (s.Domain.empty()) continue;
      if (auto [at, added] = hosts.emplace(base::CanonicalDomain(s.Domain), &s); !added) {
        Problem(s.Source, s.DomainLine,
                fmt::format("domain {} of service {} is also the domain of service {} ({})",
                            s.Domain, s.Name, at->second->Name, Where(*at->second)));
      }
    }
  }

 private:
  static std::string Where(const DesiredService& s) {
    if (s.Line > 0) return fmt::format("at {}:{}", s.Source, s.Line);
    if (!s.Origin.empty()) return fmt::format("on container {}", s.Container);
    return s.Source;
  }

  DesiredState& state_;
};

// A YAML tree as the JSON text of the same values, for the readers of JSON (access options): a
// number as written when JSON reads it so, a boolean in lower case, text quoted.
void AppendJson(std::string& out, const YamlNode& node) {
  switch (node.kind) {
    case YamlKind::kNull:
      out += "null";
      return;
    case YamlKind::kBool:
      out += (node.text == "true" || node.text == "True" || node.text == "TRUE") ? "true" : "false";
      return;
    case YamlKind::kNumber: {
      if (base::Result<int64_t> n = base::ParseInt(node.text); n) {
        out += std::to_string(*n);
      } else {
        base::AppendJsonString(out, node.text);
      }
      return;
    }
    case YamlKind::kText:
      base::AppendJsonString(out, node.text);
      return;
    case YamlKind::kSequence:
      out += '[';
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ',';
        AppendJson(out, node.items[i]);
      }
      out += ']';
      return;
    case YamlKind::kMapping:
      out += '{';
      for (size_t i = 0; i < node.entries.size(); ++i) {
        if (i > 0) out += ',';
        base::AppendJsonString(out, node.entries[i].key.text);
        out += ':';
        AppendJson(out, node.entries[i].value);
      }
      out += '}';
      return;
  }
}

// The text of a scalar that names something: text, or a number as written.
std::optional<std::string> NameText(const YamlNode& node) {
  if (node.kind == YamlKind::kText || node.kind == YamlKind::kNumber) return node.text;
  return std::nullopt;
}

std::string_view KindName(const YamlNode& node) {
  switch (node.kind) {
    case YamlKind::kNull:
      return "nothing";
    case YamlKind::kBool:
      return "a boolean";
    case YamlKind::kNumber:
      return "a number";
    case YamlKind::kText:
      return "a text";
    case YamlKind::kSequence:
      return "a list";
    case YamlKind::kMapping:
      return "a mapping";
  }
  return "a value";
}

void ReadService(const YamlNode& item, size_t index, const std::string& source, Checker& check,
                 DesiredState& state) {
  const std::string at = fmt::format("services[{}]", index);
  if (item.kind != YamlKind::kMapping) {
    check.Problem(
        source, item.line,
        fmt::format("{}: a service is a mapping ({}), not {}", at, kServiceKeys, KindName(item)));
    return;
  }
  DesiredService s{.Source = source, .Line = item.line};
  bool complete = true;
  bool named = false, contained = false, domained = false, ported = false;
  for (const yaml::YamlEntry& e : item.entries) {
    const std::string& key = e.key.text;
    const YamlNode& value = e.value;
    auto text = [&](std::string& into, int* line, bool& seen) {
      seen = true;
      if (line != nullptr) *line = value.line;
      if (std::optional<std::string> t = NameText(value)) {
        into = std::move(*t);
        return;
      }
      check.Problem(source, value.line,
                    fmt::format("{}: {} must be a text, not {}", at, key, KindName(value)));
      complete = false;
    };
    if (key == "name") {
      text(s.Name, nullptr, named);
      if (named) s.Line = value.line;
    } else if (key == "container") {
      text(s.Container, &s.ContainerLine, contained);
    } else if (key == "domain") {
      text(s.Domain, &s.DomainLine, domained);
    } else if (key == "port") {
      ported = true;
      s.PortLine = value.line;
      std::optional<int64_t> port =
          value.kind == YamlKind::kNumber ? PortOf(value.text) : std::nullopt;
      if (!port) {
        check.Problem(source, value.line,
                      fmt::format("{}: port must be a whole number in 1-65535, not {}", at,
                                  value.IsScalar() && value.kind != YamlKind::kNull
                                      ? value.text
                                      : std::string(KindName(value))));
        complete = false;
      } else {
        s.Port = *port;
      }
    } else if (key == "access") {
      s.AccessLine = e.key.line;
      if (value.kind != YamlKind::kMapping && value.kind != YamlKind::kNull) {
        check.Problem(source, value.line,
                      fmt::format("{}: access must be a mapping, not {}", at, KindName(value)));
        complete = false;
        continue;
      }
      std::string json;
      AppendJson(json, value);
      base::Result<routes::AccessOptions> access = routes::ParseAccessOptions(json);
      if (!access) {
        check.Problem(source, e.key.line, fmt::format("{}: {}", at, access.error().message()));
        complete = false;
      } else {
        s.Access = std::move(*access);
      }
    } else {
      check.Problem(
          source, e.key.line,
          fmt::format("{}: unknown key \"{}\" (a service has {})", at, key, kServiceKeys));
    }
  }
  const std::string who = named && !s.Name.empty() ? fmt::format("service {}", s.Name) : at;
  for (auto [seen, key] : {std::pair{named, "name"}, std::pair{contained, "container"},
                           std::pair{domained, "domain"}, std::pair{ported, "port"}}) {
    if (seen) continue;
    check.Problem(source, item.line, fmt::format("{}: missing key \"{}\"", who, key));
    complete = false;
  }
  if (!complete) return;
  if (s.DomainLine == 0) s.DomainLine = s.Line;
  check.CheckService(s, fmt::format("service {}: ", s.Name));
  state.Services.push_back(std::move(s));
}

}  // namespace

std::string ProblemText(const SourceProblem& problem) {
  if (problem.Line > 0) {
    return fmt::format("{}:{}: {}", problem.Source, problem.Line, problem.Message);
  }
  return fmt::format("{}: {}", problem.Source, problem.Message);
}

DesiredState ReadDesiredState(std::string_view text, const std::string& source) {
  DesiredState state;
  Checker check(state);
  base::Result<YamlNode> root = yaml::ReadYaml(text);
  if (!root) {
    // "yaml: line 3, column 7: ...": the line goes where every problem has it.
    const std::string& message = root.error().message();
    int line = 0;
    constexpr std::string_view kAt = "yaml: line ";
    if (message.starts_with(kAt)) {
      const char* begin = message.data() + kAt.size();
      std::from_chars(begin, message.data() + message.size(), line);
    }
    check.Problem(source, line, message);
    return state;
  }
  if (root->kind != YamlKind::kMapping) {
    check.Problem(source, std::max(root->line, 1),
                  fmt::format("the file must be a mapping with the keys version and services, not "
                              "{}",
                              KindName(*root)));
    return state;
  }
  const YamlNode* version = nullptr;
  const YamlNode* services = nullptr;
  for (const yaml::YamlEntry& e : root->entries) {
    if (e.key.text == "version") {
      version = &e.value;
    } else if (e.key.text == "services") {
      services = &e.value;
    } else {
      check.Problem(
          source, e.key.line,
          fmt::format("unknown key \"{}\" (the file has version and services)", e.key.text));
    }
  }
  if (version == nullptr) {
    check.Problem(source, root->line,
                  fmt::format("missing key \"version\" (version: {})", kDesiredStateVersion));
  } else if (version->kind != YamlKind::kNumber ||
             version->text != std::to_string(kDesiredStateVersion)) {
    check.Problem(source, version->line,
                  fmt::format("unsupported version {}: this tunnelsmith reads version {}",
                              version->IsScalar() ? version->text : std::string(KindName(*version)),
                              kDesiredStateVersion));
  }
  if (services == nullptr) {
    check.Problem(source, root->line, "missing key \"services\" (a list, [] for none)");
  } else if (services->kind != YamlKind::kSequence) {
    check.Problem(
        source, services->line,
        fmt::format("services must be a list ([] for none), not {}", KindName(*services)));
  } else {
    for (size_t i = 0; i < services->items.size(); ++i) {
      ReadService(services->items[i], i, source, check, state);
    }
  }
  check.CheckTogether();
  // In the order of the file, which is how people go through them.
  std::ranges::stable_sort(state.Problems, {}, &SourceProblem::Line);
  return state;
}

DesiredState ReadInstanceKeys(const std::vector<incus::InstanceConfig>& instances) {
  DesiredState state;
  Checker check(state);
  const std::string source(kIncusSource);
  for (const incus::InstanceConfig& instance : instances) {
    // By service, in name order: the fields each declares and the keys they came from.
    std::map<std::string, std::map<std::string, std::string>> declared;
    for (const auto& [key, value] : instance.Config) {
      if (!key.starts_with(kIncusKeyPrefix)) continue;
      const std::string rest = key.substr(kIncusKeyPrefix.size());
      const size_t dot = rest.find('.');
      if (dot == std::string::npos || dot == 0 || dot + 1 == rest.size()) {
        check.Problem(source, 0,
                      fmt::format("container {}: {}: expected {}SERVICE.FIELD", instance.Name, key,
                                  kIncusKeyPrefix));
        continue;
      }
      const std::string field = rest.substr(dot + 1);
      if (field != "domain" && field != "port" && field != "access") {
        check.Problem(source, 0,
                      fmt::format("container {}: {}: unknown key (a service has domain, port and "
                                  "access)",
                                  instance.Name, key));
        continue;
      }
      declared[rest.substr(0, dot)][field] = value;
    }
    for (const auto& [name, fields] : declared) {
      const std::string keyOf = fmt::format("{}{}.", kIncusKeyPrefix, name);
      DesiredService s{
          .Name = name, .Container = instance.Name, .Source = source, .Origin = keyOf + "domain"};
      bool complete = true;
      for (const char* field : {"domain", "port"}) {
        if (!fields.contains(field)) {
          check.Problem(source, 0,
                        fmt::format("container {}: service {}: {}{} is not set", instance.Name,
                                    name, keyOf, field));
          complete = false;
        }
      }
      if (!complete) continue;
      s.Domain = fields.at("domain");
      if (std::optional<int64_t> port = PortOf(fields.at("port"))) {
        s.Port = *port;
      } else {
        check.Problem(source, 0,
                      fmt::format("container {}: {}port: must be a whole number in 1-65535, not "
                                  "\"{}\"",
                                  instance.Name, keyOf, fields.at("port")));
        continue;
      }
      if (auto access = fields.find("access"); access != fields.end()) {
        base::Result<routes::AccessOptions> parsed = routes::ParseAccessOptions(access->second);
        if (!parsed) {
          check.Problem(source, 0,
                        fmt::format("container {}: {}access: {}", instance.Name, keyOf,
                                    parsed.error().message()));
          continue;
        }
        s.Access = std::move(*parsed);
      }
      check.CheckService(s, fmt::format("container {}: service {}: ", instance.Name, name));
      state.Services.push_back(std::move(s));
    }
  }
  check.CheckTogether();
  return state;
}

DesiredState Combine(DesiredState file, DesiredState incus) {
  DesiredState state;
  state.Problems = std::move(file.Problems);
  state.Problems.insert(state.Problems.end(), incus.Problems.begin(), incus.Problems.end());
  state.Services = std::move(file.Services);
  std::map<std::string, const DesiredService*> inFile;
  for (const DesiredService& s : state.Services) inFile.emplace(s.Name, &s);
  std::vector<DesiredService> fromIncus;
  for (DesiredService& s : incus.Services) {
    if (auto at = inFile.find(s.Name); at != inFile.end()) {
      state.Problems.push_back(
          {.Source = at->second->Source,
           .Line = at->second->Line,
           .Message = fmt::format("service {} is also declared on container {} ({})", s.Name,
                                  s.Container, s.Origin)});
      continue;
    }
    fromIncus.push_back(std::move(s));
  }
  // Hosts across the two sources; each source has checked its own.
  std::map<std::string, const DesiredService*> hosts;
  for (const DesiredService& s : state.Services) {
    if (s.Origin.empty()) hosts.emplace(base::CanonicalDomain(s.Domain), &s);
  }
  for (const DesiredService& s : fromIncus) {
    if (auto at = hosts.find(base::CanonicalDomain(s.Domain)); at != hosts.end()) {
      state.Problems.push_back(
          {.Source = at->second->Source,
           .Line = at->second->DomainLine,
           .Message =
               fmt::format("domain {} of service {} is also the domain of service {} on "
                           "container {} ({})",
                           at->second->Domain, at->second->Name, s.Name, s.Container, s.Origin)});
    }
  }
  state.Services.insert(state.Services.end(), std::make_move_iterator(fromIncus.begin()),
                        std::make_move_iterator(fromIncus.end()));
  return state;
}

std::string WriteDesiredState(const std::vector<DesiredService>& services, bool json) {
  if (json) {
    std::string out = fmt::format("{{\"version\":{},\"services\":[", kDesiredStateVersion);
    for (size_t i = 0; i < services.size(); ++i) {
      const DesiredService& s = services[i];
      if (i > 0) out += ',';
      out += "{\"name\":" + base::JsonString(s.Name) +
             ",\"container\":" + base::JsonString(s.Container) +
             ",\"domain\":" + base::JsonString(s.Domain) + ",\"port\":" + std::to_string(s.Port);
      if (!s.Access.Empty()) out += ",\"access\":" + routes::AccessOptionsJson(s.Access);
      out += "}";
    }
    return out + "]}\n";
  }
  YamlNode list = YamlNode::Sequence();
  for (const DesiredService& s : services) {
    YamlNode entry = YamlNode::Mapping();
    entry.Set("name", YamlNode::Text(s.Name));
    entry.Set("container", YamlNode::Text(s.Container));
    entry.Set("domain", YamlNode::Text(s.Domain));
    entry.Set("port", YamlNode::Number(std::to_string(s.Port)));
    // The options' JSON form is YAML too; written back in the block layout.
    if (!s.Access.Empty()) {
      base::Result<YamlNode> access = yaml::ReadYaml(routes::AccessOptionsJson(s.Access));
      if (access) entry.Set("access", std::move(*access));
    }
    list.items.push_back(std::move(entry));
  }
  YamlNode root = YamlNode::Mapping();
  root.Set("version", YamlNode::Number(std::to_string(kDesiredStateVersion)));
  root.Set("services", std::move(list));
  base::Result<std::string> text = yaml::WriteYaml(root);
  // Names, containers and domains of stored services are valid UTF-8 texts; a record that is not
  // (written by hand) is written as JSON, which replaces what is not UTF-8, rather than lost.
  if (!text) return WriteDesiredState(services, true);
  return *text;
}

}  // namespace tunnelsmith::core
