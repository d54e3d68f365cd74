#include "internal/core/findings.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/json_text.h"
#include "internal/base/quote.h"

namespace tunnelsmith::core {
namespace {

// `text` with its control characters escaped, so it stays one line (errors carry the output of
// container commands).
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// A name inside a line of output: as it is when it holds only visible ASCII, otherwise quoted, so
// that no name can break the line or pass for two names.
std::string Shown(std::string_view name) {
  const bool plain = !name.empty() && std::ranges::none_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u >= 0x7f || c == '"' || c == '\\';
  });
  return plain ? std::string(name) : base::Quote(name);
}

std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

std::string_view KindName(FindingKind kind) {
  switch (kind) {
    case FindingKind::kStrandedPort:
      return "stranded-port";
    case FindingKind::kPortNotHeld:
      return "port-not-held";
    case FindingKind::kSharedPort:
      return "shared-port";
    case FindingKind::kRouteMissing:
      return "route-missing";
    case FindingKind::kRouteDiffers:
      return "route-differs";
    case FindingKind::kOrphanRoute:
      return "orphan-route";
    case FindingKind::kRoutesUnreadable:
      return "routes-unreadable";
    case FindingKind::kFRPCConfigDiffers:
      return "frpc-config-differs";
    case FindingKind::kOrphanFRPC:
      return "orphan-frpc";
    case FindingKind::kFRPCNotRunning:
      return "frpc-not-running";
    case FindingKind::kFRPCRunningDiffers:
      return "frpc-running-differs";
    case FindingKind::kFRPVersionDiffers:
      return "frp-version-differs";
    case FindingKind::kContainerMissing:
      return "container-missing";
    case FindingKind::kContainerStopped:
      return "container-stopped";
    case FindingKind::kContainerUnreadable:
      return "container-unreadable";
    case FindingKind::kExposed:
      return "exposed";
  }
  return "unknown";
}

std::string FindingLine(const Finding& f) {
  std::vector<std::string> names;
  for (const std::string& name : f.Names) names.push_back(Shown(name));
  return OneLine(
      fmt::format("{} {}: {}; fix: {}", KindName(f.Kind), Joined(names, " "), f.Detail, f.Action));
}

std::string FindingsJson(std::span<const Finding> findings) {
  std::string out = "{\"findings\":[";
  for (size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    if (i > 0) out += ',';
    out += "{\"kind\":";
    base::AppendJsonString(out, KindName(f.Kind));
    out += ",\"names\":[";
    for (size_t n = 0; n < f.Names.size(); ++n) {
      if (n > 0) out += ',';
      base::AppendJsonString(out, f.Names[n]);
    }
    out += "],\"action\":";
    base::AppendJsonString(out, f.Action);
    out += ",\"fixed\":";
    out += f.RepairOutcome == Outcome::kFixed ? "true" : "false";
    out += '}';
  }
  out += "]}\n";
  return out;
}

std::string Summary(size_t count) {
  return fmt::format("{} {} found; run tunnelsmith doctor --fix", count,
                     count == 1 ? "inconsistency" : "inconsistencies");
}

}  // namespace tunnelsmith::core
