#include "internal/frpc/frpc_ini.h"

#include "internal/frpc/port_guard.h"

namespace tunnelsmith::frpc {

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

std::vector<IniDifference> CompareIni(std::string_view found, std::string_view want,
                                      bool proofKnown) {
  const IniSections have = ParseIni(found);
  const IniSections expected = ParseIni(want);
  std::vector<IniDifference> out;
  auto differing = [&](const std::string& name, const std::map<std::string, std::string>& keys) {
    const auto section = have.find(name);
    const auto same = [&](const std::string& key, const std::string& value) {
      if (section == have.end() || !section->second.contains(key)) return false;
      const std::string& got = section->second.at(key);
      return got == value || (!proofKnown && key == kProofMetaKey && !got.empty());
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
