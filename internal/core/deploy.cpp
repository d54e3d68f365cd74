#include "internal/core/deploy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "internal/base/domain.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/core/findings.h"
#include "internal/db/pending_deployments.h"
#include "internal/db/service_access.h"
#include "internal/db/service_projects.h"
#include "internal/incus/container_name.h"
#include "internal/log/logger.h"

namespace tunnelsmith::core {

using frpc::FRPCConfig;
using frpc::FRPCManager;
using routes::EntriesYaml;
using routes::RouteStore;

namespace {

using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;
using base::Wrap;

// frpc reads its settings from the section [common] and skips [DEFAULT] (the INI reader's
// section for keys above the first header); a proxy section of either name would merge into it
// and the service would never be forwarded. A section named "range:..." is expanded into proxies
// of other names.
constexpr std::string_view kReservedSections[] = {"common", "DEFAULT"};
constexpr std::string_view kRangePrefix = "range:";

// C0 controls, DEL and C1 controls (U+0080..U+009F, also as single bytes that are not UTF-8),
// which a terminal may act on when `list`, a log line or the trace shows the text.
bool HasControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const char32_t c = base::DecodeUtf8(text, i);
    const auto byte = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) ||
        (c == base::kInvalidUtf8 && byte >= 0x80 && byte <= 0x9F)) {
      return true;
    }
  }
  return false;
}

Status ValidateServiceName(std::string_view name) {
  auto invalid = [](std::string_view why) {
    return Fail(fmt::format("invalid service name: {}", why), ErrorKind::kInvalid);
  };
  if (name.find_first_of("\r\n") != std::string_view::npos) {
    return invalid("must not contain line breaks");
  }
  // The name is the header of its frpc.ini section, and "[]" makes the whole file unreadable to
  // frpc, which would then stop forwarding every service of the container.
  if (name.empty()) return invalid("must not be empty");
  // The frpc.ini text reaches the container as a command-line argument, which ends at a NUL.
  if (name.find('\0') != std::string_view::npos) return invalid("must not contain NUL characters");
  if (HasControlCharacter(name)) return invalid("must not contain control characters");
  // In Traefik "name@provider" refers to an object of another provider (api@internal).
  if (name.find('@') != std::string_view::npos) {
    return invalid("must not contain \"@\", which Traefik reads as a provider");
  }
  // frpc renders frpc.ini as a Go template before reading it.
  if (name.find("{{") != std::string_view::npos || name.find("}}") != std::string_view::npos) {
    return invalid("must not contain \"{{\" or \"}}\", which frpc reads as a template");
  }
  for (std::string_view reserved : kReservedSections) {
    if (name == reserved) return invalid(fmt::format("\"{}\" is reserved by frpc", reserved));
  }
  if (name.starts_with(kRangePrefix)) {
    return invalid(fmt::format("must not begin with \"{}\", which frpc reserves", kRangePrefix));
  }
  return {};
}

// The checks of a request after its name's, which need nothing stored: domain, local port and
// container name.
Status ValidateRequestFields(const DeployRequest& req) {
  TRY(db::ValidateProtocol(req.Protocol));
  if (!req.Access.Empty() && !db::Normalized(req.Protocol).IsHTTP()) {
    return Fail(fmt::format("access options are for http services, not {}",
                            db::Normalized(req.Protocol).Protocol),
                ErrorKind::kInvalid);
  }
  if (HasControlCharacter(req.Domain)) {
    return Fail("invalid domain: must not contain control characters", ErrorKind::kInvalid);
  }
  // A raw service is reached at its public port; a domain it is given is only a label.
  if (!db::Normalized(req.Protocol).IsRaw()) {
    TRY(RouteStore::ValidateDomain(req.Domain));
    // A name that is no host name (a URL, "host:port", blanks) would be routed by no request and
    // reported down forever.
    TRY(base::CheckHostName(req.Domain));
  }
  if (req.LocalPort < 1 || req.LocalPort > 65535) {
    return Fail(fmt::format("invalid local port: {}", req.LocalPort), ErrorKind::kInvalid);
  }
  // `incus exec` receives the name as a C string: "web\0x" would run in the container "web".
  if (req.ContainerName.find('\0') != std::string::npos) {
    return Fail("invalid container name: must not contain NUL characters", ErrorKind::kInvalid);
  }
  if (HasControlCharacter(req.ContainerName)) {
    return Fail("invalid container name: must not contain control characters", ErrorKind::kInvalid);
  }
  return incus::CheckContainerName(req.ContainerName);
}

// Domains are compared in their canonical form: one host name in every spelling (case, IDNA
// A-label or Unicode, composed or not, a trailing dot).
std::string DomainKey(std::string_view domain) { return base::CanonicalDomain(domain); }

}  // namespace

FRPCConfig ProxyOf(const db::Service& service, const db::ServiceProtocol& protocol) {
  FRPCConfig proxy = ProxyOf(service);
  if (protocol.Protocol == db::kProtocolUDP) proxy.Type = "udp";
  proxy.ProxyProtocol = protocol.ProxyProtocol;
  return proxy;
}

std::optional<routes::RouteSpec> RouteOf(const db::Service& service,
                                         const db::ServiceProtocol& given) {
  const db::ServiceProtocol protocol = db::Normalized(given);
  if (protocol.IsRaw()) return std::nullopt;
  return routes::RouteSpec{.Name = service.Name,
                           .Domain = service.Domain,
                           .RemotePort = service.RemotePort,
                           .TLS = protocol.IsTLS(),
                           .Passthrough = protocol.TLSMode == db::kTLSPassthrough};
}

std::string PublicAddress(const db::Service& service, const db::ServiceProtocol& given,
                          std::string_view serverAddr) {
  const db::ServiceProtocol protocol = db::Normalized(given);
  if (protocol.IsTLS()) return fmt::format("tls://{}:443", service.Domain);
  if (!protocol.IsRaw()) return fmt::format("https://{}", service.Domain);
  const bool v6 = serverAddr.find(':') != std::string_view::npos && !serverAddr.starts_with('[');
  return v6 ? fmt::format("{}://[{}]:{}", protocol.Protocol, serverAddr, service.RemotePort)
            : fmt::format("{}://{}:{}", protocol.Protocol, serverAddr, service.RemotePort);
}

FRPCConfig ProxyOf(const db::Service& service) {
  // A service read by the doctor or the health checks names its container by its target
  // (ApplyProjects); the proxy keeps the bare name, which the port guard's proof holds.
  if (service.ContainerName.find('/') != std::string::npos) {
    FRPCConfig proxy =
        ProxyOf(db::Service{.Name = service.Name,
                            .ContainerName = incus::ParseTarget(service.ContainerName).Name,
                            .Domain = service.Domain,
                            .LocalPort = service.LocalPort,
                            .RemotePort = service.RemotePort,
                            .CreatedAt = service.CreatedAt});
    proxy.Target = service.ContainerName;
    return proxy;
  }
  return {.ContainerName = service.ContainerName,
          .ServiceName = service.Name,
          .LocalPort = service.LocalPort,
          .RemotePort = service.RemotePort,
          .Domain = service.Domain,
          .CreatedAt = service.CreatedAt};
}

std::map<std::string, std::string> ApplyProjects(std::vector<db::Service>& services,
                                                 const std::map<uint64_t, std::string>& projects,
                                                 const std::string& current) {
  std::map<std::string, std::string> renamed;
  for (db::Service& s : services) {
    const auto recorded = projects.find(s.ID);
    std::string target =
        incus::TargetOf(recorded == projects.end() ? db::kDefaultProject : recorded->second,
                        s.ContainerName, current);
    if (target == s.ContainerName) continue;
    renamed[s.Name] = target;
    s.ContainerName = std::move(target);
  }
  return renamed;
}

namespace {

// On PostgreSQL the locks are the database's advisory locks, whatever the folder.
std::unique_ptr<KeyedLock> LocksOf(db::Store& store, const std::string& folder,
                                   std::string prefix) {
  if (store.driver() == db::Driver::kPostgres) {
    return std::make_unique<KeyedLock>(store.advisoryLocks(), std::move(prefix));
  }
  return std::make_unique<KeyedLock>(folder, std::move(prefix));
}

}  // namespace

Deployer::Deployer(PortPool& portPool, FRPCManager& frpcManager, RouteStore& routeStore,
                   std::shared_ptr<db::Store> db, std::optional<std::string> lockFolder)
    : portPool(portPool),
      frpcManager(frpcManager),
      routeStore(routeStore),
      db(std::move(db)),
      lockFolder(lockFolder ? std::move(*lockFolder) : LockFolderOf(this->db->path())),
      serviceLocks(LocksOf(*this->db, this->lockFolder, "service-")),
      domainLocks(LocksOf(*this->db, this->lockFolder, "domain-")),
      containerLocks(LocksOf(*this->db, this->lockFolder, "container-")) {}

std::unique_ptr<Deployer> NewDeployer(PortPool& portPool, FRPCManager& frpcManager,
                                      RouteStore& routeStore, const db::Database& database) {
  return std::make_unique<Deployer>(portPool, frpcManager, routeStore, database.DB);
}

Result<db::Service> Deployer::Deploy(DeployRequest req) {
  log::Printf("Starting deployment: {}", req.ServiceName);
  TRY(frpcManager.CheckSettings());
  req.Protocol = db::Normalized(std::move(req.Protocol));
  // Held until the record is stored or the undo is over, here and in every other process on this
  // database, so a second deployment of this name or domain sees the first one's record and stops
  // at validation instead of undoing the winner's routes.
  const Result<KeyedLock::Guard> nameLock = serviceLocks->Lock(req.ServiceName);
  if (!nameLock) return Fail(Wrap("failed to lock the service name", nameLock.error()));
  // A raw service's domain is a label that no other service must be kept from.
  std::optional<Result<KeyedLock::Guard>> domainLock;
  if (!req.Protocol.IsRaw()) {
    domainLock.emplace(domainLocks->Lock(DomainKey(req.Domain)));
    if (!*domainLock) return Fail(Wrap("failed to lock the domain", domainLock->error()));
  }
  if (Status valid = validate(req); !valid) return Fail(Wrap("validation failed", valid.error()));
  if (Status named = canonicalize(req); !named) {
    return Fail(Wrap("validation failed", named.error()));
  }
  const std::string current = frpcManager.CurrentProject();
  const Container container =
      containerOf(req.Project.empty() ? current : req.Project, req.ContainerName, current);

  log::Printf("Allocating port for {}", req.ServiceName);
  Result<int64_t> allocated = portPool.AllocatePort(req.ServiceName, req.ContainerName, req.Domain);
  if (!allocated) return Fail(Wrap("failed to allocate port", allocated.error()));
  const int64_t remotePort = *allocated;
  log::Printf("Allocated port: {}", remotePort);

  log::Printf("Deploying FRP Client to container {}", req.ContainerName);
  // Held through the insert: frpc.ini is written from the container's stored services, so the
  // next deployment into this container, from any process, must find this one stored (or undone).
  const Result<KeyedLock::Guard> containerLock = containerLocks->Lock(container.key);
  if (!containerLock) {
    releaseAfterFailure(remotePort, req.ServiceName);
    return Fail(Wrap("failed to deploy FRP Client",
                     Wrap(fmt::format("failed to lock container {}", req.ContainerName),
                          containerLock.error())));
  }
  // The record's time is taken now, before frpc.ini holds it in the port guard's proof, so that
  // the proof names this deployment and no earlier one of the same name and port.
  const base::Time created = base::Time::Now();
  const FRPCConfig proxy = {.ContainerName = req.ContainerName,
                            .ServiceName = req.ServiceName,
                            .LocalPort = req.LocalPort,
                            .RemotePort = remotePort,
                            .Domain = req.Domain,
                            .CreatedAt = created,
                            .Target = container.target,
                            .Type = req.Protocol.Protocol == db::kProtocolUDP ? "udp" : "tcp",
                            .ProxyProtocol = req.Protocol.ProxyProtocol};
  // Under the port guard, frps asks serve about this proxy as soon as frpc starts, before the
  // record below exists: what the proof is made of waits in pending_deployments until the record
  // is stored or the deployment undone, so that serve opens the port to this deployment alone.
  struct Pending {
    db::Store* store = nullptr;
    std::string name;
    ~Pending() {
      if (store != nullptr) (void)db::DeletePendingDeployment(*store, name);
    }
  } pending;
  if (frpcManager.WritesProofs()) {
    Status recorded = db::SetPendingDeployment(*db, {.Name = req.ServiceName,
                                                    .RemotePort = remotePort,
                                                    .ContainerName = req.ContainerName,
                                                    .CreatedAt = created});
    if (!recorded) {
      releaseAfterFailure(remotePort, req.ServiceName);
      return Fail(Wrap("failed to deploy FRP Client", recorded.error()));
    }
    pending.name = req.ServiceName;
    pending.store = db.get();
  }
  Result<std::vector<FRPCConfig>> others = storedProxies(container);
  Status provisioned = [&]() -> Status {
    if (!others) return Fail(others.error());
    // A container on another frp release moves to the configured one first, with the services
    // it already forwards.
    if (frpcManager.ReleaseConfigured()) TRY(upgradeIfNeeded(container.target, *others));
    std::vector<FRPCConfig> proxies = *others;
    proxies.push_back(proxy);
    return frpcManager.Deploy(proxies);
  }();
  // frpc already runs with this service's section when only the check of the port fails; it must
  // not keep claiming a port that goes back to the pool.
  Status verified = provisioned ? frpcManager.Verify(proxy) : Status{};
  if (!verified) {
    (void)forwardOnly(container.target, storedProxies(container).value_or(*others));
  }
  if (!provisioned || !verified) {
    releaseAfterFailure(remotePort, req.ServiceName);
    return Fail(
        Wrap("failed to deploy FRP Client", (!provisioned ? provisioned : verified).error()));
  }
  log::Print("FRP Client deployed successfully");

  // Puts the container back to forwarding its stored services only. The services are read again
  // because a process without these locks (an older version) may have stored one meanwhile.
  auto restoreContainer = [&] {
    (void)forwardOnly(container.target, storedProxies(container).value_or(*others));
  };

  // A raw service is reached at its public port: there is no route to write.
  const std::optional<routes::RouteSpec> route =
      RouteOf(db::Service{.Name = req.ServiceName, .Domain = req.Domain, .RemotePort = remotePort},
              req.Protocol);
  if (route) {
    log::Print("Updating Traefik configuration");
    // Access options stand in front of an HTTP route only (ValidateRequest).
    const Status routed =
        route->TLS           ? routeStore.AddRoute(*route)
        : req.Access.Empty() ? routeStore.AddService(req.ServiceName, req.Domain, remotePort)
                             : routeStore.AddServiceWithAccess(req.ServiceName, req.Domain,
                                                               remotePort, req.Access);
    if (!routed) {
      restoreContainer();
      releaseAfterFailure(remotePort, req.ServiceName);
      return Fail(Wrap("failed to update Traefik config", routed.error()));
    }
    log::Print("Traefik configuration updated");
  }

  db::Service service{.Name = req.ServiceName,
                      .ContainerName = req.ContainerName,
                      .Domain = req.Domain,
                      .LocalPort = req.LocalPort,
                      .RemotePort = remotePort,
                      .Status = std::string(db::kServiceActive),
                      .CreatedAt = created,
                      .UpdatedAt = created};
  Status saved = db->Create(service);
  // The project beside the record; a service without one is in the default project.
  if (saved && container.project != db::kDefaultProject) {
    saved = db::SetServiceProject(*db, service.ID, container.project);
    if (!saved) (void)db->Delete<db::Service>(service.ID);
  }
  // The protocol beside the record too; a service without one is an HTTP service.
  if (saved && !req.Protocol.IsHTTP()) {
    saved = db::SetServiceProtocol(*db, service.ID, req.Protocol);
    if (!saved) {
      (void)db::DeleteServiceProject(*db, service.ID);
      (void)db->Delete<db::Service>(service.ID);
    }
  }
  if (saved && !req.Access.Empty()) {
    saved = db::SetServiceAccess(*db, service.ID, routes::AccessOptionsJson(req.Access));
    if (!saved) {
      (void)db::DeleteServiceProject(*db, service.ID);
      (void)db->Delete<db::Service>(service.ID);
    }
  }
  if (!saved) {
    if (route) restoreRoutes(req.ServiceName, remotePort, route->TLS);
    restoreContainer();
    releaseAfterFailure(remotePort, req.ServiceName);
    return Fail(Wrap("failed to save service to database", saved.error()));
  }

  const std::string address = PublicAddress(service, req.Protocol, frpcManager.ServerAddr());
  logAction(service.ID, db::kActionDeploy, db::kLogSuccess,
            fmt::format("Service deployed successfully at {}", address));
  log::Printf("Deployment completed: {} -> {}", req.ServiceName, address);
  return service;
}

Result<DeployPlan> Deployer::Plan(DeployRequest req) const {
  TRY(frpcManager.CheckSettings());
  req.Protocol = db::Normalized(std::move(req.Protocol));
  if (Status valid = validate(req); !valid) return Fail(Wrap("validation failed", valid.error()));
  if (Status named = canonicalize(req); !named) {
    return Fail(Wrap("validation failed", named.error()));
  }
  Result<std::vector<db::Port>> free = portPool.ListPorts(db::kPortFree, 1, 0);
  if (!free) return Fail(Wrap("failed to allocate port", free.error()));
  if (free->empty()) {
    return Fail(Wrap("failed to allocate port",
                     base::Error("no free ports available", ErrorKind::kUnavailable)));
  }
  DeployPlan plan;
  plan.Request = std::move(req);
  plan.RemotePort = free->front().Port;
  const std::string current = frpcManager.CurrentProject();
  const Container container =
      containerOf(plan.Request.Project.empty() ? current : plan.Request.Project,
                  plan.Request.ContainerName, current);
  Result<std::vector<FRPCConfig>> proxies = storedProxies(container);
  if (!proxies) return Fail(Wrap("failed to deploy FRP Client", proxies.error()));
  proxies->push_back({.ContainerName = plan.Request.ContainerName,
                      .ServiceName = plan.Request.ServiceName,
                      .LocalPort = plan.Request.LocalPort,
                      .RemotePort = plan.RemotePort,
                      .Domain = plan.Request.Domain,
                      .Target = container.target,
                      .Type = plan.Request.Protocol.Protocol == db::kProtocolUDP ? "udp" : "tcp",
                      .ProxyProtocol = plan.Request.Protocol.ProxyProtocol});
  FRPCManager::Plan frpc = frpcManager.PlanDeploy(*proxies);
  plan.FRPCIni = std::move(frpc.config);
  plan.FRPCConfigName = frpcManager.Release().ConfigName();
  plan.Unit = std::move(frpc.unit);
  plan.Commands = std::move(frpc.commands);
  const std::optional<routes::RouteSpec> route =
      RouteOf(db::Service{.Name = plan.Request.ServiceName,
                          .Domain = plan.Request.Domain,
                          .RemotePort = plan.RemotePort},
              plan.Request.Protocol);
  // A raw service adds no entries.
  if (route) {
    Result<std::string> entries =
        route->TLS ? EntriesYaml(routeStore, *route)
                   : EntriesYaml(routeStore, plan.Request.ServiceName, plan.Request.Domain,
                                 plan.RemotePort, plan.Request.Access);
    if (!entries) return Fail(Wrap("failed to update Traefik config", entries.error()));
    plan.TraefikEntries = std::move(*entries);
  }
  return plan;
}

Status Deployer::Delete(const std::string& serviceName) {
  log::Printf("Deleting service: {}", serviceName);
  TRY(frpcManager.CheckSettings());
  const Result<KeyedLock::Guard> nameLock = serviceLocks->Lock(serviceName);
  if (!nameLock) return Fail(Wrap("failed to lock the service name", nameLock.error()));
  Result<db::Service> service = db->First<db::Service>({.where = {"name = ?", {serviceName}}});
  if (!service) return Fail(Wrap("service not found", service.error()));
  // Refused before anything is removed: a route left behind would send the domain to a port
  // that the pool hands out again.
  if (Status changeable = routeStore.CheckChangeable(); !changeable) {
    return Fail(Wrap("failed to remove Traefik config", changeable.error()));
  }

  Result<std::map<uint64_t, std::string>> projects = db::ServiceProjects(*db);
  if (!projects) return Fail(projects.error());
  Result<std::map<uint64_t, db::ServiceProtocol>> protocols = db::ServiceProtocols(*db);
  if (!protocols) return Fail(protocols.error());
  const db::ServiceProtocol protocol = db::ProtocolOf(*protocols, service->ID);
  const auto recorded = projects->find(service->ID);
  const Container container =
      containerOf(recorded == projects->end() ? db::kDefaultProject : recorded->second,
                  service->ContainerName, frpcManager.CurrentProject());
  {
    const Result<KeyedLock::Guard> containerLock = containerLocks->Lock(container.key);
    if (!containerLock) {
      return Fail(Wrap(fmt::format("failed to lock container {}", service->ContainerName),
                       containerLock.error()));
    }
    Status unforwarded = [&]() -> Status {
      Result<std::vector<FRPCConfig>> proxies = storedProxies(container);
      if (!proxies) return Fail(proxies.error());
      std::erase_if(*proxies,
                    [&](const FRPCConfig& proxy) { return proxy.ServiceName == service->Name; });
      return forwardOnly(container.target, *proxies);
    }();
    if (!unforwarded) {
      // Only a container that is gone or does not run lets the deletion go on (the port guard
      // keeps a stopped one's frpc.ini from opening the port later): when Incus cannot be
      // reached, or the container runs but cannot be changed, its frpc may still hold the port.
      if (!incus::IsContainerGone(unforwarded.error()) &&
          !incus::IsContainerNotRunning(unforwarded.error())) {
        return Fail(Wrap(fmt::format("failed to remove FRP Client from container {}; the service, "
                                     "its port and its route stay",
                                     container.target),
                         unforwarded.error()));
      }
      log::Printf("Warning: failed to remove FRP Client: {}", unforwarded.error().message());
    }
    // A raw service has no route, and its deletion leaves the route store untouched.
    if (!protocol.IsRaw()) {
      if (Status s = routeStore.RemoveService(serviceName); !s) {
        log::Printf("Warning: failed to remove Traefik config: {}", s.error().message());
      }
    }
    // Only while the port is still this service's: after a failed deletion of the record it may
    // have gone to a newer service.
    if (Status s = portPool.ReleasePort(service->RemotePort, service->Name); !s) {
      log::Printf("Warning: failed to release port: {}", s.error().message());
    }
    if (Result<int64_t> deleted = db->Delete<db::Service>(service->ID); !deleted) {
      return Fail(Wrap("failed to delete service from database", deleted.error()));
    }
    if (recorded != projects->end()) {
      if (Status s = db::DeleteServiceProject(*db, service->ID); !s) {
        log::Printf("Warning: failed to forget the service's project: {}", s.error().message());
      }
    }
    if (!protocol.IsHTTP()) {
      if (Status s = db::DeleteServiceProtocol(*db, service->ID); !s) {
        log::Printf("Warning: failed to forget the service's protocol: {}", s.error().message());
      }
    }
    if (Status s = db::DeleteServiceAccess(*db, service->ID); !s) {
      log::Printf("Warning: {}", s.error().message());
    }
  }

  logAction(service->ID, db::kActionDelete, db::kLogSuccess, "Service deleted successfully");
  log::Printf("Service deleted: {}", serviceName);
  return {};
}

namespace {
constexpr std::string_view kListOrder = "created_at DESC";
}  // namespace

Result<std::vector<db::Service>> Deployer::ListServices() const {
  return db->Find<db::Service>({.order = std::string(kListOrder)});
}

Status Deployer::EachService(const std::function<void()>& begin,
                             const std::function<Status(db::Service&)>& each) const {
  return db->ForEach<db::Service>({.order = std::string(kListOrder)}, begin, each);
}

Result<KeyedLock::Guard> Deployer::LockService(const std::string& serviceName) {
  Result<KeyedLock::Guard> lock = serviceLocks->Lock(serviceName);
  if (!lock) return Fail(Wrap("failed to lock the service name", lock.error()));
  return lock;
}

Result<KeyedLock::Guard> Deployer::LockContainer(const std::string& containerName) {
  Result<KeyedLock::Guard> lock = containerLocks->Lock(containerOfTarget(containerName).key);
  if (!lock) {
    return Fail(Wrap(fmt::format("failed to lock container {}", containerName), lock.error()));
  }
  return lock;
}

Status Deployer::ForwardStored(const std::string& containerName) const {
  Result<std::vector<FRPCConfig>> proxies = storedProxies(containerOfTarget(containerName));
  if (!proxies) return Fail(proxies.error());
  return forwardOnly(containerName, *proxies);
}

Status ValidateRequest(const DeployRequest& req) {
  TRY(ValidateServiceName(req.ServiceName));
  return ValidateRequestFields(req);
}

Status Deployer::canonicalize(DeployRequest& req) const {
  if (const size_t slash = req.ContainerName.find('/'); slash != std::string::npos) {
    req.Project = req.ContainerName.substr(0, slash);
    req.ContainerName.erase(0, slash + 1);
  }
  // Only a name with a remote needs the client's view.
  if (req.ContainerName.find(':') == std::string::npos) return {};
  Result<std::string> canonical =
      incus::CanonicalContainerName(req.ContainerName, frpcManager.Client());
  if (!canonical) return Fail(std::move(canonical).error());
  req.ContainerName = std::move(*canonical);
  return {};
}

Status Deployer::validate(const DeployRequest& req) const {
  TRY(ValidateServiceName(req.ServiceName));
  // A failed count reads 0 and lets the request through; the unique index on the name still
  // stops a duplicate at the insert.
  if (db->Count<db::Service>({"name = ?", {req.ServiceName}}) > 0) {
    return Fail(fmt::format("service name already exists: {}", req.ServiceName),
                ErrorKind::kConflict);
  }
  TRY(ValidateRequestFields(req));
  // A raw service's domain is only a label: it takes no host name and no route.
  if (db::Normalized(req.Protocol).IsRaw()) return {};
  // Two routers with one Host rule would leave it to Traefik which one gets the traffic.
  TRY(domainFree(req.Domain));
  // Entries written by hand (or by another tool) are never taken over.
  TRY(routeStore.CheckNewRoute(req.ServiceName, req.Domain));
  // Last: a request without options is checked as it always was.
  TRY(routes::ValidateAccessOptions(req.Access));
  return {};
}

Status Deployer::domainFree(const std::string& domain, uint64_t exceptID) const {
  // A failed query lets the request through, as the name count does. The query finds every
  // stored domain that may name the same host: the same in ASCII lower case without trailing
  // dots, and every one beyond ASCII or with an A-label; the canonical forms decide.
  const std::string key = DomainKey(domain);
  Result<std::vector<db::Service>> sameDomain = db->Find<db::Service>(
      {.where = {db->dialect().domainCandidates, {key}}});
  if (sameDomain) {
    // Only looked up when a raw service shares the spelling: their domains are labels.
    std::optional<std::map<uint64_t, db::ServiceProtocol>> protocols;
    for (const db::Service& other : *sameDomain) {
      if (other.ID == exceptID || DomainKey(other.Domain) != key) continue;
      if (!protocols)
        protocols = db::ServiceProtocols(*db).value_or(std::map<uint64_t, db::ServiceProtocol>{});
      if (db::ProtocolOf(*protocols, other.ID).IsRaw()) continue;
      return Fail(fmt::format("domain {} is already used by service {}", domain, other.Name),
                  ErrorKind::kConflict);
    }
  }
  return {};
}

void Deployer::releaseAfterFailure(int64_t remotePort, const std::string& serviceName) const {
  Status released = portPool.ReleasePort(remotePort, serviceName);
  if (!released && released.error().kind() == ErrorKind::kConflict) {
    log::Printf("Warning: failed to release port: {}", released.error().message());
  }
}

void Deployer::logAction(uint64_t serviceID, std::string_view action, std::string_view status,
                         std::string message) const {
  db::Log entry{.ServiceID = serviceID,
                .Action = std::string(action),
                .Status = std::string(status),
                .Message = std::move(message)};
  (void)db->Create(entry);
}

Deployer::Container Deployer::containerOf(const std::string& project, const std::string& name,
                                          const std::string& current) const {
  const std::string of = project.empty() ? std::string(db::kDefaultProject) : project;
  return {.project = of,
          .name = name,
          .key = incus::TargetOf(of, name, db::kDefaultProject),
          .target = incus::TargetOf(of, name, current)};
}

Status Deployer::UpgradeStored(const std::string& containerName) const {
  Result<std::vector<FRPCConfig>> proxies = storedProxies(containerOfTarget(containerName));
  if (!proxies) return Fail(proxies.error());
  return upgradeIfNeeded(containerName, *proxies);
}

Status Deployer::upgradeIfNeeded(const std::string& containerName,
                                 const std::vector<FRPCConfig>& proxies) const {
  Result<std::optional<frpc::FRPRelease>> running = frpcManager.UnitRelease(containerName);
  if (!running) {
    return Fail(Wrap("failed to read which frp release the container runs", running.error()));
  }
  if (!*running || **running == frpcManager.Release()) return {};
  log::Printf("Upgrading frp in container {} from {} to {}", containerName, (*running)->Shown(),
              frpcManager.Release().Shown());
  TRY(frpcManager.Upgrade(containerName, **running, proxies));
  log::Printf("frp in container {} upgraded to {}", containerName, frpcManager.Release().Shown());
  return {};
}

Deployer::Container Deployer::containerOfTarget(const std::string& target) const {
  const incus::Target parsed = incus::ParseTarget(target);
  const std::string current = frpcManager.CurrentProject();
  return containerOf(parsed.Project.empty() ? current : parsed.Project, parsed.Name, current);
}

Result<Deployer::Container> Deployer::containerOfService(const db::Service& service) const {
  Result<std::map<uint64_t, std::string>> projects = db::ServiceProjects(*db);
  if (!projects) return Fail(projects.error());
  const auto recorded = projects->find(service.ID);
  return containerOf(recorded == projects->end() ? db::kDefaultProject : recorded->second,
                     service.ContainerName, frpcManager.CurrentProject());
}

Result<std::vector<FRPCConfig>> Deployer::storedProxies(const Container& container) const {
  const std::string& containerName = container.target;
  Result<std::vector<db::Service>> services =
      db->Find<db::Service>({.where = {"container_name = ?", {container.name}}, .order = "id ASC"});
  if (!services) {
    return Fail(Wrap(fmt::format("failed to read the services of container {}", containerName),
                     services.error()));
  }
  Result<std::map<uint64_t, std::string>> projects = db::ServiceProjects(*db);
  if (!projects) {
    return Fail(Wrap(fmt::format("failed to read the services of container {}", containerName),
                     projects.error()));
  }
  // Containers of one name in other projects are other containers.
  std::erase_if(*services, [&](const db::Service& s) {
    const auto recorded = projects->find(s.ID);
    return (recorded == projects->end() ? db::kDefaultProject : recorded->second) !=
           container.project;
  });
  Result<std::map<uint64_t, db::ServiceProtocol>> protocols = db::ServiceProtocols(*db);
  if (!protocols) {
    return Fail(Wrap(fmt::format("failed to read the services of container {}", containerName),
                     protocols.error()));
  }
  std::vector<FRPCConfig> proxies;
  proxies.reserve(services->size());
  for (const db::Service& s : *services) {
    proxies.push_back(ProxyOf(s, db::ProtocolOf(*protocols, s.ID)));
    proxies.back().Target = container.target;
  }
  return proxies;
}

void Deployer::restoreRoutes(const std::string& serviceName, int64_t remotePort, bool tls) {
  // Another process that won a race for this name has stored its service, and its entries may
  // since have been overwritten by ours: they are written back from its record.
  Result<db::Service> winner = db->First<db::Service>({.where = {"name = ?", {serviceName}}});
  if (winner) {
    const db::ServiceProtocol protocol = db::ProtocolOf(
        db::ServiceProtocols(*db).value_or(std::map<uint64_t, db::ServiceProtocol>{}), winner->ID);
    if (const std::optional<routes::RouteSpec> route = RouteOf(*winner, protocol); !route) {
      (void)routeStore.RemoveServiceIfBackend(
          serviceName,
          tls ? routeStore.BackendAddress(remotePort) : routeStore.BackendURL(remotePort));
    } else if (route->TLS) {
      (void)routeStore.AddRoute(*route);
    } else {
      (void)routeStore.AddServiceWithAccess(winner->Name, winner->Domain, winner->RemotePort,
                                            AccessOf(*winner).value_or(routes::AccessOptions{}));
    }
    return;
  }
  // Otherwise the entries go only while they still send to this deployment's port, so those of
  // a deployment of the same name still in progress elsewhere stay.
  (void)routeStore.RemoveServiceIfBackend(
      serviceName, tls ? routeStore.BackendAddress(remotePort) : routeStore.BackendURL(remotePort));
}

Status Deployer::forwardOnly(const std::string& containerName,
                             const std::vector<FRPCConfig>& proxies) const {
  if (proxies.empty()) return frpcManager.Remove(containerName);
  // A deletion's remaining services move to the configured release the way a deployment's do.
  if (frpcManager.ReleaseConfigured()) TRY(upgradeIfNeeded(containerName, proxies));
  return frpcManager.Deploy(proxies);
}

}  // namespace tunnelsmith::core

namespace tunnelsmith::core {

Result<std::map<uint64_t, routes::AccessOptions>> StoredAccess(db::Store& store) {
  Result<std::map<uint64_t, std::string>> texts = db::ServiceAccess(store);
  if (!texts) return Fail(texts.error());
  std::map<uint64_t, routes::AccessOptions> options;
  for (const auto& [id, text] : *texts) {
    Result<routes::AccessOptions> parsed = routes::ParseAccessOptions(text);
    if (!parsed) return Fail(Wrap(fmt::format("service {}", id), parsed.error()));
    if (!parsed->Empty()) options.emplace(id, std::move(*parsed));
  }
  return options;
}

Result<routes::AccessOptions> Deployer::AccessOf(const db::Service& service) const {
  Result<std::map<uint64_t, routes::AccessOptions>> all = StoredAccess(*db);
  if (!all) return Fail(all.error());
  const auto found = all->find(service.ID);
  if (found == all->end()) return routes::AccessOptions{};
  return found->second;
}

std::string AccessSummary(const routes::AccessOptions& access) {
  std::vector<std::string> parts;
  if (access.IPAllow) parts.emplace_back("ip_allow");
  if (access.RateLimit) parts.emplace_back("rate_limit");
  if (access.Headers) parts.emplace_back("headers");
  if (access.ForwardAuth) parts.emplace_back("forward_auth");
  if (access.BasicAuth) parts.emplace_back("basic_auth");
  if (parts.empty()) return "none";
  return Joined(parts, ", ");
}

}  // namespace tunnelsmith::core
