#include "internal/core/diagnosis.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/base/strings.h"
#include "internal/core/deploy.h"
#include "internal/frpc/frpc_ini.h"
#include "internal/routes/route_check.h"

namespace tunnelsmith::core {

using frpc::FRPCConfig;
using frpc::FRPCInspection;
using frpc::FRPCManager;
using routes::RouteEntry;
using routes::RouteStore;

bool Holds(const db::Port& row, const db::Service& service) {
  return row.Status == db::kPortUsed && row.ServiceName == service.Name &&
         row.ContainerName == service.ContainerName && row.Domain == service.Domain;
}

namespace {

// --- Ports ---

void DiagnosePorts(const Reading& r, std::set<std::string, std::less<>>& shared,
                   std::vector<Finding>& out) {
  // Looked up only: hashed, since a tree of 50,000 names was most of this function's time.
  std::unordered_map<std::string_view, const db::Service*> byName;
  byName.reserve(r.Services.size());
  std::map<int64_t, std::vector<const db::Service*>> holders;
  for (const db::Service& s : r.Services) {
    byName[s.Name] = &s;
    holders[s.RemotePort].push_back(&s);
  }

  for (const auto& [port, row] : r.Ports) {
    if (row.Status != db::kPortUsed) continue;
    const auto holder = byName.find(row.ServiceName);
    if (holder != byName.end() && holder->second->RemotePort == port) continue;
    Finding f{.Kind = FindingKind::kStrandedPort,
              .Names = {std::to_string(port)},
              .Action = "free the port",
              .Fixable = true,
              .Service = row.ServiceName,
              .Container = row.ContainerName,
              .Port = port};
    if (!row.ServiceName.empty()) f.Names.push_back(row.ServiceName);
    if (!row.ContainerName.empty()) f.Names.push_back(row.ContainerName);
    if (row.ServiceName.empty()) {
      f.Detail = fmt::format("port {} is used by no service", port);
    } else if (holder == byName.end()) {
      f.Detail =
          fmt::format("port {} is used by {}, which is not stored", port, Shown(row.ServiceName));
    } else {
      f.Detail = fmt::format("port {} is used by {}, which holds port {}", port,
                             Shown(row.ServiceName), holder->second->RemotePort);
    }
    out.push_back(std::move(f));
  }

  for (const auto& [port, services] : holders) {
    if (services.size() < 2) continue;
    Finding f{.Kind = FindingKind::kSharedPort,
              .Names = {std::to_string(port)},
              .Action = std::string(kNoFix),
              .Port = port};
    std::vector<std::string> shown;
    for (const db::Service* s : services) {
      f.Names.push_back(s->Name);
      shown.push_back(Shown(s->Name));
      shared.insert(s->Name);
    }
    f.Detail = fmt::format("{} all hold port {}", Joined(shown, ", "), port);
    out.push_back(std::move(f));
  }

  for (const db::Service& s : r.Services) {
    if (shared.contains(s.Name)) continue;
    const auto row = r.Ports.find(s.RemotePort);
    if (row != r.Ports.end() && Holds(row->second, s)) continue;
    Finding f{.Kind = FindingKind::kPortNotHeld,
              .Names = {s.Name, std::to_string(s.RemotePort)},
              .Action = fmt::format("mark the port used by {}", Shown(s.Name)),
              .Fixable = true,
              .Service = s.Name,
              .Container = s.ContainerName,
              .Port = s.RemotePort,
              .ServiceID = s.ID};
    const std::string holds = fmt::format("{} holds port {}", Shown(s.Name), s.RemotePort);
    if (row == r.Ports.end()) {
      f.Detail = holds + ", which is not in the pool";
      f.Action = std::string(kNoFix);
      f.Fixable = false;
    } else if (row->second.Status == db::kPortReserved) {
      f.Detail = holds + ", which the pool keeps reserved";
      f.Action = std::string(kNoFix);
      f.Fixable = false;
    } else if (row->second.Status != db::kPortUsed) {
      f.Detail = fmt::format("{}, which the pool marks {}", holds, Shown(row->second.Status));
    } else if (row->second.ServiceName != s.Name) {
      // Freed first as a stranded port: the row holds no stored service of this port.
      f.Detail =
          fmt::format("{}, which the pool marks used by {}", holds, Shown(row->second.ServiceName));
    } else {
      f.Detail = holds + ", whose row names another container or domain";
    }
    out.push_back(std::move(f));
  }
}

}  // namespace

// --- Routes: every comparison of stored services with route entries is here ---

// How the entries of a stored service differ from what its deployment wrote; nothing when they
// match.
std::optional<Finding> CheckRoute(const RouteEntry* entry, const db::Service& s,
                                  const RouteStore& routes, const routes::AccessOptions& access,
                                  const db::ServiceProtocol& protocol) {
  const std::optional<routes::RouteSpec> route = RouteOf(s, protocol);
  if (!route) return std::nullopt;
  Finding f{.Kind = FindingKind::kRouteMissing,
            .Names = {s.Name},
            .Action = "write the router and service from the record",
            .Fixable = true,
            .Service = s.Name,
            .Container = s.ContainerName,
            .Port = s.RemotePort};
  const std::string name = Shown(s.Name);
  const routes::RouteDifference d = routes::CompareRoute(
      entry, route->TLS ? routes.ExpectedEntry(*route)
                        : routes.ExpectedEntry(s.Name, s.Domain, s.RemotePort, access));
  if (d.Matches()) return std::nullopt;
  if (d.RouterMissing && d.ServiceMissing) {
    f.Detail = fmt::format("no router and no service for {}", name);
    return f;
  }
  if (d.RouterMissing || d.ServiceMissing) {
    f.Detail = fmt::format("no {} for {}", d.RouterMissing ? "router" : "service", name);
    return f;
  }
  std::vector<std::string> parts;
  if (d.Rule) parts.emplace_back("rule");
  if (d.ServiceName) parts.emplace_back("service name");
  if (d.CertResolver) parts.emplace_back("certificate resolver");
  if (d.TLS) parts.emplace_back("TLS setup (entry points, passthrough)");
  if (d.Backend) parts.emplace_back("backend");
  if (d.Middlewares) parts.emplace_back("access middleware list");
  f.Kind = FindingKind::kRouteDiffers;
  const std::string last = parts.back();
  parts.pop_back();
  f.Detail = parts.empty() ? fmt::format("the {} of {} differs from the record", last, name)
                           : fmt::format("the {} and {} of {} differ from the record",
                                         Joined(parts, ", "), last, name);
  return f;
}

namespace {

void DiagnoseRoutes(const Reading& r, const RouteStore& routes,
                    const std::set<std::string, std::less<>>& shared, std::vector<Finding>& out) {
  // A store that keeps nothing has nothing to disagree with: the HTTP endpoint builds the routes
  // from the records themselves.
  if (!routes.KeepsRoutes()) return;
  if (!r.Routes) {
    out.push_back({.Kind = FindingKind::kRoutesUnreadable,
                   .Names = {routes.Location()},
                   .Detail = r.RoutesError,
                   .Action = std::string(kNoFix)});
    return;
  }
  // HTTP and TCP entries of a name apart: a tls service is compared with its TCP router. Looked
  // up only, so hashed: trees of 50,000 names were most of the comparison's time.
  std::unordered_map<std::string_view, const RouteEntry*> httpEntries, tcpEntries;
  httpEntries.reserve(r.Routes->size());
  for (const RouteEntry& entry : *r.Routes)
    (entry.TCP ? tcpEntries : httpEntries)[entry.Name] = &entry;
  std::unordered_set<std::string_view> stored;
  stored.reserve(r.Services.size());
  for (const db::Service& s : r.Services) {
    stored.insert(s.Name);
    if (shared.contains(s.Name)) continue;
    const db::ServiceProtocol protocol = db::ProtocolOf(r.Protocols, s.ID);
    const auto& entries = protocol.IsTLS() ? tcpEntries : httpEntries;
    const auto entry = entries.find(s.Name);
    const auto access = r.Access.find(s.ID);
    auto found = CheckRoute(entry == entries.end() ? nullptr : entry->second, s, routes,
                            access == r.Access.end() ? routes::AccessOptions{} : access->second,
                            protocol);
    if (found) {
      found->ServiceID = s.ID;
      out.push_back(std::move(*found));
    }
  }
  // Entries are this system's when their backend is this host at a port of the pool; any other
  // entry belongs to someone else and is never looked at.
  for (const RouteEntry& entry : *r.Routes) {
    if (stored.contains(entry.Name)) continue;
    for (const std::string& url : entry.URLs) {
      const std::optional<int64_t> port = routes.PortOfBackendURL(url);
      if (!port || !r.Ports.contains(*port)) continue;
      out.push_back(
          {.Kind = FindingKind::kOrphanRoute,
           .Names = {entry.Name},
           .Detail = fmt::format("the entries {} send to {}, and no such service is stored",
                                 Shown(entry.Name), url),
           .Action = "remove the router and service",
           .Fixable = true,
           .Service = entry.Name,
           .Port = *port});
      break;
    }
  }
}

// --- Containers ---

// What differs between frpc.ini as found and as a deployment writes it, in words
// (frpc::CompareIni); empty when nothing does. Values are never shown: [common] holds the token,
// the proxies the port guard's proofs.
std::string ConfigDifference(std::string_view found, std::string_view want, bool proofKnown,
                             frpc::ConfigFormat format) {
  std::vector<std::string> parts;
  for (const frpc::IniDifference& d : frpc::CompareConfig(found, want, proofKnown, format)) {
    switch (d.kind) {
      case frpc::IniDifference::Kind::kMissingSection:
        parts.push_back(fmt::format("lacks {}", Shown(d.section)));
        break;
      case frpc::IniDifference::Kind::kKeysDiffer:
        parts.push_back(
            fmt::format("{} differs in {}",
                        d.section == "common"
                            ? (format == frpc::ConfigFormat::kToml ? "its settings" : "[common]")
                            : Shown(d.section),
                        Joined(d.keys, ", ")));
        break;
      case frpc::IniDifference::Kind::kExtraSection:
        parts.push_back(fmt::format("has extra section {}", Shown(d.section)));
        break;
    }
  }
  return Joined(parts, "; ");
}

}  // namespace

// The findings of one container; `services` are its stored services in ID order.
std::vector<Finding> DiagnoseContainer(const std::string& name, const ContainerReading* c,
                                       const std::vector<const db::Service*>& services,
                                       const FRPCManager& frpc, std::string_view owner,
                                       const std::map<uint64_t, db::ServiceProtocol>& protocols) {
  std::vector<Finding> out;
  const std::string shown = Shown(name);
  if (c == nullptr || c->State != kRunning) {
    const bool missing = c == nullptr || c->State.empty();
    for (const db::Service* s : services) {
      Finding f{.Kind = missing ? FindingKind::kContainerMissing : FindingKind::kContainerStopped,
                .Names = {s->Name, name},
                .Action = missing ? fmt::format("none: run tunnelsmith delete {}", Shown(s->Name))
                                  : "none: start the container",
                .Service = s->Name,
                .Container = name,
                .ServiceID = s->ID};
      f.Detail = missing ? fmt::format("container {} of {} does not exist", shown, Shown(s->Name))
                         : fmt::format("container {} of {} is {}", shown, Shown(s->Name),
                                       Shown(base::AsciiLower(c->State)));
      out.push_back(std::move(f));
    }
    return out;
  }
  Finding f{.Names = {name}, .Fixable = true, .Container = name};
  if (!c->FRPC) {
    if (services.empty()) return out;
    f.Kind = FindingKind::kContainerUnreadable;
    f.Detail = c->Error;
    f.Action = std::string(kNoFix);
    f.Fixable = false;
    out.push_back(std::move(f));
    return out;
  }
  const FRPCInspection& frpcState = *c->FRPC;
  if (services.empty()) {
    if (!frpcState.UnitInstalled) return out;
    // Only a unit this database wrote is its to remove. Another database's is none of its
    // business; an unmarked one (made by hand, or by a version that wrote no mark) is shown and
    // left alone.
    const bool ours = !frpcState.Owner.empty() && frpcState.Owner == owner;
    if (!ours && !frpcState.Owner.empty()) return out;
    f.Kind = FindingKind::kOrphanFRPC;
    f.Detail =
        fmt::format("the frpc unit is installed in {}, and none of its services is stored", shown);
    f.Action = "stop and remove the frpc unit";
    if (!ours) {
      f.Detail += "; the unit carries no mark of this database";
      f.Action = std::string(kNoFix);
      f.Fixable = false;
    }
    out.push_back(std::move(f));
    return out;
  }
  // A unit of another release or format: the upgrade writes everything anew, so nothing else is
  // looked at.
  if (frpcState.UnitInstalled && frpcState.Release && *frpcState.Release != frpc.Release()) {
    const frpc::FRPRelease& from = *frpcState.Release;
    const frpc::FRPRelease& to = frpc.Release();
    f.Kind = FindingKind::kFRPVersionDiffers;
    f.Detail = fmt::format("frpc in {} runs frp {}; the settings ask for frp {}", shown,
                           from.Shown(), to.Shown());
    f.Action = from.Version == to.Version
                   ? fmt::format(
                         "write {}, switch the unit, restart frpc and check the public "
                         "ports, then remove {}",
                         to.ConfigName(), from.ConfigName())
                   : fmt::format(
                         "install frp {} beside it, write {}, switch the unit, restart "
                         "frpc and check the public ports, then remove frp {}",
                         to.Version, to.ConfigName(), from.Version);
    out.push_back(std::move(f));
    return out;
  }
  std::vector<FRPCConfig> proxies;
  for (const db::Service* s : services) {
    proxies.push_back(ProxyOf(*s, db::ProtocolOf(protocols, s->ID)));
  }
  const std::string configName = frpc.Release().ConfigName();
  std::vector<std::string> problems;
  if (!frpcState.Installed) problems.emplace_back("frp is not installed");
  if (!frpcState.Config) {
    problems.push_back(configName + " is missing");
  } else if (std::string d = ConfigDifference(*frpcState.Config, frpc.generateConfig(proxies),
                                              !frpc.GuardKeyMissing(), frpc.Release().Format);
             !d.empty()) {
    problems.push_back(configName + " " + d);
  }
  if (!frpcState.UnitInstalled) {
    problems.emplace_back("the frpc unit is missing");
  } else if (frpcState.Unit && *frpcState.Unit != frpc.ReleaseUnitText(owner)) {
    // An older unit (one that gave up after a failed first login) or one without this
    // database's mark: a stored service names the container, so the unit is taken over.
    problems.emplace_back("the frpc unit differs");
  }
  if (!problems.empty()) {
    f.Kind = FindingKind::kFRPCConfigDiffers;
    f.Detail = Joined(problems, "; ");
    f.Action = fmt::format("rewrite {} and restart frpc", configName);
    out.push_back(std::move(f));
    return out;
  }
  if (frpcState.State == "active" || frpcState.State == "reloading") {
    // frpc.ini is right; what frpc runs may still be an older set (a repair or a deployment cut
    // off between writing the file and the reload).
    if (!frpcState.Running) return out;
    std::map<std::string_view, const frpc::RunningProxy*> running;  // in name order, as shown
    for (const frpc::RunningProxy& p : *frpcState.Running) running.emplace(p.Name, &p);
    std::vector<std::string> lacking, moved, extra;
    // The proxies' names: a scan of the proxies for each running one cost a container of 500
    // services 250,000 comparisons.
    std::unordered_set<std::string_view> wanted;
    wanted.reserve(proxies.size());
    for (const FRPCConfig& p : proxies) {
      wanted.insert(p.ServiceName);
      const auto it = running.find(p.ServiceName);
      if (it == running.end()) {
        lacking.push_back(Shown(p.ServiceName));
      } else if (it->second->RemotePort != 0 && it->second->RemotePort != p.RemotePort) {
        moved.push_back(Shown(p.ServiceName));
      }
    }
    for (const auto& [name, proxy] : running) {
      if (!wanted.contains(name)) extra.push_back(Shown(name));
    }
    std::vector<std::string> parts;
    if (!lacking.empty()) parts.push_back("runs without " + Joined(lacking, ", "));
    if (!moved.empty()) parts.push_back("runs " + Joined(moved, ", ") + " on another port");
    if (!extra.empty()) parts.push_back("runs extra proxy " + Joined(extra, ", "));
    if (parts.empty()) return out;
    f.Kind = FindingKind::kFRPCRunningDiffers;
    f.Detail = fmt::format("frpc in {} {}", shown, Joined(parts, "; "));
    f.Action = "reload frpc";
    out.push_back(std::move(f));
    return out;
  }
  f.Kind = FindingKind::kFRPCNotRunning;
  f.Detail = fmt::format("frpc is {} in {}",
                         frpcState.State.empty() ? "not running" : Shown(frpcState.State), shown);
  f.Action = "restart frpc";
  out.push_back(std::move(f));
  return out;
}

namespace {

void DiagnoseContainers(const Reading& r, const FRPCManager& frpc,
                        const std::set<std::string, std::less<>>& shared,
                        std::vector<Finding>& out) {
  std::map<std::string, std::vector<const db::Service*>, std::less<>> byContainer;
  for (const db::Service& s : r.Services) byContainer[s.ContainerName].push_back(&s);
  for (const auto& [name, reading] : r.Containers) byContainer.try_emplace(name);
  for (const auto& [name, services] : byContainer) {
    const auto reading = r.Containers.find(name);
    std::vector<Finding> found =
        DiagnoseContainer(name, reading == r.Containers.end() ? nullptr : &reading->second,
                          services, frpc, r.Owner, r.Protocols);
    // Forwarding a container right needs its services on ports of their own first.
    const bool holdsShared = std::ranges::any_of(
        services, [&](const db::Service* s) { return shared.contains(s->Name); });
    for (Finding& f : found) {
      if (holdsShared && f.Fixable) {
        f.Fixable = false;
        f.Action = std::string(kNoFix);
      }
      out.push_back(std::move(f));
    }
  }
}

}  // namespace

std::vector<Finding> Diagnose(const Reading& reading, const RouteStore& routes,
                              const FRPCManager& frpc) {
  std::vector<Finding> findings;
  std::set<std::string, std::less<>> shared;  // services on a port with others: left alone
  DiagnosePorts(reading, shared, findings);
  // The routes and the containers are compared side by side (each reads the services of
  // thousands of names); their findings follow in this order.
  std::vector<Finding> containers;
  {
    const std::jthread beside([&] { DiagnoseContainers(reading, frpc, shared, containers); });
    DiagnoseRoutes(reading, routes, shared, findings);
  }
  std::ranges::move(containers, std::back_inserter(findings));
  for (const auto& [service, address] : reading.Exposed) {
    findings.push_back(
        {.Kind = FindingKind::kExposed,
         .Names = {service, address},
         .Detail = fmt::format("public port {} accepts connections around Traefik (no TLS, no "
                               "middleware)",
                               address),
         .Action = "none: set proxy_bind_addr in frps.ini to the address Traefik connects to",
         .Service = service});
  }
  return findings;
}

}  // namespace tunnelsmith::core
