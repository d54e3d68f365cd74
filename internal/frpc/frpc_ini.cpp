#include "internal/frpc/frpc_ini.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include <toml++/toml.h>

#include "internal/frpc/port_guard.h"

namespace tunnelsmith::frpc {

std::string TomlString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\u{:04X}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string RenderCommon(const CommonSection& c, ConfigFormat format) {
  if (format == ConfigFormat::kIni) {
    return fmt::format(
        "[common]\nserver_addr = {}\nserver_port = {}\ntoken = {}\nlog_file = ./frpc.log\n"
        "log_level = info\nlogin_fail_exit = false\nadmin_addr = 127.0.0.1\nadmin_port = {}\n"
        "admin_user = {}\nadmin_pwd = {}\n",
        c.serverAddr, c.serverPort, c.token, c.adminPort, c.adminUser, c.adminPassword);
  }
  // frp's documented TOML keys (frp 0.52.0 and later): the same settings as the INI above.
  return fmt::format(
      "serverAddr = {}\nserverPort = {}\nauth.method = \"token\"\nauth.token = {}\n"
      "loginFailExit = false\nlog.to = \"./frpc.log\"\nlog.level = \"info\"\n"
      "webServer.addr = \"127.0.0.1\"\nwebServer.port = {}\nwebServer.user = {}\n"
      "webServer.password = {}\n",
      TomlString(c.serverAddr), c.serverPort, TomlString(c.token), c.adminPort,
      TomlString(c.adminUser), TomlString(c.adminPassword));
}

std::string TomlKeyOf(std::string_view iniKey) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"local_ip", "localIP"},
      {"local_port", "localPort"},
      {"remote_port", "remotePort"},
      {"proxy_protocol_version", "transport.proxyProtocolVersion"}};
  for (const auto& [ini, toml] : kNames) {
    if (iniKey == ini) return std::string(toml);
  }
  if (iniKey.starts_with("meta_")) return "metadatas." + std::string(iniKey.substr(5));
  std::string out;
  bool upper = false;
  for (const char c : iniKey) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

std::string RenderProxy(const ProxySection& p, ConfigFormat format) {
  if (format == ConfigFormat::kIni) {
    std::string text = fmt::format("\n[{}]\ntype = {}\n", p.Name, p.Type);
    for (const auto& [key, value] : p.Options) {
      fmt::format_to(std::back_inserter(text), "{} = {}\n", key, value);
    }
    return text;
  }
  std::string text =
      fmt::format("\n[[proxies]]\nname = {}\ntype = {}\n", TomlString(p.Name), TomlString(p.Type));
  for (const auto& [key, value] : p.Options) {
    // Ports are numbers in frp's TOML; everything else is text.
    const bool number = key.ends_with("_port") && !value.empty() &&
                        std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
    fmt::format_to(std::back_inserter(text), "{} = {}\n", TomlKeyOf(key),
                   number ? value : TomlString(value));
  }
  return text;
}

IniSections ParseIni(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r";
  auto trim = [&](std::string_view s) {
    const size_t begin = s.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return std::string_view();
    return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
  };
  IniSections sections;
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = &sections[std::string(line.substr(1, line.size() - 2))];
      continue;
    }
    const size_t equals = line.find('=');
    if (current == nullptr || equals == std::string_view::npos) continue;
    (*current)[std::string(trim(line.substr(0, equals)))] = trim(line.substr(equals + 1));
  }
  return sections;
}

namespace {

// A TOML value as text; tables are flattened into `keys` under `prefix`.
void Flatten(const toml::table& table, const std::string& prefix,
             std::map<std::string, std::string>& keys) {
  for (const auto& [key, node] : table) {
    const std::string name = prefix + std::string(key.str());
    if (const toml::table* inner = node.as_table()) {
      Flatten(*inner, name + ".", keys);
    } else if (const auto* text = node.as_string()) {
      keys[name] = text->get();
    } else if (const auto* number = node.as_integer()) {
      keys[name] = std::to_string(number->get());
    } else if (const auto* flag = node.as_boolean()) {
      keys[name] = flag->get() ? "true" : "false";
    } else if (const auto* real = node.as_floating_point()) {
      keys[name] = fmt::format("{}", real->get());
    } else {
      // Arrays and times: kept as something that differs from any value written here.
      keys[name] = "(not a text, number or boolean)";
    }
  }
}

IniSections ParseToml(std::string_view text) {
  IniSections sections;
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return sections;
  }
  std::map<std::string, std::string>& common = sections["common"];
  for (const auto& [key, node] : root) {
    if (key.str() == "proxies" && node.is_array()) {
      for (const toml::node& element : *node.as_array()) {
        const toml::table* proxy = element.as_table();
        if (proxy == nullptr) continue;
        const std::string* name = nullptr;
        if (const auto* n = proxy->get_as<std::string>("name")) name = &n->get();
        if (name == nullptr) continue;
        std::map<std::string, std::string> keys;
        Flatten(*proxy, "", keys);
        keys.erase("name");
        // Later entries of a name win, as later sections of one name do in INI.
        sections[*name] = std::move(keys);
      }
      continue;
    }
    toml::table one;
    one.insert(key, node);
    Flatten(one, "", common);
  }
  return sections;
}

}  // namespace

IniSections ParseConfig(std::string_view text, ConfigFormat format) {
  return format == ConfigFormat::kToml ? ParseToml(text) : ParseIni(text);
}

std::vector<IniDifference> CompareIni(std::string_view found, std::string_view want,
                                      bool proofKnown) {
  return CompareConfig(found, want, proofKnown, ConfigFormat::kIni);
}

std::vector<IniDifference> CompareConfig(std::string_view found, std::string_view want,
                                         bool proofKnown, ConfigFormat format) {
  // The same text has the same sections: the usual case, the file as a deployment writes it
  // (with one line break more at its end; blank lines are nothing in either format).
  const auto lines = [](std::string_view text) {
    while (text.ends_with('\n')) text.remove_suffix(1);
    return text;
  };
  if (lines(found) == lines(want)) return {};
  const IniSections have = ParseConfig(found, format);
  const IniSections expected = ParseConfig(want, format);
  const std::string proofKey = format == ConfigFormat::kToml
                                   ? "metadatas." + std::string(kProofMetaName)
                                   : std::string(kProofMetaKey);
  std::vector<IniDifference> out;
  auto differing = [&](const std::string& name, const std::map<std::string, std::string>& keys) {
    const auto section = have.find(name);
    const auto same = [&](const std::string& key, const std::string& value) {
      if (section == have.end() || !section->second.contains(key)) return false;
      const std::string& got = section->second.at(key);
      return got == value || (!proofKnown && key == proofKey && !got.empty());
    };
    std::vector<std::string> keysDiffering;
    for (const auto& [key, value] : keys) {
      if (!same(key, value)) keysDiffering.push_back(key);
    }
    return keysDiffering;
  };
  for (const auto& [name, keys] : expected) {
    if (name != "common" && !have.contains(name)) {
      out.push_back({.kind = IniDifference::Kind::kMissingSection, .section = name});
      continue;
    }
    std::vector<std::string> keysDiffering = differing(name, keys);
    if (!keysDiffering.empty()) {
      out.push_back({.kind = IniDifference::Kind::kKeysDiffer,
                     .section = name,
                     .keys = std::move(keysDiffering)});
    }
  }
  for (const auto& [name, keys] : have) {
    if (!expected.contains(name)) {
      out.push_back({.kind = IniDifference::Kind::kExtraSection, .section = name});
    }
  }
  return out;
}

}  // namespace tunnelsmith::frpc
