#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/core/doctor.h"
#include "internal/db/service_projects.h"
#include "internal/db/service_protocols.h"

namespace tunnelsmith::core {

using routes::RouteEntry;

namespace {

using base::Fail;
using base::Result;
using base::Status;
using base::Wrap;

// The row of `port`, or nothing when the pool has no such port. `lock`: held until the
// transaction ends (PostgreSQL; SQLite's writing transaction holds everything anyway).
Result<std::optional<db::Port>> PortRow(db::Session& session, int64_t port,
                                        db::RowLock lock = db::RowLock::kNone) {
  Result<db::Port> row = session.First<db::Port>({.where = {"port = ?", {port}}, .lock = lock});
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
    // Locked: an allocation, which takes no write lock of the store, passes over it meanwhile.
    Result<std::optional<db::Port>> row = PortRow(tx, f.Port, db::RowLock::kWait);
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
    Result<int64_t> marked = tx.Update<db::Port>(
        {"port = ?", {f.Port}}, {{"container_name", incus::ParseTarget(s->ContainerName).Name},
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
  Result<std::map<uint64_t, db::ServiceProtocol>> protocols = db::ServiceProtocols(*db);
  if (!protocols) return Fail(std::move(protocols).error());
  const db::ServiceProtocol protocol = db::ProtocolOf(*protocols, s.ID);
  const std::optional<routes::RouteSpec> route = RouteOf(s, protocol);
  if (!route) {
    gone = true;
    return {};
  }
  Result<std::optional<RouteEntry>> entry = routeStore.ReadEntry(s.Name);
  if (!entry) return Fail(std::move(entry).error());
  Result<routes::AccessOptions> access = deployer.AccessOf(s);
  if (!access) return Fail(std::move(access).error());
  // ReadEntry gives one entry of the name; a tls service's is its TCP one.
  const RouteEntry* found = *entry && (**entry).TCP == route->TLS ? &**entry : nullptr;
  if (!CheckRoute(found, s, routeStore, *access, protocol)) {
    gone = true;
    return {};
  }
  if (route->TLS) return routeStore.AddRoute(*route);
  return routeStore.AddServiceWithAccess(s.Name, s.Domain, s.RemotePort, *access);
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
  Result<std::vector<db::Service>> services = db->Find<db::Service>(
      {.where = {"container_name = ?", {incus::ParseTarget(f.Container).Name}}, .order = "id ASC"});
  if (!services) return Fail(std::move(services).error());
  Result<std::map<uint64_t, std::string>> projects = db::ServiceProjects(*db);
  if (!projects) return Fail(std::move(projects).error());
  ApplyProjects(*services, *projects, frpcManager.CurrentProject());
  std::erase_if(*services, [&](const db::Service& s) { return s.ContainerName != f.Container; });
  const ContainerReading now = readContainer(f.Container, std::string(kRunning));
  if (!now.FRPC) return Fail(now.Error);
  std::vector<const db::Service*> stored;
  for (const db::Service& s : *services) stored.push_back(&s);
  Result<std::string> owner = frpcManager.Owner(false);
  if (!owner) return Fail(Wrap("failed to read the database's id", owner.error()));
  Result<std::map<uint64_t, db::ServiceProtocol>> protocols = db::ServiceProtocols(*db);
  if (!protocols) return Fail(std::move(protocols).error());
  const std::vector<Finding> still =
      DiagnoseContainer(f.Container, &now, stored, frpcManager, *owner, *protocols);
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

}  // namespace tunnelsmith::core
