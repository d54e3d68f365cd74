#include "internal/core/deploy.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/log/logger.h"

namespace tunnelsmith::core {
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
  for (std::string_view reserved : kReservedSections) {
    if (name == reserved) return invalid(fmt::format("\"{}\" is reserved by frpc", reserved));
  }
  if (name.starts_with(kRangePrefix)) {
    return invalid(fmt::format("must not begin with \"{}\", which frpc reserves", kRangePrefix));
  }
  return {};
}

FRPCConfig ProxyOf(const db::Service& service) {
  return {.ContainerName = service.ContainerName,
          .ServiceName = service.Name,
          .LocalPort = service.LocalPort,
          .RemotePort = service.RemotePort,
          .Domain = service.Domain};
}

}  // namespace

Deployer::Deployer(PortPool& portPool, FRPCManager& frpcManager, TraefikManager& traefikManager,
                   std::shared_ptr<db::Store> db)
    : portPool(portPool),
      frpcManager(frpcManager),
      traefikManager(traefikManager),
      db(std::move(db)),
      containerLocks(LockDirectoryOf(this->db->path()), "container") {}

std::unique_ptr<Deployer> NewDeployer(PortPool& portPool, FRPCManager& frpcManager,
                                      TraefikManager& traefikManager,
                                      const db::Database& database) {
  return std::make_unique<Deployer>(portPool, frpcManager, traefikManager, database.DB);
}

Result<db::Service> Deployer::Deploy(DeployRequest req) {
  log::Printf("Starting deployment: {}", req.ServiceName);
  // Held until the record is stored or the undo is over, so a second deployment of this name
  // sees the first one's record and stops at validation instead of undoing the winner's routes.
  const KeyedMutex::Guard nameLock = serviceLocks.Lock(req.ServiceName);
  if (Status valid = validate(req); !valid) return Fail(Wrap("validation failed", valid.error()));

  // Held from the allocation through the insert: frpc.ini is written from the container's stored
  // services, so the next deployment into this container must find this one stored (or undone),
  // and a repair must never find a port taken for a service that is neither stored nor on its way.
  Result<HostLocks::Guard> containerLock = containerLocks.Lock(req.ContainerName);
  if (!containerLock) return Fail(Wrap("failed to deploy FRP Client", containerLock.error()));

  log::Printf("Allocating port for {}", req.ServiceName);
  Result<int64_t> allocated = portPool.AllocatePort(req.ServiceName, req.ContainerName, req.Domain);
  if (!allocated) return Fail(Wrap("failed to allocate port", allocated.error()));
  const int64_t remotePort = *allocated;
  log::Printf("Allocated port: {}", remotePort);

  log::Printf("Deploying FRP Client to container {}", req.ContainerName);
  const FRPCConfig proxy = {.ContainerName = req.ContainerName,
                            .ServiceName = req.ServiceName,
                            .LocalPort = req.LocalPort,
                            .RemotePort = remotePort,
                            .Domain = req.Domain};
  Result<std::vector<FRPCConfig>> others = storedProxies(req.ContainerName);
  Status provisioned = [&]() -> Status {
    if (!others) return Fail(others.error());
    std::vector<FRPCConfig> proxies = *others;
    proxies.push_back(proxy);
    return frpcManager.Deploy(proxies);
  }();
  if (!provisioned) {
    (void)portPool.ReleasePort(remotePort);
    return Fail(Wrap("failed to deploy FRP Client", provisioned.error()));
  }
  log::Print("FRP Client deployed successfully");

  // Puts the container back to forwarding its stored services only. The services are read again
  // because another process may have stored one meanwhile (the winner of a race for this name).
  auto restoreContainer = [&] {
    (void)forwardOnly(req.ContainerName, storedProxies(req.ContainerName).value_or(*others));
  };

  log::Print("Updating Traefik configuration");
  if (Status routed = traefikManager.AddService(req.ServiceName, req.Domain, remotePort); !routed) {
    restoreContainer();
    (void)portPool.ReleasePort(remotePort);
    return Fail(Wrap("failed to update Traefik config", routed.error()));
  }
  log::Print("Traefik configuration updated");

  db::Service service{.Name = req.ServiceName,
                      .ContainerName = req.ContainerName,
                      .Domain = req.Domain,
                      .LocalPort = req.LocalPort,
                      .RemotePort = remotePort,
                      .Status = std::string(db::kServiceActive)};
  if (Status saved = db->Create(service); !saved) {
    restoreRoutes(req.ServiceName, remotePort);
    restoreContainer();
    (void)portPool.ReleasePort(remotePort);
    return Fail(Wrap("failed to save service to database", saved.error()));
  }

  logAction(service.ID, db::kActionDeploy, db::kLogSuccess,
            fmt::format("Service deployed successfully at https://{}", req.Domain));
  log::Printf("Deployment completed: {} -> https://{}", req.ServiceName, req.Domain);
  return service;
}

Status Deployer::Delete(const std::string& serviceName) {
  log::Printf("Deleting service: {}", serviceName);
  const KeyedMutex::Guard nameLock = serviceLocks.Lock(serviceName);
  Result<db::Service> service = db->First<db::Service>({.where = {"name = ?", {serviceName}}});
  if (!service) return Fail(Wrap("service not found", service.error()));

  {
    Result<HostLocks::Guard> containerLock = containerLocks.Lock(service->ContainerName);
    if (!containerLock) return Fail(containerLock.error());
    Status unforwarded = [&]() -> Status {
      Result<std::vector<FRPCConfig>> proxies = storedProxies(service->ContainerName);
      if (!proxies) return Fail(proxies.error());
      std::erase_if(*proxies,
                    [&](const FRPCConfig& proxy) { return proxy.ServiceName == service->Name; });
      return forwardOnly(service->ContainerName, *proxies);
    }();
    if (!unforwarded) {
      log::Printf("Warning: failed to remove FRP Client: {}", unforwarded.error().message());
    }
    if (Status s = traefikManager.RemoveService(serviceName); !s) {
      log::Printf("Warning: failed to remove Traefik config: {}", s.error().message());
    }
    if (Status s = portPool.ReleasePort(service->RemotePort); !s) {
      log::Printf("Warning: failed to release port: {}", s.error().message());
    }
    if (Result<int64_t> deleted = db->Delete<db::Service>(service->ID); !deleted) {
      return Fail(Wrap("failed to delete service from database", deleted.error()));
    }
  }

  logAction(service->ID, db::kActionDelete, db::kLogSuccess, "Service deleted successfully");
  log::Printf("Service deleted: {}", serviceName);
  return {};
}

Result<std::vector<db::Service>> Deployer::ListServices() const {
  return db->Find<db::Service>({.order = "created_at DESC"});
}

KeyedMutex::Guard Deployer::LockService(const std::string& serviceName) {
  return serviceLocks.Lock(serviceName);
}

Result<HostLocks::Guard> Deployer::LockContainer(const std::string& containerName) {
  return containerLocks.Lock(containerName);
}

Status Deployer::ForwardStored(const std::string& containerName) const {
  Result<std::vector<FRPCConfig>> proxies = storedProxies(containerName);
  if (!proxies) return Fail(proxies.error());
  return forwardOnly(containerName, *proxies);
}

Status Deployer::validate(const DeployRequest& req) const {
  TRY(ValidateServiceName(req.ServiceName));
  // A failed count reads 0 and lets the request through; the unique index on the name still
  // stops a duplicate at the insert.
  if (db->Count<db::Service>({"name = ?", {req.ServiceName}}) > 0) {
    return Fail(fmt::format("service name already exists: {}", req.ServiceName),
                ErrorKind::kConflict);
  }
  TRY(TraefikManager::ValidateDomain(req.Domain));
  if (req.LocalPort < 1 || req.LocalPort > 65535) {
    return Fail(fmt::format("invalid local port: {}", req.LocalPort), ErrorKind::kInvalid);
  }
  // `incus exec` receives the name as a C string: "web\0x" would run in the container "web".
  if (req.ContainerName.find('\0') != std::string::npos) {
    return Fail("invalid container name: must not contain NUL characters", ErrorKind::kInvalid);
  }
  return {};
}

void Deployer::logAction(uint64_t serviceID, std::string_view action, std::string_view status,
                         std::string message) const {
  db::Log entry{.ServiceID = serviceID,
                .Action = std::string(action),
                .Status = std::string(status),
                .Message = std::move(message)};
  (void)db->Create(entry);
}

Result<std::vector<FRPCConfig>> Deployer::storedProxies(const std::string& containerName) const {
  Result<std::vector<db::Service>> services =
      db->Find<db::Service>({.where = {"container_name = ?", {containerName}}, .order = "id ASC"});
  if (!services) {
    return Fail(Wrap(fmt::format("failed to read the services of container {}", containerName),
                     services.error()));
  }
  std::vector<FRPCConfig> proxies;
  proxies.reserve(services->size());
  std::ranges::transform(*services, std::back_inserter(proxies), ProxyOf);
  return proxies;
}

void Deployer::restoreRoutes(const std::string& serviceName, int64_t remotePort) {
  // Another process that won a race for this name has stored its service, and its entries may
  // since have been overwritten by ours: they are written back from its record.
  Result<db::Service> winner = db->First<db::Service>({.where = {"name = ?", {serviceName}}});
  if (winner) {
    (void)traefikManager.AddService(winner->Name, winner->Domain, winner->RemotePort);
    return;
  }
  // Otherwise the entries go only while they still send to this deployment's port, so those of
  // a deployment of the same name still in progress elsewhere stay.
  (void)traefikManager.RemoveServiceIfBackend(serviceName, traefikManager.BackendURL(remotePort));
}

Status Deployer::forwardOnly(const std::string& containerName,
                             const std::vector<FRPCConfig>& proxies) const {
  if (proxies.empty()) return frpcManager.Remove(containerName);
  return frpcManager.Deploy(proxies);
}

}  // namespace tunnelsmith::core
