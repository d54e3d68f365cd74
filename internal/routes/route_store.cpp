#include "internal/routes/route_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/base/domain.h"
#include "internal/base/strings.h"
#include "internal/routes/route_check.h"

namespace tunnelsmith::routes {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Whether a host of a rule names the host of canonical form `canonical`. A host in ASCII (the
// usual case, and every A-label) is its canonical form but for case and a trailing dot, so the
// rules of a large file are compared without building a text for each.
bool NamesCanonicalHost(std::string_view host, std::string_view canonical) {
  if (std::ranges::any_of(host, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return base::CanonicalDomain(host) == canonical;
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return base::EqualFoldAscii(host, canonical);
}

// Keeps nothing: the routes come from the database through the HTTP endpoint.
class NoRouteStore final : public RouteStore {
 public:
  explicit NoRouteStore(std::string hostIP) : RouteStore(std::move(hostIP)) {}

  Status AddService(std::string_view, std::string_view, int64_t) override { return {}; }
  Status AddRoute(const RouteSpec&) override { return {}; }
  // The HTTP endpoint builds the middlewares from the stored options.
  Status AddServiceWithAccess(std::string_view, std::string_view, int64_t,
                              const AccessOptions&) override {
    return {};
  }
  Status RemoveService(std::string_view) override { return {}; }
  Result<bool> RemoveServiceIfBackend(std::string_view, std::string_view) override { return false; }
  Result<std::vector<RouteEntry>> ListEntries() override { return std::vector<RouteEntry>{}; }
  Result<std::optional<RouteEntry>> ReadEntry(std::string_view) override { return std::nullopt; }
  Status CheckNewRoute(std::string_view, std::string_view) override { return {}; }
  Status CheckChangeable() override { return {}; }
  std::string Location() const override { return "the HTTP endpoint"; }
  bool KeepsRoutes() const override { return false; }
};

}  // namespace

RouteStore::RouteStore(std::string hostIP) : hostIP(std::move(hostIP)) {}

Status RouteStore::AddRoute(const RouteSpec& route) {
  if (!route.TLS) return AddService(route.Name, route.Domain, route.RemotePort);
  return Fail(fmt::format("{} cannot hold TCP routers", Location()), base::ErrorKind::kInvalid);
}

Status RouteStore::ReplaceServices(std::span<const RouteSpec> added,
                                   std::span<const std::string> removed) {
  for (const std::string& name : removed) TRY(RemoveService(name));
  for (const RouteSpec& route : added) {
    TRY(AddServiceWithAccess(route.Name, route.Domain, route.RemotePort, route.Access));
  }
  return {};
}

Status RouteStore::AddServiceWithAccess(std::string_view serviceName, std::string_view domain,
                                        int64_t remotePort, const AccessOptions& access) {
  if (!MiddlewaresOf(serviceName, access).empty()) {
    return Fail(fmt::format("{} cannot hold access options", Location()), base::ErrorKind::kInvalid);
  }
  return AddService(serviceName, domain, remotePort);
}

std::string RouteStore::BackendURL(int64_t remotePort) const {
  return fmt::format("http://{}:{}", hostIP, remotePort);
}

std::optional<int64_t> RouteStore::PortOfBackendURL(std::string_view url) const {
  const std::string prefix = fmt::format("http://{}:", hostIP);
  if (!url.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = url.substr(prefix.size());
  // Written by fmt as a plain decimal: no sign, no leading zero, at most 5 digits for a port.
  if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits.front() == '0') ||
      !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t port = 0;
  for (char c : digits) port = port * 10 + (c - '0');
  return port;
}

RouteEntry RouteStore::ExpectedEntry(std::string_view serviceName, std::string_view domain,
                                     int64_t remotePort) const {
  if (!errorPageURL.empty()) return ExpectedEntry(serviceName, domain, remotePort, {});
  return DeployedEntry(serviceName, domain, BackendURL(remotePort));
}

std::string RouteStore::BackendAddress(int64_t remotePort) const {
  const bool v6 = hostIP.find(':') != std::string::npos && !hostIP.starts_with('[');
  return v6 ? fmt::format("[{}]:{}", hostIP, remotePort) : fmt::format("{}:{}", hostIP, remotePort);
}

RouteEntry RouteStore::ExpectedEntry(const RouteSpec& route) const {
  if (!route.TLS) return ExpectedEntry(route.Name, route.Domain, route.RemotePort);
  return DeployedTCPEntry(route, BackendAddress(route.RemotePort), tlsEntryPoint);
}

std::string RouteStore::HostSNIRule(std::string_view domain) {
  return fmt::format("HostSNI(`{}`)", domain);
}

std::vector<Middleware> RouteStore::MiddlewaresOf(std::string_view serviceName,
                                                  const AccessOptions& access) const {
  std::vector<Middleware> middlewares = AccessMiddlewares(serviceName, access);
  if (!errorPageURL.empty()) middlewares.push_back(ErrorPageMiddleware(serviceName));
  return middlewares;
}

RouteEntry RouteStore::ExpectedEntry(std::string_view serviceName, std::string_view domain,
                                     int64_t remotePort, const AccessOptions& access) const {
  return DeployedEntry(serviceName, domain, BackendURL(remotePort), access, errorPageURL);
}

Result<std::vector<RouteEntry>> RouteStore::ListEntriesWithin(std::chrono::milliseconds) {
  return ListEntries();
}

std::string RouteStore::HostRule(std::string_view domain) {
  return fmt::format("Host(`{}`)", domain);
}

Status RouteStore::ValidateDomain(std::string_view domain) {
  if (domain.empty()) return Fail("domain cannot be empty", base::ErrorKind::kInvalid);
  if (domain.find('`') != std::string_view::npos || domain.find('.') == std::string_view::npos) {
    return Fail(fmt::format("invalid domain format: {}", domain), base::ErrorKind::kInvalid);
  }
  return {};
}

Status RouteStore::checkAgainst(const std::vector<RouteEntry>& entries,
                                std::string_view serviceName, std::string_view domain) const {
  const auto own = std::ranges::find(entries, serviceName, &RouteEntry::Name);
  if (own != entries.end()) TRY(refuseTakenName(serviceName, own->HasRouter, own->HasService));
  const std::string canonical = base::CanonicalDomain(domain);
  for (const RouteEntry& entry : entries) {
    if (entry.HasRouter) {
      TRY(refuseTakenDomain(entry.Name, entry.Rule, domain, canonical, entry.TCP));
    }
  }
  return {};
}

Status RouteStore::refuseTakenName(std::string_view serviceName, bool hasRouter,
                                   bool hasService) const {
  if (!hasRouter && !hasService) return {};
  return Fail(fmt::format("Traefik {} {} already exists in {}", hasRouter ? "router" : "service",
                          serviceName, Location()),
              base::ErrorKind::kConflict);
}

Status RouteStore::refuseTakenDomain(std::string_view router, std::string_view rule,
                                     std::string_view domain, std::string_view canonicalDomain,
                                     bool tcp) const {
  if (!RuleNamesCanonicalHost(rule, canonicalDomain, tcp ? "HostSNI(" : "Host(")) return {};
  return Fail(fmt::format("domain {} is already used by Traefik {}router {} in {}", domain,
                          tcp ? "TCP " : "", router, Location()),
              base::ErrorKind::kConflict);
}

bool RuleNamesHost(std::string_view rule, std::string_view host) {
  return RuleNamesCanonicalHost(rule, base::CanonicalDomain(host));
}

bool RuleNamesCanonicalHost(std::string_view rule, std::string_view canonicalHost,
                            std::string_view kMatcher) {
  for (size_t at = rule.find(kMatcher); at != std::string_view::npos;
       at = rule.find(kMatcher, at + 1)) {
    if (at > 0 && std::isalnum(static_cast<unsigned char>(rule[at - 1]))) continue;
    const size_t close = rule.find(')', at);
    std::string_view arguments = rule.substr(at + kMatcher.size(), close - at - kMatcher.size());
    while (!arguments.empty()) {
      const size_t open = arguments.find_first_of("`\"");
      if (open == std::string_view::npos) break;
      const size_t end = arguments.find(arguments[open], open + 1);
      if (end == std::string_view::npos) break;
      if (NamesCanonicalHost(arguments.substr(open + 1, end - open - 1), canonicalHost)) {
        return true;
      }
      arguments.remove_prefix(end + 1);
    }
  }
  return false;
}

std::unique_ptr<RouteStore> NewNoRouteStore(std::string hostIP) {
  return std::make_unique<NoRouteStore>(std::move(hostIP));
}

}  // namespace tunnelsmith::routes
