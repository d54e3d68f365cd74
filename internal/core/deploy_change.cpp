// Changing a deployed service in place: its domain and its local port, as one operation that is
// undone as a whole when a step fails.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/domain.h"
#include "internal/base/strings.h"
#include "internal/core/deploy.h"
#include "internal/db/service_access.h"
#include "internal/log/logger.h"
#include "internal/routes/traefik_manager.h"

namespace tunnelsmith::core {

using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;
using base::Wrap;
using frpc::FRPCConfig;

namespace {

constexpr std::string_view kActionChange = "change";

bool HasControl(std::string_view text) {
  return std::ranges::any_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string ChangeText(const db::Service& before, const db::Service& after,
                       const routes::AccessOptions* access = nullptr) {
  std::string out;
  if (before.Domain != after.Domain) {
    out += fmt::format("domain {} -> {}", before.Domain, after.Domain);
  }
  if (before.LocalPort != after.LocalPort) {
    if (!out.empty()) out += ", ";
    out += fmt::format("local port {} -> {}", before.LocalPort, after.LocalPort);
  }
  if (access != nullptr) {
    if (!out.empty()) out += ", ";
    out += fmt::format("access options: {}", AccessSummary(*access));
  }
  return out;
}

}  // namespace

Status Deployer::validateChange(const db::Service& service, const db::Service& after) const {
  // A change rewrites an HTTP route; the others are deployed anew instead.
  Result<std::map<uint64_t, db::ServiceProtocol>> protocols = db::ServiceProtocols(*db);
  if (!protocols) return Fail(protocols.error());
  if (const db::ServiceProtocol p = db::ProtocolOf(*protocols, service.ID); !p.IsHTTP()) {
    return Fail(fmt::format("service {} is a {} service, which cannot be changed in place: delete "
                            "it and deploy it again",
                            service.Name, p.Protocol),
                ErrorKind::kInvalid);
  }
  if (after.Domain != service.Domain) {
    if (HasControl(after.Domain)) {
      return Fail("invalid domain: must not contain control characters", ErrorKind::kInvalid);
    }
    TRY(routes::RouteStore::ValidateDomain(after.Domain));
    TRY(base::CheckHostName(after.Domain));
    TRY(domainFree(after.Domain, service.ID));
    // Another router that names the domain would share its traffic; this service's own entries
    // are the ones being replaced.
    if (Result<std::vector<routes::RouteEntry>> entries = routeStore.ListEntries(); entries) {
      for (const routes::RouteEntry& e : *entries) {
        if (e.Name != service.Name && e.HasRouter && routes::RuleNamesHost(e.Rule, after.Domain)) {
          return Fail(fmt::format("domain {} is already used by Traefik router {} in {}",
                                  after.Domain, e.Name, routeStore.Location()),
                      ErrorKind::kConflict);
        }
      }
    }
    TRY(routeStore.CheckChangeable());
  }
  if (after.LocalPort < 1 || after.LocalPort > 65535) {
    return Fail(fmt::format("invalid local port: {}", after.LocalPort), ErrorKind::kInvalid);
  }
  return {};
}

Status Deployer::CheckRoute(const std::string& serviceName, const db::Service* service,
                            const routes::AccessOptions* accessNow) const {
  if (!routeStore.KeepsRoutes()) return {};
  Result<std::optional<routes::RouteEntry>> entry = routeStore.ReadEntry(serviceName);
  if (!entry) return Fail(entry.error());
  if (service == nullptr) {
    if (!*entry) return {};
    return Fail(fmt::format("{} still holds the route of {}", routeStore.Location(), serviceName));
  }
  // A service beyond HTTP: a raw one has no route, a tls one its TCP router.
  Result<std::map<uint64_t, db::ServiceProtocol>> protocols = db::ServiceProtocols(*db);
  if (!protocols) return Fail(protocols.error());
  const std::optional<routes::RouteSpec> route =
      RouteOf(*service, db::ProtocolOf(*protocols, service->ID));
  if (!route) return {};
  if (route->TLS) {
    auto entries = routeStore.ListEntries();
    if (!entries) return Fail(entries.error());
    const routes::RouteEntry want = routeStore.ExpectedEntry(*route);
    if (std::ranges::find(*entries, want) != entries->end()) return {};
    return Fail(fmt::format("{} does not hold the new route", routeStore.Location()));
  }
  const Result<routes::AccessOptions> access =
      accessNow != nullptr ? Result<routes::AccessOptions>(*accessNow) : AccessOf(*service);
  if (!access) return Fail(access.error());
  if (*entry && **entry == routeStore.ExpectedEntry(service->Name, service->Domain,
                                                    service->RemotePort, *access)) {
    return {};
  }
  return Fail(fmt::format("{} does not hold the new route", routeStore.Location()));
}

Status Deployer::RewriteRoute(const std::string& serviceName) {
  const Result<KeyedLock::Guard> nameLock = serviceLocks->Lock(serviceName);
  if (!nameLock) return Fail(Wrap("failed to lock the service name", nameLock.error()));
  Result<db::Service> service = db->First<db::Service>({.where = {"name = ?", {serviceName}}});
  if (!service) return Fail(Wrap("service not found", service.error()));
  // Its route is an HTTP router: one of a service beyond HTTP would open a way it never had.
  Result<std::map<uint64_t, db::ServiceProtocol>> protocols = db::ServiceProtocols(*db);
  if (!protocols) return Fail(Wrap("failed to update Traefik config", protocols.error()));
  if (const db::ServiceProtocol p = db::ProtocolOf(*protocols, service->ID); !p.IsHTTP()) {
    return Fail(fmt::format("service {} is a {} service: its route is not written again here",
                            serviceName, p.Protocol),
                ErrorKind::kInvalid);
  }
  // With the service's access options: a route without them would let everyone in.
  const Result<routes::AccessOptions> access = AccessOf(*service);
  if (!access) return Fail(Wrap("failed to update Traefik config", access.error()));
  Status routed =
      routeStore.AddServiceWithAccess(service->Name, service->Domain, service->RemotePort, *access);
  if (routed) routed = CheckRoute(service->Name, &*service, &*access);
  if (!routed) return Fail(Wrap("failed to update Traefik config", routed.error()));
  log::Printf("Route written again: {} -> https://{}", service->Name, service->Domain);
  return {};
}

Status Deployer::CheckReachable(const std::string& containerName) const {
  Result<frpc::FRPCInspection> inspected = frpcManager.Inspect(containerName);
  if (!inspected) {
    return Fail(fmt::format("container {} cannot be reached: {}", containerName,
                            inspected.error().message()),
                ErrorKind::kUnavailable);
  }
  return {};
}

Result<ChangePlan> Deployer::PlanChange(const ChangeRequest& req) const {
  TRY(frpcManager.CheckSettings());
  Result<db::Service> service = db->First<db::Service>({.where = {"name = ?", {req.ServiceName}}});
  if (!service) return Fail(Wrap("service not found", service.error()));
  ChangePlan plan{.Before = *service, .After = *service};
  plan.After.Domain = req.Domain.value_or(service->Domain);
  plan.After.LocalPort = req.LocalPort.value_or(service->LocalPort);
  if (Status valid = validateChange(plan.Before, plan.After); !valid) {
    return Fail(Wrap("validation failed", valid.error()));
  }
  if (req.Access) {
    if (Status valid = routes::ValidateAccessOptions(*req.Access); !valid) {
      return Fail(Wrap("validation failed", valid.error()));
    }
  }
  if (plan.After.LocalPort != plan.Before.LocalPort) {
    const Result<Container> container = containerOfService(*service);
    if (!container) return Fail(Wrap("failed to deploy FRP Client", container.error()));
    Result<std::vector<FRPCConfig>> proxies = storedProxies(*container);
    if (!proxies) return Fail(Wrap("failed to deploy FRP Client", proxies.error()));
    for (FRPCConfig& p : *proxies) {
      if (p.ServiceName == service->Name) p.LocalPort = plan.After.LocalPort;
    }
    frpc::FRPCManager::Plan frpc = frpcManager.PlanDeploy(*proxies);
    plan.FRPCIni = std::move(frpc.config);
    plan.Commands = std::move(frpc.commands);
  }
  const Result<routes::AccessOptions> access = AccessOf(*service);
  if (!access) return Fail(Wrap("failed to update Traefik config", access.error()));
  if (plan.After.Domain != plan.Before.Domain || (req.Access && *req.Access != *access)) {
    Result<std::string> entries =
        routes::EntriesYaml(routeStore, service->Name, plan.After.Domain, service->RemotePort,
                            req.Access.value_or(*access));
    if (!entries) return Fail(Wrap("failed to update Traefik config", entries.error()));
    plan.TraefikEntries = std::move(*entries);
  }
  return plan;
}

Result<db::Service> Deployer::Change(const ChangeRequest& req) {
  log::Printf("Changing service: {}", req.ServiceName);
  TRY(frpcManager.CheckSettings());
  const Result<KeyedLock::Guard> nameLock = serviceLocks->Lock(req.ServiceName);
  if (!nameLock) return Fail(Wrap("failed to lock the service name", nameLock.error()));
  Result<db::Service> service = db->First<db::Service>({.where = {"name = ?", {req.ServiceName}}});
  if (!service) return Fail(Wrap("service not found", service.error()));
  db::Service after = *service;
  after.Domain = req.Domain.value_or(service->Domain);
  after.LocalPort = req.LocalPort.value_or(service->LocalPort);
  const bool domainChanges = after.Domain != service->Domain;
  const bool portChanges = after.LocalPort != service->LocalPort;
  // The middlewares stay what they are unless the request names new ones: they go with every
  // write of the entries.
  const Result<routes::AccessOptions> access = AccessOf(*service);
  if (!access) return Fail(Wrap("failed to update Traefik config", access.error()));
  const bool accessChanges = req.Access && *req.Access != *access;
  if (!domainChanges && !portChanges && !accessChanges) return *service;
  const routes::AccessOptions& accessAfter = accessChanges ? *req.Access : *access;
  if (accessChanges) {
    if (Status valid = routes::ValidateAccessOptions(accessAfter); !valid) {
      return Fail(Wrap("validation failed", valid.error()));
    }
  }

  std::optional<KeyedLock::Guard> domainLock;
  if (domainChanges) {
    Result<KeyedLock::Guard> lock = domainLocks->Lock(base::CanonicalDomain(after.Domain));
    if (!lock) return Fail(Wrap("failed to lock the domain", lock.error()));
    domainLock.emplace(std::move(*lock));
  }
  if (Status valid = validateChange(*service, after); !valid) {
    return Fail(Wrap("validation failed", valid.error()));
  }
  const Result<Container> found = containerOfService(*service);
  if (!found) return Fail(found.error());
  const Container& container = *found;
  const Result<KeyedLock::Guard> containerLock = containerLocks->Lock(container.key);
  if (!containerLock) {
    return Fail(Wrap(fmt::format("failed to lock container {}", service->ContainerName),
                     containerLock.error()));
  }

  auto restoreContainer = [&] {
    if (!portChanges) return;
    if (Status s = ForwardStored(container.target); !s) {
      log::Printf("Warning: failed to restore FRP Client: {}", s.error().message());
    }
  };
  auto restoreRoutes = [&] {
    if (!domainChanges && !accessChanges) return;
    if (Status s = routeStore.AddServiceWithAccess(service->Name, service->Domain,
                                                   service->RemotePort, *access);
        !s) {
      log::Printf("Warning: failed to restore Traefik config: {}", s.error().message());
    }
  };

  if (portChanges) {
    Status forwarded = [&]() -> Status {
      Result<std::vector<FRPCConfig>> proxies = storedProxies(container);
      if (!proxies) return Fail(proxies.error());
      // On another frp release the container moves first, with its services as they are.
      if (frpcManager.ReleaseConfigured()) TRY(upgradeIfNeeded(container.target, *proxies));
      FRPCConfig changed{};
      for (FRPCConfig& p : *proxies) {
        if (p.ServiceName != service->Name) continue;
        p.LocalPort = after.LocalPort;
        p.Domain = after.Domain;
        changed = p;
      }
      TRY(frpcManager.Deploy(*proxies));
      return frpcManager.Verify(changed);
    }();
    if (!forwarded) {
      restoreContainer();
      return Fail(Wrap("failed to deploy FRP Client", forwarded.error()));
    }
  }

  if (domainChanges || accessChanges) {
    // One write replaces the router's rule: the new route is in place as the old one goes.
    Status routed = routeStore.AddServiceWithAccess(service->Name, after.Domain,
                                                    service->RemotePort, accessAfter);
    if (routed) routed = CheckRoute(service->Name, &after, &accessAfter);
    if (!routed) {
      restoreRoutes();
      restoreContainer();
      return Fail(Wrap("failed to update Traefik config", routed.error()));
    }
  }
  // The options before the record: a failed update of the record puts them back.
  if (accessChanges) {
    if (Status saved =
            db::SetServiceAccess(*db, service->ID, routes::AccessOptionsJson(accessAfter));
        !saved) {
      restoreRoutes();
      restoreContainer();
      return Fail(Wrap("failed to save service to database", saved.error()));
    }
  }

  Status saved = db->Transaction([&](db::Tx& tx) -> Status {
    Result<int64_t> rows = tx.Update<db::Service>(
        {"id = ?", {service->ID}}, {{"domain", after.Domain}, {"local_port", after.LocalPort}});
    if (!rows) return Fail(rows.error());
    if (*rows == 0) return Fail("the service was deleted meanwhile", ErrorKind::kConflict);
    if (domainChanges) {
      Result<int64_t> ports = tx.Update<db::Port>(
          {"port = ? AND service_name = ?", {service->RemotePort, service->Name}},
          {{"domain", after.Domain}});
      if (!ports) return Fail(ports.error());
    }
    return {};
  });
  if (!saved) {
    if (accessChanges) {
      (void)db::SetServiceAccess(*db, service->ID, routes::AccessOptionsJson(*access));
    }
    restoreRoutes();
    restoreContainer();
    return Fail(Wrap("failed to save service to database", saved.error()));
  }
  Result<db::Service> stored = db->First<db::Service>({.where = {"id = ?", {service->ID}}});
  const std::string text = ChangeText(*service, after, accessChanges ? &accessAfter : nullptr);
  logAction(service->ID, kActionChange, db::kLogSuccess, fmt::format("Service changed: {}", text));
  log::Printf("Service changed: {} ({})", service->Name, text);
  if (!stored) return after;
  return *stored;
}

}  // namespace tunnelsmith::core
