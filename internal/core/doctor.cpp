#include "internal/core/doctor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/json_text.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/frpc/port_guard.h"
#include "internal/routes/route_check.h"

namespace tunnelsmith::core {

using frpc::FRPCConfig;
using frpc::FRPCInspection;
using frpc::FRPCManager;
using frpc::kProofMetaKey;
using routes::RouteEntry;
using routes::RouteStore;

namespace {

using base::Fail;
using base::Result;
using base::Status;
using base::Wrap;

constexpr std::string_view kRunning = "RUNNING";
constexpr size_t kReaders = 4;        // containers read at the same time
constexpr size_t kLookupBatch = 500;  // ports per "IN" list, well below SQLite's variable limit
constexpr std::string_view kNoFix = "none: needs a person";

// A name inside a line of output: as it is when it holds only visible ASCII, otherwise quoted, so
// that no name can break the line or pass for two names.
std::string Shown(std::string_view name) {
  const bool plain = !name.empty() && std::ranges::none_of(name, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u >= 0x7f || c == '"' || c == '\\';
  });
  return plain ? std::string(name) : base::Quote(name);
}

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

std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

bool Holds(const db::Port& row, const db::Service& service) {
  return row.Status == db::kPortUsed && row.ServiceName == service.Name &&
         row.ContainerName == service.ContainerName && row.Domain == service.Domain;
}

// --- Ports ---

void DiagnosePorts(const Reading& r, std::set<std::string, std::less<>>& shared,
                   std::vector<Finding>& out) {
  std::map<std::string_view, const db::Service*> byName;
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

// --- Routes: every comparison of stored services with route entries is here ---

// How the entries of a stored service differ from what its deployment wrote; nothing when they
// match.
std::optional<Finding> CheckRoute(const RouteEntry* entry, const db::Service& s,
                                  const RouteStore& routes) {
  Finding f{.Kind = FindingKind::kRouteMissing,
            .Names = {s.Name},
            .Action = "write the router and service from the record",
            .Fixable = true,
            .Service = s.Name,
            .Container = s.ContainerName,
            .Port = s.RemotePort};
  const std::string name = Shown(s.Name);
  const routes::RouteDifference d =
      routes::CompareRoute(entry, routes.ExpectedEntry(s.Name, s.Domain, s.RemotePort));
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
  if (d.Backend) parts.emplace_back("backend");
  f.Kind = FindingKind::kRouteDiffers;
  const std::string last = parts.back();
  parts.pop_back();
  f.Detail = parts.empty() ? fmt::format("the {} of {} differs from the record", last, name)
                           : fmt::format("the {} and {} of {} differ from the record",
                                         Joined(parts, ", "), last, name);
  return f;
}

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
  std::map<std::string_view, const RouteEntry*> entries;
  for (const RouteEntry& entry : *r.Routes) entries[entry.Name] = &entry;
  std::set<std::string_view> stored;
  for (const db::Service& s : r.Services) {
    stored.insert(s.Name);
    if (shared.contains(s.Name)) continue;
    const auto entry = entries.find(s.Name);
    auto found = CheckRoute(entry == entries.end() ? nullptr : entry->second, s, routes);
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

using IniSections = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// The sections of an frpc.ini text with their keys; later keys of a name win, as in frpc.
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

// What differs between frpc.ini as found and as a deployment writes it, in words; empty when
// nothing does. Values are never shown: [common] holds the token, the proxies the port guard's
// proofs. With the port guard on, a missing or wrong proof is a difference like any other; while
// its key is unknown (`proofKnown` false) a proof can only be looked for, not checked. Keys that
// a deployment does not write are not looked at, so turning the guard off leaves proofs behind
// harmlessly.
std::string ConfigDifference(std::string_view found, std::string_view want, bool proofKnown) {
  const IniSections have = ParseIni(found);
  const IniSections expected = ParseIni(want);
  std::vector<std::string> parts;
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
      parts.push_back(fmt::format("lacks {}", Shown(name)));
      continue;
    }
    std::vector<std::string> keysDiffering = differing(name, keys);
    if (!keysDiffering.empty()) {
      parts.push_back(fmt::format("{} differs in {}", name == "common" ? "[common]" : Shown(name),
                                  Joined(keysDiffering, ", ")));
    }
  }
  for (const auto& [name, keys] : have) {
    if (!expected.contains(name)) parts.push_back(fmt::format("has extra section {}", Shown(name)));
  }
  return Joined(parts, "; ");
}

FRPCConfig ProxyOf(const db::Service& s) {
  return {.ContainerName = s.ContainerName,
          .ServiceName = s.Name,
          .LocalPort = s.LocalPort,
          .RemotePort = s.RemotePort,
          .Domain = s.Domain};
}

// The findings of one container; `services` are its stored services in ID order.
std::vector<Finding> DiagnoseContainer(const std::string& name, const ContainerReading* c,
                                       const std::vector<const db::Service*>& services,
                                       const FRPCManager& frpc, std::string_view owner) {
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
  std::vector<FRPCConfig> proxies;
  for (const db::Service* s : services) proxies.push_back(ProxyOf(*s));
  std::vector<std::string> problems;
  if (!frpcState.Installed) problems.emplace_back("frp is not installed");
  if (!frpcState.Config) {
    problems.emplace_back("frpc.ini is missing");
  } else if (std::string d = ConfigDifference(*frpcState.Config, frpc.generateConfig(proxies),
                                              !frpc.GuardKeyMissing());
             !d.empty()) {
    problems.push_back("frpc.ini " + d);
  }
  if (!frpcState.UnitInstalled) {
    problems.emplace_back("the frpc unit is missing");
  } else if (frpcState.Unit && *frpcState.Unit != FRPCManager::UnitText(owner)) {
    // An older unit (one that gave up after a failed first login) or one without this
    // database's mark: a stored service names the container, so the unit is taken over.
    problems.emplace_back("the frpc unit differs");
  }
  if (!problems.empty()) {
    f.Kind = FindingKind::kFRPCConfigDiffers;
    f.Detail = Joined(problems, "; ");
    f.Action = "rewrite frpc.ini and restart frpc";
    out.push_back(std::move(f));
    return out;
  }
  if (frpcState.State == "active" || frpcState.State == "reloading") {
    // frpc.ini is right; what frpc runs may still be an older set (a repair or a deployment cut
    // off between writing the file and the reload).
    if (!frpcState.Running) return out;
    std::map<std::string_view, const frpc::RunningProxy*> running;
    for (const frpc::RunningProxy& p : *frpcState.Running) running.emplace(p.Name, &p);
    std::vector<std::string> lacking, moved, extra;
    for (const FRPCConfig& p : proxies) {
      const auto it = running.find(p.ServiceName);
      if (it == running.end()) {
        lacking.push_back(Shown(p.ServiceName));
      } else if (it->second->RemotePort != 0 && it->second->RemotePort != p.RemotePort) {
        moved.push_back(Shown(p.ServiceName));
      }
    }
    for (const auto& [name, proxy] : running) {
      if (std::ranges::none_of(proxies, [&](const FRPCConfig& p) { return p.ServiceName == name; }))
        extra.push_back(Shown(name));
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
                          services, frpc, r.Owner);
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

// The row of `port`, or nothing when the pool has no such port.
Result<std::optional<db::Port>> PortRow(db::Session& session, int64_t port) {
  Result<db::Port> row = session.First<db::Port>({.where = {"port = ?", {port}}});
  if (row) return std::optional<db::Port>(std::move(*row));
  if (row.error().IsNotFound()) return std::optional<db::Port>();
  return Fail(std::move(row).error());
}

// The stored service `name`, or nothing.
Result<std::optional<db::Service>> StoredService(db::Session& session, const std::string& name) {
  Result<db::Service> service = session.First<db::Service>({.where = {"name = ?", {name}}});
  if (service) return std::optional<db::Service>(std::move(*service));
  if (service.error().IsNotFound()) return std::optional<db::Service>();
  return Fail(std::move(service).error());
}

}  // namespace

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

std::vector<Finding> Diagnose(const Reading& reading, const RouteStore& routes,
                              const FRPCManager& frpc) {
  std::vector<Finding> findings;
  std::set<std::string, std::less<>> shared;  // services on a port with others: left alone
  DiagnosePorts(reading, shared, findings);
  DiagnoseRoutes(reading, routes, shared, findings);
  DiagnoseContainers(reading, frpc, shared, findings);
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

Doctor::Doctor(Deployer& deployer, const PortPool& portPool, const FRPCManager& frpcManager,
               RouteStore& routeStore, incus::Executor& executor, std::shared_ptr<db::Store> db,
               ExposureCheck exposure)
    : deployer(deployer),
      portPool(portPool),
      frpcManager(frpcManager),
      routeStore(routeStore),
      executor(executor),
      db(std::move(db)),
      exposure(std::move(exposure)) {}

Result<std::vector<Finding>> Doctor::Examine() {
  Result<Reading> reading = read();
  if (!reading) return Fail(std::move(reading).error());
  return Diagnose(*reading, routeStore, frpcManager);
}

Result<Reading> Doctor::read() {
  Reading r;
  // frpc.ini's admin password, which the comparison computes, is a keyed hash.
  if (Status crypto = frpc::RequireGuardCrypto(); !crypto) {
    return Fail(Wrap("failed to compute frpc.ini", crypto.error()));
  }
  Result<std::vector<db::Service>> services = db->Find<db::Service>({.order = "id ASC"});
  if (!services) return Fail(Wrap("failed to read the services", services.error()));
  r.Services = std::move(*services);
  Result<std::vector<db::Port>> used = db->Find<db::Port>(
      {.where = {"status = ?", {std::string(db::kPortUsed)}}, .order = "port ASC"});
  if (!used) return Fail(Wrap("failed to read the ports", used.error()));
  for (db::Port& row : *used) r.Ports.emplace(row.Port, std::move(row));
  Result<std::string> owner = frpcManager.Owner(false);
  if (!owner) return Fail(Wrap("failed to read the database's id", owner.error()));
  r.Owner = std::move(*owner);

  Result<std::vector<RouteEntry>> routes = routeStore.ListEntries();
  if (routes) {
    r.Routes = std::move(*routes);
  } else {
    r.RoutesError = routes.error().message();
  }

  // The rows of the other ports that matter: those of the services and of backends of this host.
  std::set<int64_t> wanted;
  for (const db::Service& s : r.Services) wanted.insert(s.RemotePort);
  if (r.Routes) {
    for (const RouteEntry& entry : *r.Routes) {
      for (const std::string& url : entry.URLs) {
        if (auto port = routeStore.PortOfBackendURL(url)) wanted.insert(*port);
      }
    }
  }
  std::erase_if(wanted, [&](int64_t port) { return r.Ports.contains(port); });
  for (auto it = wanted.begin(); it != wanted.end();) {
    db::Value::List batch;
    for (; it != wanted.end() && batch.size() < kLookupBatch; ++it) batch.emplace_back(*it);
    Result<std::vector<db::Port>> rows =
        db->Find<db::Port>({.where = {"port IN ?", {db::Value(std::move(batch))}}});
    if (!rows) return Fail(Wrap("failed to read the ports", rows.error()));
    for (db::Port& row : *rows) r.Ports.emplace(row.Port, std::move(row));
  }

  Result<std::vector<incus::ContainerInfo>> listed = executor.ListContainers();
  if (!listed) return Fail(std::move(listed).error());
  std::map<std::string, std::string, std::less<>> states;
  for (incus::ContainerInfo& c : *listed) states[c.Name] = std::move(c.State);
  // Named by a service or a used port, or running (and so perhaps left with an frpc unit).
  std::set<std::string, std::less<>> names;
  for (const db::Service& s : r.Services) names.insert(s.ContainerName);
  for (const auto& [port, row] : r.Ports) {
    if (row.Status == db::kPortUsed && !row.ContainerName.empty()) names.insert(row.ContainerName);
  }
  for (const auto& [name, state] : states) {
    if (state == kRunning) names.insert(name);
  }
  std::vector<std::string> running;
  for (const std::string& name : names) {
    const auto state = states.find(name);
    if (state == states.end()) {
      r.Containers[name] = {};
    } else if (state->second != kRunning) {
      r.Containers[name] = {.State = state->second};
    } else {
      running.push_back(name);
    }
  }
  std::vector<ContainerReading> readings(running.size());
  std::atomic<size_t> next = 0;
  auto work = [&] {
    for (size_t i = next++; i < running.size(); i = next++) {
      readings[i] = readContainer(running[i], std::string(kRunning));
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < std::min(kReaders, running.size()); ++i) helpers.emplace_back(work);
    work();
  }
  for (size_t i = 0; i < running.size(); ++i) r.Containers[running[i]] = std::move(readings[i]);

  if (!exposure.hosts.empty() && exposure.accepts) {
    std::vector<std::string> found(r.Services.size());
    std::atomic<size_t> nextService = 0;
    auto probe = [&] {
      for (size_t i = nextService++; i < r.Services.size(); i = nextService++) {
        for (const std::string& host : exposure.hosts) {
          if (!exposure.accepts(host, r.Services[i].RemotePort)) continue;
          const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
          found[i] = fmt::format("{}:{}", v6 ? "[" + host + "]" : host, r.Services[i].RemotePort);
          break;
        }
      }
    };
    {
      std::vector<std::jthread> helpers;
      for (size_t i = 1; i < std::min(kReaders, r.Services.size()); ++i) helpers.emplace_back(probe);
      probe();
    }
    for (size_t i = 0; i < r.Services.size(); ++i) {
      if (!found[i].empty()) r.Exposed.emplace_back(r.Services[i].Name, found[i]);
    }
  }
  return r;
}

ContainerReading Doctor::readContainer(const std::string& name, std::string state) const {
  ContainerReading reading{.State = std::move(state)};
  Result<FRPCInspection> inspection = frpcManager.Inspect(name);
  if (inspection) {
    reading.FRPC = std::move(*inspection);
  } else {
    reading.Error = inspection.error().message();
  }
  return reading;
}

void Doctor::Repair(std::vector<Finding>& findings, const std::atomic<bool>* stop) {
  for (Finding& f : findings) {
    if (!f.Fixable || (stop != nullptr && *stop)) continue;
    bool gone = false;
    Status repaired = [&]() -> Status {
      switch (f.Kind) {
        case FindingKind::kStrandedPort:
          return repairStrandedPort(f, gone);
        case FindingKind::kPortNotHeld:
          return repairPortNotHeld(f, gone);
        case FindingKind::kRouteMissing:
        case FindingKind::kRouteDiffers:
          return repairRoute(f, gone);
        case FindingKind::kOrphanRoute:
          return repairOrphanRoute(f, gone);
        case FindingKind::kFRPCConfigDiffers:
        case FindingKind::kOrphanFRPC:
        case FindingKind::kFRPCNotRunning:
        case FindingKind::kFRPCRunningDiffers:
          return repairContainer(f, gone);
        default:
          return Fail("no repair for this kind");
      }
    }();
    if (!repaired) {
      f.RepairOutcome = Outcome::kFailed;
      f.Error = repaired.error().message();
    } else if (gone) {
      f.RepairOutcome = Outcome::kGone;
    } else {
      f.RepairOutcome = Outcome::kFixed;
      audit(f);
    }
  }
}

// A deployment holds its name's lock from validation through the insert, and a deletion from the
// look-up through the delete, in every process: under that lock a port row naming the service is
// either a finished deployment's or one that nobody will finish.
Status Doctor::repairStrandedPort(const Finding& f, bool& gone) {
  std::optional<KeyedLock::Guard> name;
  if (!f.Service.empty()) {
    Result<KeyedLock::Guard> locked = deployer.LockService(f.Service);
    if (!locked) return Fail(std::move(locked).error());
    name.emplace(std::move(*locked));
  }
  Result<std::optional<db::Port>> row = PortRow(*db, f.Port);
  if (!row) return Fail(std::move(row).error());
  if (!*row || (*row)->Status != db::kPortUsed || (*row)->ServiceName != f.Service) {
    gone = true;
    return {};
  }
  Result<std::optional<db::Service>> holder = StoredService(*db, f.Service);
  if (!holder) return Fail(std::move(holder).error());
  if (*holder && (*holder)->RemotePort == f.Port) {
    gone = true;
    return {};
  }
  Status released = portPool.ReleasePort(f.Port, f.Service);
  if (!released && released.error().kind() == base::ErrorKind::kConflict) {
    gone = true;
    return {};
  }
  return released;
}

Status Doctor::repairPortNotHeld(const Finding& f, bool& gone) {
  Result<KeyedLock::Guard> name = deployer.LockService(f.Service);
  if (!name) return Fail(std::move(name).error());
  // One writing transaction, so no allocation can take the port between the check and the mark.
  return db->Transaction([&](db::Tx& tx) -> Status {
    Result<std::optional<db::Service>> service = StoredService(tx, f.Service);
    if (!service) return Fail(std::move(service).error());
    const std::optional<db::Service>& s = *service;
    if (!s || s->RemotePort != f.Port) {
      gone = true;
      return {};
    }
    Result<std::optional<db::Port>> row = PortRow(tx, f.Port);
    if (!row) return Fail(std::move(row).error());
    if (!*row) return Fail(fmt::format("port {} is not in the pool", f.Port));
    const db::Port& p = **row;
    if (Holds(p, *s)) {
      gone = true;
      return {};
    }
    if (p.Status == db::kPortReserved) return Fail(fmt::format("port {} is reserved", f.Port));
    if (p.Status == db::kPortUsed && p.ServiceName != s->Name) {
      return Fail(fmt::format("port {} is used by {}", f.Port, Shown(p.ServiceName)));
    }
    Result<int64_t> marked =
        tx.Update<db::Port>({"port = ?", {f.Port}}, {{"container_name", s->ContainerName},
                                                     {"domain", s->Domain},
                                                     {"service_name", s->Name},
                                                     {"status", db::kPortUsed}});
    if (!marked) return Fail(std::move(marked).error());
    return {};
  });
}

// Only deployments and deletions of this name write its entries, and they hold its lock.
Status Doctor::repairRoute(const Finding& f, bool& gone) {
  Result<KeyedLock::Guard> name = deployer.LockService(f.Service);
  if (!name) return Fail(std::move(name).error());
  Result<std::optional<db::Service>> service = StoredService(*db, f.Service);
  if (!service) return Fail(std::move(service).error());
  if (!*service) {
    gone = true;
    return {};
  }
  const db::Service& s = **service;
  Result<std::optional<RouteEntry>> entry = routeStore.ReadEntry(s.Name);
  if (!entry) return Fail(std::move(entry).error());
  if (!CheckRoute(*entry ? &**entry : nullptr, s, routeStore)) {
    gone = true;
    return {};
  }
  return routeStore.AddService(s.Name, s.Domain, s.RemotePort);
}

// The entries go only while no service of their name is stored and they still send to the port;
// under the name's lock no deployment of that name is under way anywhere.
Status Doctor::repairOrphanRoute(const Finding& f, bool& gone) {
  Result<KeyedLock::Guard> name = deployer.LockService(f.Service);
  if (!name) return Fail(std::move(name).error());
  Result<std::optional<db::Service>> service = StoredService(*db, f.Service);
  if (!service) return Fail(std::move(service).error());
  if (*service) {
    gone = true;
    return {};
  }
  Result<bool> removed =
      routeStore.RemoveServiceIfBackend(f.Service, routeStore.BackendURL(f.Port));
  if (!removed) return Fail(std::move(removed).error());
  gone = !*removed;
  return {};
}

// All frpc work in a container, a deployment's from its frpc step through its insert, holds the
// container's lock.
Status Doctor::repairContainer(const Finding& f, bool& gone) {
  Result<KeyedLock::Guard> container = deployer.LockContainer(f.Container);
  if (!container) return Fail(std::move(container).error());
  Result<std::vector<db::Service>> services =
      db->Find<db::Service>({.where = {"container_name = ?", {f.Container}}, .order = "id ASC"});
  if (!services) return Fail(std::move(services).error());
  const ContainerReading now = readContainer(f.Container, std::string(kRunning));
  if (!now.FRPC) return Fail(now.Error);
  std::vector<const db::Service*> stored;
  for (const db::Service& s : *services) stored.push_back(&s);
  Result<std::string> owner = frpcManager.Owner(false);
  if (!owner) return Fail(Wrap("failed to read the database's id", owner.error()));
  const std::vector<Finding> still =
      DiagnoseContainer(f.Container, &now, stored, frpcManager, *owner);
  if (std::ranges::none_of(still, [&](const Finding& s) { return s.Kind == f.Kind; })) {
    gone = true;
    return {};
  }
  if (f.Kind == FindingKind::kFRPCNotRunning) return frpcManager.Restart(f.Container);
  if (f.Kind == FindingKind::kFRPCRunningDiffers) return frpcManager.Reload(f.Container);
  return deployer.ForwardStored(f.Container);
}

void Doctor::audit(const Finding& f) {
  db::Log entry{.ServiceID = f.ServiceID,
                .Action = std::string(kActionRepair),
                .Status = std::string(db::kLogSuccess),
                .Message = FindingLine(f)};
  (void)db->Create(entry);  // as for deployments, a lost audit entry does not undo the work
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

Result<std::string> StartupSummary(Doctor& doctor) {
  Result<std::vector<Finding>> findings = doctor.Examine();
  if (!findings) return Fail(std::move(findings).error());
  if (findings->empty()) return std::string();
  return Summary(findings->size());
}

}  // namespace tunnelsmith::core
